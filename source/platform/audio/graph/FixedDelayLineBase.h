// Fixed delay lines: ring buffers of a fixed capacity, sized by Prepare outside processing
// and stepped one element at a time by their user (read the element written fLength steps
// earlier, write the new one there, advance). cConstructingFixedDelayLine keeps elements
// that own memory (batch buffers) constructed.
// Threads: Prepare allocates (a block's prepare); SetLength, Reset and stepping allocate
// nothing and may run on the audio thread between two steps. An unprepared line has length
// 0: stepping it writes nothing and reads a zero element.
#pragma once

#include "BlockBuffers.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

template <typename T>
class cFixedDelayLineBase {
public:
    cFixedDelayLineBase() = default;
    // Lines are copied only while they have no buffer: a copy is a new empty line.
    cFixedDelayLineBase(const cFixedDelayLineBase&) {}
    cFixedDelayLineBase& operator=(const cFixedDelayLineBase&) { return *this; }

    virtual ~cFixedDelayLineBase() { std::free(fBuffer); }
    // Capacity n (1 when n is 0 or less); a new buffer, then SetLength with the current length.
    virtual void Prepare(int iCapacity) {
        const int capacity = iCapacity > 0 ? iCapacity : 1;
        void* buffer = std::malloc(sizeof(T) * static_cast<size_t>(capacity));
        if (buffer == nullptr) throw std::bad_alloc();
        // Touched here, so that the audio thread never takes the page faults of fresh memory
        // when a longer length clears more of the ring.
        std::memset(buffer, 0, sizeof(T) * static_cast<size_t>(capacity));
        std::free(fBuffer);
        fBuffer = static_cast<T*>(buffer);
        fCapacity = capacity;
        SetLength(fLength);
    }
    // Length n clamped to 1..capacity, ring restarted at its first element and cleared. On an
    // unprepared line the length stays 0.
    virtual void SetLength(int iLength) {
        if (fBuffer == nullptr) {
            fLength = 0;
            fCurrent = fLast = nullptr;
            return;
        }
        fLength = iLength < 1 ? 1 : (iLength < fCapacity ? iLength : fCapacity);
        fCurrent = fBuffer;
        fLast = fBuffer + fLength - 1;
        Reset();
    }
    // The elements in use set to all-zero bytes.
    virtual void Reset() {
        if (fBuffer != nullptr) std::memset(static_cast<void*>(fBuffer), 0, sizeof(T) * static_cast<size_t>(fLength));
    }

    // audio thread: the element delayed by fLength steps, replaced by iIn.
    T step(const T& iIn) {
        static_assert(std::is_trivially_copyable_v<T>, "step copies elements; use current() and advance()");
        if (fCurrent == nullptr) return T{};
        const T out = *fCurrent;
        *fCurrent = iIn;
        advance();
        return out;
    }
    // audio thread: the element to read and then overwrite (null on an unprepared line).
    T* current() const { return fCurrent; }
    void advance() {
        if (fCurrent == nullptr) return;
        fCurrent = fCurrent == fLast ? fBuffer : fCurrent + 1;
    }

    int getCapacity() const { return fCapacity; }
    int getLength() const { return fLength; }

protected:
    int fCapacity = 0;
    int fLength = 0;
    T* fBuffer = nullptr;
    T* fLast = nullptr;
    T* fCurrent = nullptr;
};

template <typename T>
class cConstructingFixedDelayLine;

// Whole batch buffers: every element is a constructed buffer that owns its storage; the
// user gives each its channels after Prepare. Setting the length keeps their content.
template <>
class cConstructingFixedDelayLine<Block::cAudioBatchBuffer> : public cFixedDelayLineBase<Block::cAudioBatchBuffer> {
public:
    using tElement = Block::cAudioBatchBuffer;

    cConstructingFixedDelayLine() = default;
    cConstructingFixedDelayLine(const cConstructingFixedDelayLine&) : cFixedDelayLineBase() {}
    cConstructingFixedDelayLine& operator=(const cConstructingFixedDelayLine&) { return *this; }
    ~cConstructingFixedDelayLine() override { release(); }

    void Prepare(int iCapacity) override {
        const int capacity = iCapacity > 0 ? iCapacity : 1;
        void* buffer = std::malloc(sizeof(tElement) * static_cast<size_t>(capacity));
        if (buffer == nullptr) throw std::bad_alloc();
        release();
        fBuffer = static_cast<tElement*>(buffer);
        for (int i = 0; i < capacity; ++i) new (fBuffer + i) tElement();
        fCapacity = capacity;
        SetLength(fLength);
    }
    void Reset() override {}

    tElement& element(int iIndex) { return fBuffer[iIndex]; }

private:
    void release() {
        for (int i = 0; i < fCapacity && fBuffer != nullptr; ++i) fBuffer[i].~tElement();
        std::free(fBuffer);
        fBuffer = fLast = fCurrent = nullptr;
        fCapacity = 0;
    }
};

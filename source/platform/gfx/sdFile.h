// sdFile: the read-only byte stream the image loader reads through, and sdFileReadMemory, its
// implementation over a block of memory that the creator keeps alive for one load.
// Threads: none; an sdFile belongs to the thread that reads it.
#pragma once

#include <cstdint>

class sdFile {
public:
    // Copies up to count bytes from the position into buffer and advances by what was copied.
    virtual int Stream(void* buffer, int count) = 0;
    // Advances the position by up to count bytes; returns the distance moved.
    virtual int Skip(int count) = 0;
    // Sets the position; returns it.
    virtual int SetPosition(int position) = 0;
    // Total length in bytes.
    virtual int GetLength() = 0;
    // The start of the whole content in memory (not the current position).
    virtual const char* GetDataPointer() = 0;
    virtual ~sdFile() = default;
};

class sdFileReadMemory : public sdFile {
public:
    sdFileReadMemory(const void* iData, int iLength) : data(static_cast<const char*>(iData)), length(iLength) {}

    // Copies min(count, length − position) bytes. From a position past the end nothing is copied,
    // the position returns to the end and the (negative) distance is returned. A negative count
    // or a negative position copies and moves nothing.
    int Stream(void* buffer, int count) override;
    int Skip(int count) override;
    int SetPosition(int position) override { return this->position = position; }
    int GetLength() override { return length; }
    const char* GetDataPointer() override { return data; }

    const char* data;
    int32_t length;
    int32_t position = 0;

private:
    int advance(int iCount);
};

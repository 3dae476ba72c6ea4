/*
 * Plays a sample at the output rate by pulling 64-frame blocks from its source into a ring per
 * channel and interpolating there. Setting a source or an output rate only marks the rates as out
 * of date; hasSource derives step and length again on the next read or seek. fReadPosition counts
 * source frames and fDelivered output frames, while fNextBlock is the first source frame not yet
 * fetched, so Rewind and seeking must move all three together.
 */
#include "ResamplingAudioSupplier.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Block {

cResamplingAudioSupplier::cResamplingAudioSupplier(std::shared_ptr<iAESampleManager> iManager)
    : fManager(std::move(iManager)) {}

cResamplingAudioSupplier::~cResamplingAudioSupplier() { Unload(); }

void cResamplingAudioSupplier::setOutputRate(double iRate) noexcept {
    if (std::isfinite(iRate) && iRate > 0.0) fOutputRate = iRate;
    fPrepared = false;
}

void cResamplingAudioSupplier::Unload() noexcept {
    // Pairs with the +1 in setSource, so the count is given up once however the source is left,
    // the destructor included.
    if (fSource != nullptr) fSource->UpdateUsageCount(-1);
    fSource = nullptr;
    fPrepared = false;
    fUsable = false;
}

void cResamplingAudioSupplier::Rewind() noexcept {
    fDelivered = 0;
    fNextBlock = 0;
    fReadPosition = 0.0;
    // The first output frame interpolates from source frame -1, which the mask maps to index 127.
    // Clearing that slot makes the sample start out of silence; the other slots are fetched before
    // they are read.
    fLeftRing[kRingFrames - 1] = 0.0f;
    fRightRing[kRingFrames - 1] = 0.0f;
}

// Loading the sample already held only rewinds. Another one gives up the held sample first;
// the new one's usage count is raised and its whole data asked for at once.
bool cResamplingAudioSupplier::Load(const std::string& iName) {
    if (fSource != nullptr && fSource->GetName() == iName) {
        Rewind();
        return true;
    }
    Unload();
    if (iName.empty()) return true;
    if (!fManager) return false;
    iAESampleDataSupplier* source = fManager->FindSample(iName);
    if (source == nullptr) return false;
    setSource(source);
    return true;
}

void cResamplingAudioSupplier::setSource(iAESampleDataSupplier* iSource) noexcept {
    Unload();
    // Cleared here because prepareRates sets the length only at the next hasSource, and getLength
    // would report the previous sample until then.
    fLength = 0;
    fDelivered = 0;
    fRetouchCount = 0;
    Rewind();
    if (iSource == nullptr) return;
    fSource = iSource;
    fSource->UpdateUsageCount(1);
    fSource->Touch(kAELoadNow, 0, -1);
}

bool cResamplingAudioSupplier::isStartResident() noexcept {
    if (fSource == nullptr) return false;
    if (fSource->IsInMemory(0, 1)) {
        fRetouchCount = 0;
        return true;
    }
    if (++fRetouchCount >= kRetouchInterval) {
        fRetouchCount = 0;
        fSource->Touch(kAELoadNow, 0, -1);
    }
    return false;
}

void cResamplingAudioSupplier::seekToOutputFrame(int64_t iFrame) noexcept {
    Rewind();
    // hasSource comes first because it may recompute fLength and fStep, which the range test and
    // the position below depend on.
    if (!hasSource() || iFrame <= 0 || iFrame >= fLength) return;
    // With a step of 2, frame 100 gives position 200, and fetching starts at 199.
    fReadPosition = static_cast<double>(iFrame) * fStep;
    const auto d = static_cast<int32_t>(fReadPosition);
    // The ring is filled again from the frame before the first one interpolated.
    fNextBlock = d > 0 ? d - 1 : 0;
    fDelivered = iFrame;
}

void cResamplingAudioSupplier::prepareRates() noexcept {
    fPrepared = true;
    fUsable = false;
    fSourceRate = static_cast<double>(fSource->GetSampleRate());
    fFrameCount = fSource->GetFrameCount();
    fDirect = fRateFactor == 1.0 && fSourceRate == fOutputRate;
    if (!std::isfinite(fSourceRate) || fSourceRate < kMinSourceRate || fSourceRate > kMaxSourceRate ||
        fFrameCount <= 0) {
        fLength = 0;
        return;
    }
    fStep = fRateFactor * fSourceRate / fOutputRate;
    // Written as a negation so that a NaN step is refused too.
    if (!(fStep <= kMaxStep)) {
        fLength = 0;
        return;
    }
    // 48000 frames at 48000 Hz last 44100 output frames at 44100 Hz; the fraction is cut off, and
    // a result of 0 makes the source unusable.
    fLength = static_cast<int64_t>(static_cast<double>(fFrameCount) * fOutputRate / (fRateFactor * fSourceRate));
    fUsable = fLength > 0;
}

bool cResamplingAudioSupplier::hasSource() noexcept {
    if (fSource == nullptr) return false;
    if (!fPrepared) prepareRates();
    return fUsable;
}

bool cResamplingAudioSupplier::fetchBlock() noexcept {
    const int32_t at = fNextBlock & (kRingFrames - 1);
    int got;
    // Starting at source frame 199, at is 71 and 71 + 64 passes 128, so the block goes through the
    // scratch buffers and is wrapped frame by frame.
    if (at + kFetchFrames <= kRingFrames) {
        got = fSource->ReadStereo(fNextBlock, kFetchFrames, fLeftRing + at, fRightRing + at);
    } else {
        // After a short read the next block may start off the 64-frame grid.
        got = fSource->ReadStereo(fNextBlock, kFetchFrames, fScratchLeft, fScratchRight);
        for (int32_t i = 0; i < kFetchFrames; ++i) {
            fLeftRing[(at + i) & (kRingFrames - 1)] = fScratchLeft[i];
            fRightRing[(at + i) & (kRingFrames - 1)] = fScratchRight[i];
        }
    }
    // fNextBlock stays put on failure, so the next call asks for the same frames again.
    if (got <= 0) return false;
    // A source that delivers fewer frames goes on after the last one that counts.
    fNextBlock += got < kFetchFrames ? got : kFetchFrames;
    return true;
}

int32_t cResamplingAudioSupplier::ReadNextStereo(int32_t iCount, float* iLeft, float* iRight) {
    if (!hasSource()) return 0;
    if (iCount <= 0) return 1;
    const bool stereo = iRight != nullptr && iRight != iLeft;
    // A pass ends exactly after its length, so a loop starts again without a gap.
    const int64_t remaining = fLength - fDelivered;
    // The lower bound of 0 covers a finished pass that does not loop: nothing is read and the
    // output is silence.
    const int32_t count = remaining < iCount ? static_cast<int32_t>(std::max<int64_t>(remaining, 0)) : iCount;
    int32_t done = 0;
    // Only a full 64-frame request is copied straight; shorter ones, such as the end of a pass,
    // take the ring path even at equal rates.
    if (fDirect && count == kFetchFrames) {
        const int32_t p = static_cast<int32_t>(fReadPosition);
        const int got = fSource->ReadStereo(p, kFetchFrames, iLeft, stereo ? iRight : fScratchRight);
        done = std::clamp(got, 0, kFetchFrames);
        // Keeps the ring path in step, so a later short request fetches from here. The ring then
        // lacks the frame before it, which does no harm because positions are whole at step 1 and
        // lagrange returns b alone.
        fNextBlock = p + done;
        fReadPosition = static_cast<double>(p + done);
    } else {
        constexpr int32_t kMask = kRingFrames - 1;
        for (; done < count; ++done) {
            const double x = fReadPosition;
            const int32_t d = static_cast<int32_t>(x);
            bool fetched = true;
            // Interpolation needs frames d - 1 to d + 2. At d = 62 with 64 frames fetched, 62 + 2
            // reaches fNextBlock and the next block is loaded; frame 61 is still in the ring
            // because it holds two blocks.
            while (d + 2 >= fNextBlock) {
                if (!fetchBlock()) {
                    fetched = false;
                    break;
                }
            }
            // Leaves before fReadPosition moves, so playback resumes at this same frame once the
            // data arrives.
            if (!fetched) break;
            fReadPosition = x + fStep;
            const float t = static_cast<float>(x - static_cast<double>(d));
            const int32_t ia = (d - 1) & kMask, ib = d & kMask, ic = (d + 1) & kMask, ie = (d + 2) & kMask;
            auto lagrange = [=](const float* r) noexcept {
                const float a = r[ia], b = r[ib], c = r[ic], e = r[ie];
                if (t == 0.0f) return b;
                return ((((3.0f * b - 3.0f * c + e - a) * t + (3.0f * a - 6.0f * b + 3.0f * c)) * t +
                         (6.0f * c - 2.0f * a - 3.0f * b - e)) * t + 6.0f * b) * (1.0f / 6.0f);
            };
            iLeft[done] = lagrange(fLeftRing);
            if (stereo) iRight[done] = lagrange(fRightRing);
        }
    }
    for (int32_t i = done; i < iCount; ++i) {
        iLeft[i] = 0.0f;
        if (stereo) iRight[i] = 0.0f;
    }
    fDelivered += done;
    // Tests delivered frames, not requested ones, so a short read does not cut a looping pass off
    // early.
    if (fLoop && fDelivered >= fLength) Rewind();
    return done;
}

} // namespace Block

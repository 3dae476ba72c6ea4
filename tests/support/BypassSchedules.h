// Ways a host turns its bypass on and off, for tests of the bypass's edges: which blocks of a
// run of kRunFrames frames it bypasses, with the host's block sizes to run them at. Every
// schedule plays kSettledFrames frames before its first engage and at least 4800 frames
// after its last edge.
// Threads: any.
#pragma once

#include <algorithm>

namespace BypassTest {

constexpr int kRunFrames = 30000;
constexpr int kSettledFrames = 8192;  // played before any schedule bypasses, at any block size

// Bypassed for the block of frames [iFrom, iTo)?
using tBypassed = bool (*)(int iFrom, int iTo);

struct sSchedule {
    const char* fName;
    tBypassed fBypassed;
};

namespace Detail {
// A bypass of the frames [A, B) takes every block that holds one of them.
template <int A, int B>
bool during(int iFrom, int iTo) {
    return iFrom < B && iTo > A;
}
// From frame 12000 to 24000, bypassed and released in turn every kFrames frames, as the
// state at each block's middle frame says.
template <int kFrames>
bool toggled(int iFrom, int iTo) {
    const int middle = iFrom + (iTo - iFrom) / 2;
    return middle >= 12000 && middle < 24000 && (middle - 12000) / kFrames % 2 == 0;
}
// From frame 12000 to 24000, every other block bypassed.
inline bool everyOtherBlock(int iFrom, int iTo) {
    return iFrom >= 12000 && iFrom < 24000 && iFrom / (iTo - iFrom) % 2 == 0;
}
// Bypassed for 4000 frames and engaged again 128 frames into the release's fade.
inline bool engagedDuringTheReleasesFade(int iFrom, int iTo) {
    return during<12000, 16000>(iFrom, iTo) || during<16000 + 128, 22000>(iFrom, iTo);
}
// Bypassed for 4000 frames, released, and engaged again as soon after the release as the
// blocks allow: 5 frames at blocks of 1, one block at larger ones; released again at 22000.
inline bool engagedJustAfterTheRelease(int iFrom, int iTo) {
    const int frames = iTo - iFrom;
    const int released = (16000 + frames - 1) / frames * frames;  // the first block after the bypass
    return during<12000, 16000>(iFrom, iTo) || (iFrom >= std::max(released + frames, 16005) && iFrom < 22000);
}
} // namespace Detail

inline const sSchedule kSchedules[] = {
    {"one bypass of 8000 frames", Detail::during<12000, 20000>},
    {"a bypass of 10 frames, released while it fades", Detail::during<12000, 12010>},
    {"engaged again while the release fades", Detail::engagedDuringTheReleasesFade},
    {"engaged again just after a long bypass's release", Detail::engagedJustAfterTheRelease},
    {"toggled every other block", Detail::everyOtherBlock},
    {"toggled every 64 frames", Detail::toggled<64>},
    {"toggled every 50 frames", Detail::toggled<50>},
};

inline const int kBlockSizes[] = {1, 15, 64, 512, 4096};

} // namespace BypassTest

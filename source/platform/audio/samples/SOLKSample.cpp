// SOLK parsing, cluster loading and block rendering. Checks run before any allocation that a
// header value sizes, in the order: magic, channels, frame count, rate, cluster table, data
// region, then each cluster entry.
#include "SOLKSample.h"

#include "BinaryReaders.h"
#include "LogUtils.h"
#include "PemThreads.h"
#include "TQExceptions.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

namespace {

constexpr const char* kInvalidFormat = "Invalid data format";
constexpr const char* kBadHeader = "Invalid data format (header beyond the end of the file)";
constexpr const char* kBadFrameCount = "Invalid data format (frame count outside 0 to 2^29)";
constexpr const char* kBadSampleRate = "Invalid data format (sample rate outside 1000 to 768000)";
constexpr const char* kBadClusterTable = "Invalid data format (cluster table outside the header file)";
constexpr const char* kBadDataOffset = "Invalid data format (negative data offset)";
constexpr const char* kBadDataSize = "Invalid data format (data size negative or too large)";
constexpr const char* kBadDataRegion = "Invalid data format (data region beyond the end of the file)";
constexpr const char* kBadClusterOffsets = "Invalid data format (cluster offsets descend or pass the data size)";
constexpr const char* kBadClusterFormat = "Invalid data format (cluster format above 9)";

// Guards the shared tables: samples may be constructed on several threads, and a later caller
// waits until the first has filled them.
std::once_flag gTablesOnce;

// Returns the position to continue from, which lets the cluster table loop chain its reads.
const uint8_t* readInt32(bool iBigEndian, const uint8_t* iPos, const uint8_t* iEnd, int32_t& oValue) {
    return iBigEndian ? ReadBigInt32(iPos, iEnd, oValue) : ReadLittleInt32(iPos, iEnd, oValue);
}

// Reinterprets the bits rather than converting the number: the files store rates and levels as the
// bit pattern of a float.
float asFloat(int32_t iBits) { return std::bit_cast<float>(iBits); }

uint32_t bigEndianWord(const uint8_t* iBytes) {
    // Assembled byte by byte, so the result does not depend on the machine's byte order; the casts
    // keep the shift by 24 out of signed arithmetic.
    return static_cast<uint32_t>(iBytes[0]) << 24 | static_cast<uint32_t>(iBytes[1]) << 16 |
           static_cast<uint32_t>(iBytes[2]) << 8 | static_cast<uint32_t>(iBytes[3]);
}

// The little-endian header's magic stands at byte 256.
constexpr int kLittleEndianMagicAt = 256;

// iBytes holds at least the first 260 bytes of the header.
bool hasLittleEndianMagic(const uint8_t* iBytes) {
    int32_t magic = 0;
    readInt32(false, iBytes + kLittleEndianMagicAt, iBytes + kLittleEndianMagicAt + 4, magic);
    return static_cast<uint32_t>(magic) == kSOLKLittleEndianMagic;
}

// Reads the header's bytes after the first four, up to the end of the magic, into ioBytes.
bool hasLittleEndianMagic(iAESampleInputStream& iHeader, uint8_t* ioBytes) {
    // Expects the stream to stand just after its first four bytes. The 256 bytes read fill ioBytes
    // from 4 to 259, which ends exactly with the magic.
    iHeader.Read(kLittleEndianMagicAt, ioBytes + 4);
    return hasLittleEndianMagic(ioBytes);
}

} // namespace

const float cSOLKSample::kMaxResiduals[kSOLKFormatCount] = {
    0.0f, 1.0f / 16, 1.0f / 64, 1.0f / 256, 1.0f / 16, 1.0f / 64, 1.0f / 256, 1.0f / 16, 1.0f / 64, 1.0f / 256};
float cSOLKSample::gGainConstants[256];
float cSOLKSample::gDeltaConstants[256];
bool cSOLKSample::gInitialized = false;

void cSOLKSample::InitializeTables() {
    std::call_once(gTablesOnce, [] {
        for (int i = 0; i < 256; ++i) {
            // Ten steps of the index halve the gain: index 0 gives 8, 30 gives 1, 40 gives 0.5.
            // The power is rounded to float before the reciprocal is taken, so folding both into
            // one expression could change the last bit of a gain.
            const float step = static_cast<float>(std::pow(2.0, (i - 30) / 10.0));
            gGainConstants[i] = 1.0f / step;
        }
        // Index 0 means no offset and needs its own entry, since the formula of the negative half
        // would give about -1.09 for it. Indices 1 to 127 run from -1 towards zero, 128 to 255
        // from 2^-16 up to 1.
        gDeltaConstants[0] = 0.0f;
        for (int i = 1; i < 128; ++i)
            gDeltaConstants[i] = static_cast<float>(-std::pow(2.0, (128 - i) / 7.9375) * std::pow(2.0, -16.0));
        for (int i = 128; i < 256; ++i)
            gDeltaConstants[i] = static_cast<float>(std::pow(2.0, (i - 128) / 7.9375) * std::pow(2.0, -16.0));
        gInitialized = true;
    });
}

// Reads and checks the header and cluster table and reserves the data, but loads no cluster. With
// iHead given, header and table come from it, while the data region is still checked against the
// full iFile; both must use the same file offsets, as LoadCluster reads from either. A throw
// leaves no object behind.
cSOLKSample::cSOLKSample(const pAESampleInputStream& iFile, const pAESampleInputStream& iHead)
    : fFile(iFile), fHeadFile(iHead) {
    InitializeTables();
    iAESampleInputStream& header = fHeadFile ? *fHeadFile : *fFile;
    const int64_t headerSize = header.GetFullSize();
    const int64_t fileSize = fFile->GetFullSize();
    fHeadSize = fHeadFile ? headerSize : 0;

    uint8_t bytes[kSOLKLittleEndianHeaderBytes] = {};
    if (headerSize < 4) MARZEL_THROW(xTQFormatException(kBadHeader));
    header.Seek(0);
    header.Read(4, bytes);
    const bool bigEndian = bigEndianWord(bytes) == kSOLKBigEndianMagic;
    const int headerBytes = bigEndian ? kSOLKBigEndianHeaderBytes : kSOLKLittleEndianHeaderBytes;
    // The conditions run in this order so that the 256-byte read happens only on a stream that has
    // those bytes. A big-endian magic skips them and is reported as a cut header.
    if (headerSize < headerBytes) {
        // A little-endian header is known only by its magic: a stream too short to hold it is
        // no SOLK file, one that holds it but not the whole header is cut short.
        if (!bigEndian && (headerSize < kLittleEndianMagicAt + 4 || !hasLittleEndianMagic(header, bytes)))
            MARZEL_THROW(xTQFormatException(kInvalidFormat));
        MARZEL_THROW(xTQFormatException(kBadHeader));
    }
    // Continues right after the four bytes already read, so no seek may come between.
    header.Read(headerBytes - 4, bytes + 4);
    const uint8_t* end = bytes + headerBytes;

    int32_t channels = 0, frames = 0, rateBits = 0, dataSize = 0;
    int64_t derivedDataSize = 0;
    if (bigEndian) {
        readInt32(true, bytes + 4, end, channels);
        readInt32(true, bytes + 8, end, frames);
        readInt32(true, bytes + 20, end, rateBits);
        readInt32(true, bytes + 24, end, fClusterTableOffset);
        readInt32(true, bytes + 28, end, fDataOffset);
    } else {
        // Must come before any field is used: until here, little-endian was merely assumed because
        // the big-endian magic did not match.
        if (!hasLittleEndianMagic(bytes)) MARZEL_THROW(xTQFormatException(kInvalidFormat));
        readInt32(false, bytes + 260, end, channels);
        readInt32(false, bytes + 264, end, frames);
        readInt32(false, bytes + 276, end, rateBits);
        readInt32(false, bytes + 280, end, fClusterTableOffset);
        readInt32(false, bytes + 288, end, fDataOffset);
        readInt32(false, bytes + 292, end, dataSize);
    }
    if (channels != 1 && channels != 2) MARZEL_THROW(std::exception());
    fMono = channels == 1;
    if (frames < 0 || frames > kSOLKMaxFrameCount) MARZEL_THROW(xTQFormatException(kBadFrameCount));
    fFrameCount = frames;
    fSampleRate = asFloat(rateBits);
    if (!(fSampleRate >= kSOLKMinSampleRate && fSampleRate <= kSOLKMaxSampleRate))  // NaN fails too
        MARZEL_THROW(xTQFormatException(kBadSampleRate));

    // Rounds up: 2048 frames need 1 cluster, 2049 need 2, 0 need none. The 64-bit sum cannot
    // overflow.
    const int64_t clusterCount = (static_cast<int64_t>(frames) + kSOLKFramesPerCluster - 1) / kSOLKFramesPerCluster;
    const int64_t tableBytes = clusterCount * kSOLKTableEntryBytes;
    // Measured against the header's stream, since the table is read from there. A sample without
    // frames has no table, so its offset is not judged.
    if (clusterCount > 0 && (fClusterTableOffset < 0 || fClusterTableOffset + tableBytes > headerSize))
        MARZEL_THROW(xTQFormatException(kBadClusterTable));

    if (fDataOffset < 0) MARZEL_THROW(xTQFormatException(kBadDataOffset));
    if (bigEndian) {
        // The big-endian header has no data size field. Data lying before the table ends where the
        // table starts (data at 64, table at 1000: 936 bytes); otherwise it runs to the end of the
        // file. The checks below catch a negative or excessive result.
        derivedDataSize = fDataOffset <= fClusterTableOffset ? static_cast<int64_t>(fClusterTableOffset) - fDataOffset
                                                             : fileSize - fDataOffset;
    } else {
        derivedDataSize = dataSize;
    }
    if (derivedDataSize < 0 || derivedDataSize > std::numeric_limits<int32_t>::max())
        MARZEL_THROW(xTQFormatException(kBadDataSize));
    // The sum is 64-bit, so a large offset plus a large size cannot wrap round and pass.
    if (fDataOffset + derivedDataSize > fileSize) MARZEL_THROW(xTQFormatException(kBadDataRegion));
    fDataSize = static_cast<int32_t>(derivedDataSize);

    if (clusterCount > 0) {
        std::vector<uint8_t> table(static_cast<size_t>(tableBytes), 0);
        header.Seek(fClusterTableOffset);
        header.Read(static_cast<int>(tableBytes), table.data());
        std::vector<cSOLKCluster> clusters(static_cast<size_t>(clusterCount));
        const uint8_t* pos = table.data();
        const uint8_t* tableEnd = table.data() + table.size();
        int32_t previousOffset = 0;
        // One entry takes 16 bytes: a skipped word, the level, the data offset, then the two
        // format bytes and two more that are stepped over.
        for (size_t i = 0; i < clusters.size(); ++i) {
            cSOLKCluster& cluster = clusters[i];
            cluster.state = kSOLKClusterNotRequested;
            int32_t unused = 0, rmsBits = 0;
            pos = readInt32(bigEndian, pos, tableEnd, unused);
            pos = readInt32(bigEndian, pos, tableEnd, rmsBits);
            pos = readInt32(bigEndian, pos, tableEnd, cluster.dataOffset);
            if (cluster.dataOffset < 0) MARZEL_THROW(std::exception());
            // clusterEnd takes the next cluster's offset as the end of this one, so offsets may
            // not descend. Equal offsets are allowed and make an empty cluster, which renders as
            // silence.
            if (cluster.dataOffset < previousOffset || cluster.dataOffset > fDataSize)
                MARZEL_THROW(xTQFormatException(kBadClusterOffsets));
            previousOffset = cluster.dataOffset;
            // The formats index kMaxResiduals and the decoder table, so RenderBlocks relies on
            // this limit and does not check again.
            if (pos[0] >= kSOLKFormatCount || pos[1] >= kSOLKFormatCount)
                MARZEL_THROW(xTQFormatException(kBadClusterFormat));
            cluster.formatA = static_cast<cSOLKCluster::eFormat>(pos[0]);
            cluster.formatB = static_cast<cSOLKCluster::eFormat>(pos[1]);
            pos += 4;
            // a NaN or negative level would upset the voices' priorities: it counts as silence
            const float rms = asFloat(rmsBits);
            cluster.rms = std::isfinite(rms) && rms > 0.0f ? rms : 0.0f;
            // The strict comparison keeps the earliest cluster among equal peaks.
            if (cluster.rms > clusters[static_cast<size_t>(fPeakCluster)].rms) fPeakCluster = static_cast<int32_t>(i);
        }
        // Handing over the vector passes on its buffer, so the clusters with their atomic members
        // are not moved one by one.
        fClusters = std::move(clusters);
    }
    // Reserved once at full size and zeroed: loading fills ranges in place and never moves bytes
    // that a renderer may be reading.
    fData = std::make_unique<uint8_t[]>(static_cast<size_t>(fDataSize));
}

cSOLKSample::~cSOLKSample() = default;

int32_t cSOLKSample::clusterEnd(int iCluster) const {
    // The last cluster has no successor and ends with the data: offsets 0 and 4096 in 6000 bytes
    // give cluster 1 a length of 1904.
    const size_t next = static_cast<size_t>(iCluster) + 1;
    return next < fClusters.size() ? fClusters[next].dataOffset : fDataSize;
}

// The index is not checked here, nor in the other calls for a single cluster: it must lie within 0
// to the cluster count minus 1.
bool cSOLKSample::IsResident(int iCluster) const {
    return PemThreads::AtomicInt::read(&fClusters[static_cast<size_t>(iCluster)].state) == kSOLKClusterResident;
}

// True means this call loaded the cluster. False means it was already resident or another thread
// is loading it, so false alone does not say that the bytes are ready.
bool cSOLKSample::LoadCluster(int iCluster) {
    cSOLKCluster& cluster = fClusters[static_cast<size_t>(iCluster)];
    // Claim: only the thread that moves the state to "loading" writes the bytes.
    int before = PemThreads::AtomicInt::read(&cluster.state);
    // The swap fails when the state changed after the read, for instance because OptimizeLoadJob
    // made the request more urgent. The loop then takes the new value, so that a failed load gives
    // back the latest request and not a stale one.
    for (;;) {
        if (before == kSOLKClusterResident || before == kSOLKClusterLoading) return false;
        if (PemThreads::AtomicInt::swapIfEqual(&cluster.state, before, kSOLKClusterLoading)) break;
        before = PemThreads::AtomicInt::read(&cluster.state);
    }
    const int32_t begin = cluster.dataOffset;
    const int32_t end = clusterEnd(iCluster);
    try {
        // An empty cluster needs no read and goes straight to resident.
        if (end > begin) {
            const int64_t endInFile = static_cast<int64_t>(fDataOffset) + end;
            // The head serves a cluster only if it holds all of it. With a data offset of 1000 and
            // a head of 65536 bytes, a cluster ending at 60000 ends in the file at 61000 and comes
            // from the head; one ending at 70000 is read whole from the main file.
            iAESampleInputStream& source = fHeadFile && endInFile <= fHeadSize ? *fHeadFile : *fFile;
            source.ReadRandom(static_cast<int64_t>(fDataOffset) + begin, end - begin, fData.get() + begin);
        }
    } catch (...) {
        // the mark first: whoever sees the claim given back also sees the failure
        cluster.failedAtMs.store(std::max<int64_t>(PemThreads::Thread::readMsTimer(), 1), std::memory_order_seq_cst);
        // Restores the request that stood before the claim, so the cluster can be claimed again.
        // Left at loading, it would be refused by LoadCluster from then on.
        PemThreads::AtomicInt::assign(&cluster.state, before);
        throw;
    }
    // The old failure is cleared before the state changes, so whoever sees the cluster resident
    // does not also find it marked as failed.
    cluster.failedAtMs.store(0, std::memory_order_seq_cst);
    PemThreads::AtomicInt::assign(&cluster.state, kSOLKClusterResident);
    return true;
}

bool cSOLKSample::HasFailed(int iCluster) const {
    // The mark outlasts the claim and later attempts; a successful load removes it. Zero stands
    // for no failure, which is why LoadCluster stores at least 1.
    return fClusters[static_cast<size_t>(iCluster)].failedAtMs.load(std::memory_order_seq_cst) != 0;
}

// iNowMs must come from the same millisecond timer that LoadCluster uses for its mark, or the
// difference means nothing.
bool cSOLKSample::IsRetryDue(int iCluster, int64_t iNowMs) const {
    const int64_t failedAt = fClusters[static_cast<size_t>(iCluster)].failedAtMs.load(std::memory_order_seq_cst);
    return failedAt == 0 || iNowMs - failedAt >= kSOLKClusterRetryMs;
}

// Trims a load job and marks its clusters with the priority; smaller values are more urgent. For
// priority 3 and clusters 10 to 13 in states 2, 2, 5, 2, with no failures and 5 being a request
// state, the job becomes clusters 12 and 13, and 12 drops to 3 while 13 stays at 2.
bool cSOLKSample::OptimizeLoadJob(int iPriority, int& ioFirst, int& ioCount, int64_t iNowMs) {
    const int clusters = GetClusterCount();
    if (ioFirst < 0 || ioFirst >= clusters) {
        ioCount = 0;
        return false;
    }
    // A negative count becomes 0 and a job reaching past the last cluster is cut there.
    ioCount = static_cast<int>(std::clamp<int64_t>(ioCount, 0, clusters - ioFirst));
    // A cluster already requested at this priority is not skipped: the job names it again.
    auto skipped = [&](int iCluster) {
        const int state = PemThreads::AtomicInt::read(&fClusters[static_cast<size_t>(iCluster)].state);
        return state < iPriority || !IsRetryDue(iCluster, iNowMs);
    };
    while (ioCount > 0 && skipped(ioFirst)) ++ioFirst, --ioCount;
    // Nothing left to load; ioFirst has already moved past the skipped clusters.
    if (ioCount == 0) return false;
    // Trimming happens at the front alone, so clusters further in stay part of the job even when
    // they are more urgent already or still waiting for their retry.
    for (int c = ioFirst; c < ioFirst + ioCount; ++c) {
        cSOLKCluster& cluster = fClusters[static_cast<size_t>(c)];
        const int state = PemThreads::AtomicInt::read(&cluster.state);
        // a claimed cluster keeps its claim; a lost swap leaves what the other thread set
        if (state > iPriority && state <= kSOLKClusterNotRequested)
            PemThreads::AtomicInt::swapIfEqual(&cluster.state, state, iPriority);
    }
    return true;
}

// Returns the number of blocks written, silent ones included, or 0 with the buffers untouched when
// the position is invalid. It stops at the cluster's last block, so a caller wanting more goes on
// with the next cluster. Residency is not tested: the caller must know from IsResident that the
// bytes are there.
int cSOLKSample::RenderBlocks(int iCluster, int iFirstBlock, int iBlockCount, float* oLeft, float* oRight,
                              tSOLKBlockDecoder iDecoder) const {
    if (iCluster < 0 || iCluster >= GetClusterCount() || iFirstBlock < 0 || iFirstBlock >= kSOLKBlocksPerCluster ||
        iBlockCount < 1)
        return 0;
    const cSOLKCluster& cluster = fClusters[static_cast<size_t>(iCluster)];
    const int formatA = cluster.formatA;
    const int formatB = cluster.formatB;
    const int blocks = std::min(iBlockCount, kSOLKBlocksPerCluster - iFirstBlock);
    // Fixed for the whole cluster, which allows direct access to a block: formats 3 and 1 take 16
    // × (4 + 2) + 4 = 100 bytes, so block 5 starts 500 bytes into the cluster.
    const int stride = SOLKBlockStride(formatA, formatB);
    const int64_t clusterBytesEnd = clusterEnd(iCluster);
    for (int block = 0; block < blocks; ++block) {
        float* left = oLeft + block * kSOLKFramesPerBlock;
        float* right = oRight + block * kSOLKFramesPerBlock;
        const int64_t begin = cluster.dataOffset + static_cast<int64_t>(stride) * (iFirstBlock + block);
        // A block must fit completely; one that is cut off is not decoded in part, which keeps
        // reads out of the next cluster's bytes and inside fData.
        if (stride == 0 || begin + stride > clusterBytesEnd) {  // silent, or beyond a short cluster
            std::memset(left, 0, sizeof(float) * kSOLKFramesPerBlock);
            std::memset(right, 0, sizeof(float) * kSOLKFramesPerBlock);
            continue;
        }
        const uint8_t* p = fData.get() + begin;
        float gainA = 0.0f, gainB = 0.0f, deltaA = 0.0f, deltaB = 0.0f;
        // A silent channel has no header, so p moves on only for a coded one; B's header then
        // directly follows A's, or opens the block. A gain byte of 30 in format 1 gives 1 × 1/16.
        if (formatA != 0) {
            gainA = gGainConstants[p[0]] * kMaxResiduals[formatA];
            deltaA = gDeltaConstants[p[1]];
            p += 2;
        }
        if (formatB != 0) {
            gainB = gGainConstants[p[0]] * kMaxResiduals[formatB];
            deltaB = gDeltaConstants[p[1]];
            p += 2;
        }
        // The returned position is not needed, because each block's start is computed from the
        // stride.
        iDecoder(p, formatA, formatB, gainA, gainB, deltaA, deltaB, left, right);
    }
    return blocks;
}

float cSOLKSample::GetApproxRMS(int iFrame) const {
    // Needed because division truncates towards zero: frame -1 would otherwise yield the level of
    // cluster 0.
    if (iFrame < 0) return 0.0f;
    const size_t cluster = static_cast<size_t>(iFrame / kSOLKFramesPerCluster);
    // Frame 5000 falls in cluster 2. Frames beyond the last cluster count as silent.
    return cluster < fClusters.size() ? fClusters[cluster].rms : 0.0f;
}

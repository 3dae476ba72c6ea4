// halverd-render's reading of the headers of the RIFF family: WAV (RIFF, and RIFX of big-endian
// numbers), RF64 (a WAV whose sizes past 4 GiB are in its ds64 chunk) and Wave64 (chunks named
// by GUIDs, of 64-bit sizes). The tool reads a format tag and where the data chunk lies: for the
// MPEG audio such a file may hold, which it decodes itself, and for the length an RF64's or a
// Wave64's header promises, which libsndfile does not give. Everything here runs on the tool's
// main thread.
#pragma once

#include <sys/types.h>

namespace HalverdRender {

struct cWaveHeader {
    int fType = 0;            // SF_FORMAT_WAV (a RIFX too), SF_FORMAT_RF64 or SF_FORMAT_W64
    int fFormatTag = -1;      // the format chunk's first field, once read (-1: not yet, or none before the data)
    off_t fDataStart = -1;    // the data chunk's first byte
    off_t fDataBytes = -1;    // the bytes the header says it holds; -1 where it says nothing (a streaming writer's placeholder)
};

enum class eWaveHeader { kNo, kIncomplete, kYes };

// The header of the file of the RIFF family that iFile holds from iStart, up to its data chunk:
// kYes once its data chunk's header has been read. kNo where iFile holds none of these types
// there; kIncomplete where what iFile holds ends before the data chunk's header, or a chunk's
// size leads past its end (oHeader then holds what was read: the type, the format tag where
// the format chunk came first). Every read is bounded by what iFile holds; the data chunk's
// size is the header's word, not checked against it (a file cut short holds less).
eWaveHeader readWaveHeader(int iFile, off_t iStart, cWaveHeader& oHeader);

}  // namespace HalverdRender

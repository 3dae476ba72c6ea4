/*
 * Asks a connected source for one batch and turns failure or a missing source into zero gain.
 */
#include "BlockInputPull.h"

#include "DebugUtils.h"

#include <exception>

namespace Block {

void pullInputReported(cConnection& ioInput, cAudioBatchBuffer& ioBuffer, const char* iUnknownFault) {
    ioBuffer.fGain = 0.0f;
    if (!ioInput.fAwake || ioInput.fFrom == nullptr) return;
    try {
        ioInput.fFrom->process(ioInput.fFromPort, ioBuffer);
    } catch (const std::exception& e) {
        ioBuffer.fGain = 0.0f;
        Tavik::reportFromAudioThread(e.what(), true);
    } catch (...) {
        ioBuffer.fGain = 0.0f;
        Tavik::reportFromAudioThread(iUnknownFault, true);
    }
    // Reached after a throw too, so a failing source is not pulled again until fAwake is set.
    if (ioBuffer.fGain == 0.0f) ioInput.fAwake = false;
}

} // namespace Block

// Command-line side of the check of the editor's MIDI file procedures against mido and midicsv:
//   editor_midi_check_tool   runs, in an editor window over the user domain of the XDG folders
//                            of the environment, the script
//                              t = loadMidiFile('user', 'in.mid', false)
//                              saveMidiFile('user', 'out.mid', t)
//                              loadMidiFile('user', 'in.mid', false, 'Beat')
//                              saveMidiFileFromEvents('Beat', 1, 'events.mid', 'Take 1')
//                            and exits with 1 when a procedure raised an alert.
#include "BlockSystem.h"
#include "DebugUtils.h"
#include "MarzelGUI.h"

#include <cstdio>
#include <memory>
#include <string>

namespace {

class cNoObserver final : public Model::iObserver {
public:
    void objectChanged(int32_t, int32_t) override {}
};

bool gAlerted = false;

bool keepAlert(const std::string&, const std::string& iMessage, void*) {
    std::fprintf(stderr, "alert: %s\n", iMessage.c_str());
    gAlerted = true;
    return true;
}

} // namespace

int main() {
    Model::pStore store = ModelStore_createInstance(4000);
    for (const char* name : {"Beat_LengthPPQ", "Beat_TempoBPM"}) store->createObject(name, Model::kTypeFloat);
    for (const char* name : {"Beat_TimeSign", "Beat_Events_1"}) store->createObject(name, Model::kTypeString);
    cNoObserver observer;
    const Model::ObserverHandle handleA = store->connectObserver(observer, false);
    const Model::ObserverHandle handleB = store->connectObserver(observer, false);
    auto window = std::make_shared<cLuaGGUIWindow>(nullptr, store, handleA, handleB,
                                                   std::make_shared<Block::cDriveManager>());
    // Construction alerts the missing start-up scripts; only the procedures count.
    Tavik::setAlertSink(&keepAlert, nullptr);
    window->getLua()->doString("local t = cppProc.loadMidiFile('user', 'in.mid', false)\n"
                               "cppProc.saveMidiFile('user', 'out.mid', t)\n"
                               "cppProc.loadMidiFile('user', 'in.mid', false, 'Beat')\n"
                               "cppProc.saveMidiFileFromEvents('Beat', 1, 'events.mid', 'Take 1')\n",
                               "check");
    Tavik::setAlertSink(nullptr, nullptr);
    return gAlerted ? 1 : 0;
}

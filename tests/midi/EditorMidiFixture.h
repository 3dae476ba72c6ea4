// An editor window for the MIDI and groove-library procedures: the re-rooted account of the
// window tests with the user domain's folder, scripts run in the window's Lua state, sequence
// objects made in its store, and the alert texts the dispatcher shows. Threads: test thread.
#pragma once

#include "../editor/WindowTestSupport.h"
#include "../lua/LuaValuePrinter.h"
#include "MidiTestBytes.h"
#include "SequenceTestEvents.h"

#include <cstring>
#include <string>
#include <vector>

namespace MidiTest {

class cEditorMidiFixture : public WindowTest::cEditorFixture {
protected:
    cEditorMidiFixture() { window(); }

    std::filesystem::path user() const { return fUser / "data/Halverd/-1"; }
    void writeUser(const std::string& iName, const Bytes& iBytes) {
        const std::filesystem::path path = user() / iName;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(iBytes.data()), static_cast<std::streamsize>(iBytes.size()));
    }
    std::string readUser(const std::string& iName) const { return WindowTest::readFile((user() / iName).string()); }

    Diluculum::LuaValueList lua(const std::string& iCode) { return run(window(), iCode); }

    // The whole alert text the dispatcher shows for a failure of iName.
    static std::string alertOf(const std::string& iName, const std::string& iText) {
        return Tavik::getGeneralErrorMessage(false) + "cLuaGGUIWindow proc  caught exception: " + iName + "  " + iText;
    }

    int32_t stringObject(const std::string& iName, const std::string& iBytes = std::string()) {
        const int32_t id = fStore->createObject(iName.c_str(), Model::kTypeString);
        fStore->setString(id, iBytes.data(), static_cast<int32_t>(iBytes.size()));
        return id;
    }
    int32_t floatObject(const std::string& iName, float iValue = 0.0f) {
        const int32_t id = fStore->createObject(iName.c_str(), Model::kTypeFloat);
        fStore->setFloat(id, iValue);
        return id;
    }
    // The four sequence objects of a prefix, with events objects of the given indexes.
    void sequenceObjects(const std::string& iPrefix, std::vector<int> iIndexes = {1}) {
        floatObject(iPrefix + "_LengthPPQ");
        floatObject(iPrefix + "_TempoBPM");
        stringObject(iPrefix + "_TimeSign");
        for (int index : iIndexes) stringObject(iPrefix + "_Events_" + std::to_string(index));
    }
    std::string bytesOf(const std::string& iName) const {
        std::string bytes;
        const int32_t id = fStore->nameToId(iName.c_str());
        EXPECT_GE(id, 0) << iName;
        if (id >= 0) fStore->getString(id, bytes);
        return bytes;
    }
    float valueOf(const std::string& iName) const { return floatOf(iName.c_str()); }

public:
    static std::string eventBytes(const std::vector<cTQSequencerEvent>& iEvents) {
        std::string bytes(iEvents.size() * sizeof(cTQSequencerEvent), '\0');
        if (!iEvents.empty()) std::memcpy(bytes.data(), iEvents.data(), bytes.size());
        return bytes;
    }
protected:
    std::vector<cTQSequencerEvent> eventsOf(const std::string& iName) const {
        const std::string bytes = bytesOf(iName);
        std::vector<cTQSequencerEvent> events(bytes.size() / sizeof(cTQSequencerEvent));
        if (!events.empty()) std::memcpy(events.data(), bytes.data(), events.size() * sizeof(cTQSequencerEvent));
        return events;
    }
public:
    static std::string timeSignBytes(std::vector<int32_t> iValues) {
        std::string bytes(iValues.size() * 4, '\0');
        if (!iValues.empty()) std::memcpy(bytes.data(), iValues.data(), bytes.size());
        return bytes;
    }

    // MIDI text of bytes: upper-case digit pairs.
    static std::string textOfBytes(const Bytes& iBytes) {
        static const char kDigits[] = "0123456789ABCDEF";
        std::string text;
        for (unsigned char b : iBytes) {
            text += kDigits[b >> 4];
            text += kDigits[b & 15];
        }
        return text;
    }
    // A Lua string literal of any bytes.
    static std::string luaString(const std::string& iBytes) {
        std::string out = "\"";
        for (unsigned char c : iBytes) out += "\\" + std::to_string(int(c));
        return out + "\"";
    }
};

} // namespace MidiTest

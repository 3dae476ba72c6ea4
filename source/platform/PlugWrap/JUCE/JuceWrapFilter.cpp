/*
 * Puts a PlugWrap plug-in behind JUCE's AudioProcessor and serves that plug-in as its host. Host
 * calls for names, parameters, state and audio go down to fProxy; edits made in the plug-in come
 * back up through the JUCE parameter objects, so that listeners hear of them. A block first
 * settles any pending restart in takeRestart, then passes through render: host position, MIDI
 * conversion, dry delay lines, the plug-in itself, and the mix of its output with the delayed dry.
 * The lines, the dry buffers and the fade position in fEdge carry over between blocks and between
 * normal and bypassed processing. prepareToPlay sizes them and has to run before a bypass can
 * fade.
 */
#include "JuceWrapFilter.h"

#include "DebugUtils.h"
#include "JuceWrapEditorComponent.h"
#include "StateBlob.h"
#include "LogUtils.h"
#include "PlugWrapRebootProxy.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <set>
#include <utility>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
// Without this macro cScopedFlushDenormals compiles to an object that changes nothing, so render
// can create one on any platform.
#define MARZEL_HAS_SSE_CSR 1
#endif

namespace {

// The answer for channel and parameter names while there is no plug-in; a parameter the plug-in
// gives no name for reads as an empty text instead.
constexpr const char* kUnnamed = "unnamed";
// Used once, to ask for a latency in the constructor, before the host has stated a rate.
// prepareToPlay asks again with the real one.
constexpr double kDefaultSampleRate = 44100.0;
// How far the host's position may lie from the predicted one during playback before it counts as a
// jump. At 120 beats per minute this is about 7.8 milliseconds, or 345 samples at 44100 Hz.
constexpr double kJumpTolerance = 1.0 / 64.0;  // quarter notes
constexpr double kTailSeconds = 30.0;

// Shared by all processors in the process and read by each constructor; null means
// plugWrap_createInstance is used.
JuceWrapFilter::tPlugFactory gPlugFactory = nullptr;

// Flush-to-zero and denormals-are-zero for one host block; the previous control word comes
// back at the end, unless both were already on.
class cScopedFlushDenormals {
public:
    cScopedFlushDenormals() noexcept {
#ifdef MARZEL_HAS_SSE_CSR
        fPrevious = _mm_getcsr();
        // With just one of the two bits set this still holds: both get set, and the saved word
        // brings back the single one at the end.
        if ((fPrevious & kMask) != kMask) {
            _mm_setcsr(fPrevious | kMask);
            fRestore = true;
        }
#endif
    }
    ~cScopedFlushDenormals() {
#ifdef MARZEL_HAS_SSE_CSR
        if (fRestore) _mm_setcsr(fPrevious);
#endif
    }
    // A copy would write the saved control word back a second time, possibly while the other
    // object still needs the bits set.
    cScopedFlushDenormals(const cScopedFlushDenormals&) = delete;
    cScopedFlushDenormals& operator=(const cScopedFlushDenormals&) = delete;

private:
    // In the SSE control word 0x8000 is flush-to-zero and 0x0040 is denormals-are-zero.
    static constexpr unsigned kMask = 0x8040;
    unsigned fPrevious = 0;
    bool fRestore = false;
};

// One host parameter as JUCE wants it: everything forwards by index to the processor, which
// forwards to the plug-in. The list is made once, at construction. The ID (made from the
// model name) is what LV2 hosts see as the parameter's IRI and VST3 hosts as its hashed ID.
class cJuceWrapParameter final : public juce::AudioProcessorParameterWithID {
public:
    // The index is both the position in JUCE's list and the plug-in's own parameter number, so
    // parameters have to be added in the plug-in's order without gaps.
    cJuceWrapParameter(JuceWrapFilter& iFilter, int iIndex, const std::string& iId, const char* iName)
        : juce::AudioProcessorParameterWithID(juce::ParameterID(juce::String::fromUTF8(iId.c_str())),
                                              juce::String::fromUTF8(iName)),
          fFilter(iFilter),
          fIndex(iIndex) {}

    float getValue() const override { return fFilter.getParameter(fIndex); }
    // Reaches the plug-in without telling any listener. The notifying path is
    // setValueNotifyingHost, which calls this first and the listeners afterwards.
    void setValue(float iValue) override { fFilter.setParameter(fIndex, iValue); }
    float getDefaultValue() const override { return fFilter.getParameterDefaultValue(fIndex); }
    // A negative maximum length is taken as 0 and gives an empty text.
    juce::String getName(int iMaximumLength) const override {
        return fFilter.getParameterName(fIndex).substring(0, std::max(0, iMaximumLength));
    }
    juce::String getLabel() const override { return {}; }
    int getNumSteps() const override { return fFilter.getParameterNumSteps(fIndex); }
    // Formats the value passed in, which need not be the parameter's current one, and leaves the
    // plug-in's value alone.
    juce::String getText(float iValue, int iMaximumLength) const override {
        return fFilter.getParameterTextByValue(fIndex, iValue).substring(0, std::max(0, iMaximumLength));
    }
    // A text that cannot be read leaves the value as it is.
    float getValueForText(const juce::String& iText) const override {
        float value = 0.0f;
        // A value read from the text is kept within 0 to 1, so a result of 1.3 becomes 1.
        return fFilter.getParameterValueForText(fIndex, iText, value) ? std::clamp(value, 0.0f, 1.0f) : getValue();
    }

private:
    JuceWrapFilter& fFilter;
    const int fIndex;
};

// The position assumed before the first block, and again whenever the host supplies none.
juce::AudioPlayHead::CurrentPositionInfo defaultPosition() {
    juce::AudioPlayHead::CurrentPositionInfo position;
    position.resetToDefault();  // 120 beats per minute, 4/4, everything else zero
    return position;
}

double finiteOr(double iValue, double iFallback) { return std::isfinite(iValue) ? iValue : iFallback; }

// The host's position as a plain record. Hosts hand out NaN and nonsense: a tempo that is no
// positive finite number becomes 120, a non-finite time or position 0, a time signature part
// below 1 becomes 4, so one bad block cannot poison every later comparison.
juce::AudioPlayHead::CurrentPositionInfo toRecord(const juce::AudioPlayHead::PositionInfo& iInfo) {
    // Starting from the defaults means that a time signature, frame rate or loop the host leaves
    // out keeps its default value.
    juce::AudioPlayHead::CurrentPositionInfo record = defaultPosition();
    const double bpm = iInfo.getBpm().orFallback(120.0);
    // The fallback above covers a missing tempo; this covers one that is present but zero,
    // negative, infinite or NaN.
    record.bpm = std::isfinite(bpm) && bpm > 0.0 ? bpm : 120.0;
    if (const auto signature = iInfo.getTimeSignature()) {
        // The two parts are checked separately: 0/8 becomes 4/8, not 4/4.
        record.timeSigNumerator = signature->numerator >= 1 ? signature->numerator : 4;
        record.timeSigDenominator = signature->denominator >= 1 ? signature->denominator : 4;
    }
    record.timeInSamples = iInfo.getTimeInSamples().orFallback(0);
    // NaN compares unequal even to itself, so one let through would make the position look changed
    // when it is not.
    record.timeInSeconds = finiteOr(iInfo.getTimeInSeconds().orFallback(0.0), 0.0);
    record.editOriginTime = finiteOr(iInfo.getEditOriginTime().orFallback(0.0), 0.0);
    record.ppqPosition = finiteOr(iInfo.getPpqPosition().orFallback(0.0), 0.0);
    record.ppqPositionOfLastBarStart = finiteOr(iInfo.getPpqPositionOfLastBarStart().orFallback(0.0), 0.0);
    if (const auto rate = iInfo.getFrameRate()) record.frameRate = *rate;
    record.isPlaying = iInfo.getIsPlaying();
    record.isRecording = iInfo.getIsRecording();
    if (const auto loop = iInfo.getLoopPoints()) {
        record.ppqLoopStart = finiteOr(loop->ppqStart, 0.0);
        record.ppqLoopEnd = finiteOr(loop->ppqEnd, 0.0);
    }
    record.isLooping = iInfo.getIsLooping();
    return record;
}

} // namespace

//==== construction and destruction

std::vector<std::string> hostParameterIds(const std::vector<std::string>& iNames) {
    // The result has one ID for each name, in the same order. "Cut off" and "Cut-off" both reduce
    // to "Cut_off", so they come out as "Cut_off" and "Cut_off_2". Since hosts know a parameter by
    // its ID, renaming one, or reordering two that clash, changes what they see.
    std::vector<std::string> ids;
    std::set<std::string> taken;
    for (const std::string& name : iNames) {
        // Several empty names become "param", "param_2", "param_3" by the numbering below. It also
        // ensures that the ID has a first character to test.
        std::string id = name.empty() ? "param" : name;
        for (char& c : id) {
            // The ranges are spelled out so that the result does not depend on the locale. The
            // test goes byte by byte: a letter that takes two bytes in UTF-8 turns into two
            // underscores.
            const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
            if (!plain) c = '_';
        }
        // An ID must not begin with a digit, so "2nd" becomes "_2nd".
        if (id[0] >= '0' && id[0] <= '9') id.insert(id.begin(), '_');
        // Two names that read alike after the cut: the later one is numbered, in host order.
        std::string unique = id;
        // Each numbered candidate is checked against everything already taken, names that merely
        // look numbered included: "A", "A_2", "A" gives "A", "A_2", "A_3".
        for (int n = 2; taken.count(unique) != 0; ++n) unique = id + "_" + std::to_string(n);
        taken.insert(unique);
        ids.push_back(unique);
    }
    return ids;
}

namespace {
// The processor createPluginFilter made last on this thread, for the LV2 entry point.
thread_local juce::AudioProcessor* tMadeOnThisThread = nullptr;
} // namespace

// Hands the pointer out once: a second call returns null until another processor is made on this
// thread. Ownership is not passed on; the processor belongs to whoever called createPluginFilter.
juce::AudioProcessor* takeProcessorMadeOnThisThread() { return std::exchange(tMadeOnThisThread, nullptr); }

// Exceptions from the construction end here, because the callers are framework entry points: the
// user gets an alert and the caller a null pointer. On success the caller owns the processor.
juce::AudioProcessor* createPluginFilter() {
    try {
        // Cleared before the construction, so that a failure does not leave an earlier processor's
        // pointer to be taken as the new one.
        tMadeOnThisThread = nullptr;
        auto* filter = new JuceWrapFilter();
        tMadeOnThisThread = filter;
        return filter;
    } catch (const std::bad_alloc& e) {
        // std::bad_alloc derives from std::exception, so this handler must come first for the
        // out-of-memory case to get its own message.
        Tavik::alert((Tavik::getGeneralErrorMessage(true) + "createPluginFilter exception: " + e.what()).c_str());
    } catch (const std::exception& e) {
        Tavik::alert((Tavik::getGeneralErrorMessage(false) + "createPluginFilter exception: " + e.what()).c_str());
    } catch (...) {
        Tavik::alert((Tavik::getGeneralErrorMessage(false) + "createPluginFilterunknown exception").c_str());
    }
    return nullptr;
}

// Affects only processors constructed afterwards; passing null goes back to
// plugWrap_createInstance.
void JuceWrapFilter::setPlugFactoryForTesting(tPlugFactory iFactory) { gPlugFactory = iFactory; }

JuceWrapFilter::JuceWrapFilter()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      fLastPosition(defaultPosition()) {
    Tavik::cScopeTrace scope(true);
    scope("JuceWrapFilter::JuceWrapFilter()");
    // The local unique pointer owns the plug-in until the constructor can no longer fail, because
    // the destructor does not run for a processor whose constructor throws. The plug-in receives
    // this object as its host while it is still being built, before fProxy is set.
    std::unique_ptr<PlugWrap::iPlug> proxy(gPlugFactory != nullptr ? gPlugFactory(this) : plugWrap_createInstance(this));
    if (!proxy) MARZEL_THROW(std::runtime_error("no plug-in instance"));
    // Set before any parameter exists, since cJuceWrapParameter reads its values through the
    // processor and so through fProxy.
    fProxy = proxy.get();
    try {
        // A first figure for hosts that ask before preparing; a negative latency counts as none.
        setLatencySamples(std::max(0, fProxy->getLatencySamples(static_cast<float>(kDefaultSampleRate))));
        const int count = std::max(0, static_cast<int>(fProxy->getParamCount()));
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) {
            const char* name = fProxy->getParamName(i);
            // A null name becomes an empty one instead of being skipped, which would shift the
            // index of every parameter after it.
            names.emplace_back(name != nullptr ? name : "");
        }
        // Made from the complete list in one go, because an ID's number depends on the names
        // before it.
        const std::vector<std::string> ids = hostParameterIds(names);
        for (int i = 0; i < count; ++i)
            addParameter(new cJuceWrapParameter(*this, i, ids[static_cast<size_t>(i)], names[static_cast<size_t>(i)].c_str()));
        // A plug-in that is not wrapped in a reboot proxy, such as one from a test factory, fails
        // this cast and simply has no reboots to report.
        if (auto* rebooter = dynamic_cast<cPlugWrapRebootProxy*>(fProxy)) rebooter->setRebootObserver(this);
        // The interval is 1000 divided by the plug-in's idle rate, so a rate of 25 gives 40.
        // Registration is the last step that can throw, so the handler below has no idler to
        // remove.
        cIdleHandler::registerIdler(this, 1000.0 / static_cast<double>(fProxy->getIdleRate()));
    } catch (...) {
        fProxy = nullptr;  // the unique pointer deletes it
        throw;
    }
    // From here on the raw pointer in fProxy is the owner, and the destructor deletes it.
    proxy.release();
}

JuceWrapFilter::~JuceWrapFilter() {
    Tavik::cScopeTrace scope(true);
    scope("virtual JuceWrapFilter::~JuceWrapFilter()");
    // Comes first, so that no idle call can reach a plug-in that is being deleted.
    cIdleHandler::unregisterIdler(this);
    PlugWrap::iPlug* proxy = fProxy;
    // Cleared before the deletion: an edit the plug-in sends from its own destructor then finds no
    // plug-in and is dropped, instead of reading parameter values from a half-destroyed object.
    fProxy = nullptr;
    delete proxy;
}

//==== framework queries

const juce::String JuceWrapFilter::getName() const {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("virtual const juce::String JuceWrapFilter::getName() const");
    return fProxy != nullptr ? juce::String::fromUTF8(fProxy->getName().c_str()) : juce::String();
}

bool JuceWrapFilter::isBusesLayoutSupported(const BusesLayout& iLayout) const {
    // Exactly one bus each way; side chains and extra outputs are refused.
    if (iLayout.inputBuses.size() != 1 || iLayout.outputBuses.size() != 1) return false;
    const juce::AudioChannelSet in = iLayout.getMainInputChannelSet();
    const juce::AudioChannelSet out = iLayout.getMainOutputChannelSet();
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    // A mono input may feed a mono or a stereo output, while a stereo input needs a stereo output.
    // Stereo to mono and disabled buses are therefore refused, and blend can fill a second output
    // from a single input.
    if (in == mono) return out == mono || out == stereo;
    return in == stereo && out == stereo;
}

const juce::String JuceWrapFilter::getInputChannelName(int iChannel) const {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("virtual const juce::String JuceWrapFilter::getInputChannelName(int) const");
    return fProxy != nullptr ? juce::String::fromUTF8(fProxy->getInChannelName(iChannel).c_str()) : kUnnamed;
}

const juce::String JuceWrapFilter::getOutputChannelName(int iChannel) const {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("virtual const juce::String JuceWrapFilter::getOutputChannelName(int) const");
    return fProxy != nullptr ? juce::String::fromUTF8(fProxy->getOutChannelName(iChannel).c_str()) : kUnnamed;
}

// Decides for inputs and outputs alike whether a channel belongs to a pair. Beyond two channels
// the names decide: with "A", "A", "B" the first matches its successor, the second its
// predecessor, and the third stands alone.
bool JuceWrapFilter::stereoPair(bool iInput, int iIndex) const {
    if (fProxy == nullptr) return false;
    const int count = iInput ? fProxy->getInChannels() : fProxy->getOutChannels();
    // Exactly two channels form a pair whatever their names are.
    if (count == 2) return true;
    const auto name = [&](int iChannel) {
        return iInput ? fProxy->getInChannelName(iChannel) : fProxy->getOutChannelName(iChannel);
    };
    const std::string own = name(iIndex);
    if (iIndex > 0 && name(iIndex - 1) == own) return true;
    return iIndex + 1 < count && name(iIndex + 1) == own;
}

bool JuceWrapFilter::isInputChannelStereoPair(int iIndex) const {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("virtual bool JuceWrapFilter::isInputChannelStereoPair(int) const");
    return stereoPair(true, iIndex);
}

bool JuceWrapFilter::isOutputChannelStereoPair(int iIndex) const {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("virtual bool JuceWrapFilter::isOutputChannelStereoPair(int) const");
    return stereoPair(false, iIndex);
}

double JuceWrapFilter::getTailLengthSeconds() const { return kTailSeconds; }

bool JuceWrapFilter::acceptsMidi() const {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("virtual bool JuceWrapFilter::acceptsMidi() const");
    return true;
}

bool JuceWrapFilter::producesMidi() const {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("virtual bool JuceWrapFilter::producesMidi() const");
    return true;
}

// The caller owns the window returned. It holds a reference to the plug-in, so it has to be gone
// before this processor is.
juce::AudioProcessorEditor* JuceWrapFilter::createEditor() {
    Tavik::cScopeTrace scope(true);
    scope("virtual juce::AudioProcessorEditor *JuceWrapFilter::createEditor()");
    if (fProxy == nullptr || !fProxy->hasEditor()) return nullptr;
    return new JuceWrapEditorComponent(*this, *fProxy);
}

bool JuceWrapFilter::hasEditor() const {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("virtual bool JuceWrapFilter::hasEditor() const");
    return fProxy != nullptr && fProxy->hasEditor();
}

int JuceWrapFilter::getNumPrograms() { return 0; }
int JuceWrapFilter::getCurrentProgram() { return 0; }
void JuceWrapFilter::setCurrentProgram(int) {}
const juce::String JuceWrapFilter::getProgramName(int) { return {}; }
void JuceWrapFilter::changeProgramName(int, const juce::String&) {}

//==== parameters

int JuceWrapFilter::getNumParameters() {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("virtual int JuceWrapFilter::getNumParameters()");
    return fProxy != nullptr ? fProxy->getParamCount() : 0;
}

const juce::String JuceWrapFilter::getParameterName(int iIndex) {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("virtual const juce::String JuceWrapFilter::getParameterName(int)");
    return juce::String::fromUTF8(getParameterNameC(iIndex));
}

// Tells two cases apart: without a plug-in the answer is the fixed "unnamed", while a null from
// the plug-in turns into an empty text, so callers never receive a null pointer.
const char* JuceWrapFilter::getParameterNameC(int iIndex) {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("const char *JuceWrapFilter::getParameterNameC(int)");
    if (fProxy == nullptr) return kUnnamed;
    const char* name = fProxy->getParamName(iIndex);
    return name != nullptr ? name : "";
}

float JuceWrapFilter::getParameter(int iIndex) {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("virtual float JuceWrapFilter::getParameter(int)");
    return fProxy != nullptr ? fProxy->getParam(iIndex) : 0.0f;
}

juce::String JuceWrapFilter::getParameterTextByValue(int iIndex, float iValue) {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("juce::String JuceWrapFilter::getParameterTextByValue(int, float)");
    return fProxy != nullptr ? juce::String::fromUTF8(fProxy->getParamAsText(iIndex, iValue).c_str()) : juce::String();
}

// Returns false, with oValue untouched, when there is no plug-in. The text is handed on as UTF-8,
// and the range of the value is left to the caller, which clamps it.
bool JuceWrapFilter::getParameterValueForText(int iIndex, const juce::String& iText, float& oValue) {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("bool JuceWrapFilter::getParameterValueForText(int, const juce::String &, float &)");
    return fProxy != nullptr && fProxy->getParamFromText(iIndex, iText.toStdString(), oValue);
}

const juce::String JuceWrapFilter::getParameterText(int iIndex) {
    if (fProxy == nullptr) return {};
    return getParameterTextByValue(iIndex, getParameter(iIndex));
}

int JuceWrapFilter::getParameterNumSteps(int iIndex) {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("virtual int JuceWrapFilter::getParameterNumSteps(int)");
    return fProxy != nullptr ? fProxy->getParamSteps(iIndex) : juce::AudioProcessor::getDefaultNumParameterSteps();
}

float JuceWrapFilter::getParameterDefaultValue(int iIndex) {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("virtual float JuceWrapFilter::getParameterDefaultValue(int)");
    return fProxy != nullptr ? fProxy->getParamDefault(iIndex) : 0.0f;
}

// The way down from host to plug-in. Nothing is reported back, since the caller already knows the
// value; changes that start in the plug-in take setEditParam.
void JuceWrapFilter::setParameter(int iIndex, float iValue) {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("virtual void JuceWrapFilter::setParameter(int, float)");
    if (fProxy != nullptr) fProxy->setParam(iIndex, iValue);
}

//==== PlugWrap::iHost

namespace {
// The index comes from the plug-in, so a value outside the list gives null and the edit is
// dropped.
juce::AudioProcessorParameter* parameterAt(const juce::Array<juce::AudioProcessorParameter*>& iList, int32_t iIndex) {
    return iIndex >= 0 && iIndex < iList.size() ? iList[iIndex] : nullptr;
}
} // namespace

// Opens a gesture the host can treat as one edit: begin, any number of setEditParam calls, then
// endEditParam for the same index. The result is true even when no parameter has this index.
bool JuceWrapFilter::beginEditParam(int32_t iIndex) {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("virtual bool JuceWrapFilter::beginEditParam(int32_t)");
    if (fProxy != nullptr)
        if (auto* parameter = parameterAt(getParameters(), iIndex)) parameter->beginChangeGesture();
    return true;
}

// The value makes a round trip: setValueNotifyingHost calls setValue, which lands in the plug-in's
// setParam before this returns, and then informs the listeners. A plug-in calling this must be
// ready for that nested call.
void JuceWrapFilter::setEditParam(int32_t iIndex, float iValue) {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("virtual void JuceWrapFilter::setEditParam(int32_t, float)");
    if (fProxy != nullptr)
        if (auto* parameter = parameterAt(getParameters(), iIndex)) parameter->setValueNotifyingHost(iValue);
}

void JuceWrapFilter::endEditParam(int32_t iIndex) {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("virtual void JuceWrapFilter::endEditParam(int32_t)");
    if (fProxy != nullptr)
        if (auto* parameter = parameterAt(getParameters(), iIndex)) parameter->endChangeGesture();
}

std::string JuceWrapFilter::getWrapperType() {
    switch (wrapperType) {
        case wrapperType_Undefined: return "Undefined";
        case wrapperType_VST: return "VST";
        case wrapperType_VST3: return "VST3";
        case wrapperType_AudioUnit: return "AU";
        case wrapperType_AAX: return "AAX";
        case wrapperType_Standalone: return "Standalone";
        case wrapperType_LV2: return "LV2";
        default: return "Error no getWrapperType!";
    }
}

// A host that JUCE recognises but this list lacks is reported as "Unknown", like one it does not
// recognise.
std::string JuceWrapFilter::describeHostType(juce::PluginHostType::HostType iType) {
    using H = juce::PluginHostType;
    switch (iType) {
        case H::AbletonLive6: return "Ableton Live 6";
        case H::AbletonLive7: return "Ableton Live 7";
        case H::AbletonLive8: return "Ableton Live 8";
        case H::AbletonLiveGeneric: return "Ableton Live";
        case H::AdobePremierePro: return "Adobe Premiere";
        case H::AppleLogic: return "Apple Logic";
        case H::CakewalkSonar8: return "Cakewalk Sonar 8";
        case H::CakewalkSonarGeneric: return "Cakewalk Sonar";
        case H::AvidProTools: return "ProTools";
        case H::Reaper: return "Reaper";
        case H::Tracktion3: return "Tracktion 3";
        case H::TracktionGeneric: return "Tracktion";
        case H::SteinbergCubase4: return "Steinberg Cubase 4";
        case H::SteinbergCubase5: return "Steinberg Cubase 5";
        case H::SteinbergCubase5Bridged: return "Steinberg Cubase 5 Bridged";
        case H::SteinbergCubase6: return "Steinberg Cubase 6";
        case H::SteinbergCubase7: return "Steinberg Cubase 7";
        case H::SteinbergCubaseGeneric: return "Steinberg Cubase";
        case H::SteinbergNuendo3: return "Steinberg Nuendo 3";
        case H::SteinbergNuendo4: return "Steinberg Nuendo 4";
        case H::SteinbergNuendo5: return "Steinberg Nuendo 5";
        case H::SteinbergNuendoGeneric: return "Steinberg Nuendo";
        case H::SteinbergWavelab5: return "Steinberg Wavelab 5";
        case H::SteinbergWavelab6: return "Steinberg Wavelab 6";
        case H::SteinbergWavelab7: return "Steinberg Wavelab 7";
        case H::SteinbergWavelab8: return "Steinberg Wavelab 8";
        case H::SteinbergWavelabGeneric: return "Steinberg Wavelab";
        case H::MuseReceptorGeneric: return "Muse Receptor";
        case H::MagixSamplitude: return "Magix Samplitude";
        case H::FruityLoops: return "FruityLoops";
        case H::WaveBurner: return "WaveBurner";
        case H::DigitalPerformer: return "DigitalPerformer";
        case H::StudioOne: return "Studio One";
        case H::MergingPyramix: return "Pyramix";
        case H::VBVSTScanner: return "VBVSTScanner";
        default: return "Unknown";
    }
}

// A default-constructed PluginHostType works out the host from the running process.
std::string JuceWrapFilter::getDescription() { return describeHostType(juce::PluginHostType().type); }

std::string JuceWrapFilter::getCommandLine() {
    // A plug-in loaded into a host has no JUCE application object, so there is no command line of
    // its own to report.
    if (juce::JUCEApplicationBase::getInstance() == nullptr) return {};
    return juce::JUCEApplicationBase::getCommandLineParameters().toStdString();
}

// A request that gets as far as this host has no effect.
void JuceWrapFilter::reboot(PlugWrap::eRebootStyle) {}

// This is the end of the chain of hosts, so it answers with itself.
PlugWrap::iHost* JuceWrapFilter::getInnerHost() { return this; }

// Called by the idle handler at the interval set in the constructor. Reboots happen inside this
// call, and with them rebootStarts and rebootEnded.
void JuceWrapFilter::idle() {
    if (fProxy != nullptr) fProxy->idle();
}

// A reboot runs inside the plug-in's idle, also one the plug-in asks for during that idle;
// its new instance may hold other values.
void JuceWrapFilter::rebootStarts() { fValuesBeforeReboot = hostParameterValues(); }

// Compares with the values rebootStarts stored, so the two have to come as a pair.
void JuceWrapFilter::rebootEnded() { reportChangedParameters(fValuesBeforeReboot); }

// Goes through the parameter objects and thus reads whichever plug-in instance is current, in
// parameter order.
std::vector<float> JuceWrapFilter::hostParameterValues() {
    const auto& parameters = getParameters();
    std::vector<float> values(static_cast<size_t>(parameters.size()));
    for (int i = 0; i < parameters.size(); ++i) values[static_cast<size_t>(i)] = parameters[i]->getValue();
    return values;
}

void JuceWrapFilter::reportChangedParameters(const std::vector<float>& iBefore) {
    const auto& parameters = getParameters();
    // Limited to the shorter list, so a snapshot of another length cannot be read past its end.
    const int count = std::min(parameters.size(), static_cast<int>(iBefore.size()));
    for (int i = 0; i < count; ++i) {
        const float value = parameters[i]->getValue();
        // This tells listeners without calling setValue, so the plug-in is not handed back a value
        // it already holds. The comparison is exact: even the smallest difference is reported.
        if (value != iBefore[static_cast<size_t>(i)]) parameters[i]->sendValueChangedMessageToListeners(value);
    }
}

// Unlike reportChangedParameters, this sends every value whether or not it has changed.
void JuceWrapFilter::announceParameters() {
    for (auto* parameter : getParameters()) parameter->sendValueChangedMessageToListeners(parameter->getValue());
}

//==== audio

void JuceWrapFilter::prepareToPlay(double iSampleRate, int iBlockSize) {
    Tavik::cScopeTrace scope(true);
    scope("virtual void JuceWrapFilter::prepareToPlay(double, int)");
    if (fProxy == nullptr) return;
    // Kept for readHostPosition, which needs it to predict where the next block starts.
    fSampleRate = iSampleRate;
    const int inputs = getTotalNumInputChannels();
    fProxy->prepare(inputs, getTotalNumOutputChannels(), static_cast<float>(iSampleRate), iBlockSize);
    // Asked again because the latency in samples may depend on the rate. The same figure goes to
    // the host, the delay lines and the hold after a restart; if they differed, the dry would not
    // line up with the plug-in's output.
    const int latency = std::max(0, static_cast<int>(fProxy->getLatencySamples(static_cast<float>(iSampleRate))));
    setLatencySamples(latency);
    // At least two lines exist, even for a mono input.
    fBypassLines.resize(static_cast<size_t>(std::max(2, inputs)));
    for (auto& line : fBypassLines) {
        // The dry is delayed by exactly the latency reported, so switching the bypass does not
        // shift the sound in time.
        line.Prepare(latency);
        line.SetLength(latency);
    }
    // Room for the dry of a whole block as announced, so that a bypassed block runs the
    // plug-in in one call, and for a latency's hold and a fade in any block.
    const int dryFrames = std::max(latency + kFadeSteps, iBlockSize);
    // One buffer for each line, allocated here so that processing need not allocate. An empty fDry
    // is how the processing code recognises that no prepare has happened yet.
    fDry.assign(fBypassLines.size(), std::vector<float>(static_cast<size_t>(dryFrames)));
    fLatency = latency;
    // A prepare restarts the plug-in itself. Met by a reset (a VST3 host stops processing before
    // it deactivates and activates the component), the restart fades in as the reset's would:
    // a tone that goes on through it then starts softly in filters that heard nothing before.
    fRestart = fResetPending.exchange(false) ? eRestart::kReset : eRestart::kPrepare;
    // A MIDI status byte remembered from before the restart must not be applied to the first data
    // bytes after it.
    fRunningStatus = 0;
    // JUCE's LV2 client tells its host a parameter's value only when that value changes, and
    // does not answer a host that asks: without this its host shows 0 for every parameter until
    // it is moved. It passes on what the listeners hear at its next run, as plain values. A VST3
    // host reads the values itself, and to its client a listener's call would be an edit.
    if (!fAnnounced && wrapperType == wrapperType_LV2) {
        // Set once and not cleared here, so later prepares do not repeat the announcement.
        fAnnounced = true;
        announceParameters();
    }
}

// Leaves only a mark, so it does not touch lines or plug-in while a block may be running. The next
// block picks it up in takeRestart, unless a prepare takes it first; several resets before that
// count as one.
void JuceWrapFilter::reset() { fResetPending = true; }

void JuceWrapFilter::releaseResources() {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("virtual void JuceWrapFilter::releaseResources()");
    // Only the transport is stopped; the delay lines and dry buffers keep their size.
    if (fProxy != nullptr) fProxy->stopTransport();
}

// Tells the plug-in about the transport when something has changed, and whether the position
// jumped. It works by prediction: after each playing block fLastPosition is moved on to where the
// next should begin, and the host's next report is compared with that.
void JuceWrapFilter::readHostPosition(int iFrames) noexcept {
    juce::AudioPlayHead* playHead = getPlayHead();
    juce::Optional<juce::AudioPlayHead::PositionInfo> info;
    if (playHead != nullptr) info = playHead->getPosition();
    if (!info) {
        // Without a position the stored one falls back to the default, and the plug-in is not
        // told.
        fLastPosition = defaultPosition();
        return;
    }
    juce::AudioPlayHead::CurrentPositionInfo position = toRecord(*info);
    fLastPosition.timeInSeconds = position.timeInSeconds;  // these two alone are no change
    fLastPosition.ppqPositionOfLastBarStart = position.ppqPositionOfLastBarStart;
    // An unchanged position, as with a transport standing still, is not passed on.
    if (position == fLastPosition) return;
    const double moved = std::abs(position.ppqPosition - fLastPosition.ppqPosition);
    // Starting to play is a jump in itself; while playing, a deviation above the tolerance is one;
    // while stopped, any movement is. With 4.02 predicted, a report of 4.02 is no jump, but 4.5 is
    // off by 0.48 and counts.
    const bool jump = position.isPlaying ? (!fLastPosition.isPlaying || moved > kJumpTolerance) : moved != 0.0;
    fProxy->updateTransport(static_cast<float>(position.bpm), position.timeSigNumerator, position.timeSigDenominator,
                            position.isPlaying, position.ppqPosition, jump);
    fLastPosition = position;
    // Predicts the next block's start: 441 frames at 120 beats per minute and 44100 Hz are 120 /
    // 60 * 441 / 44100 = 0.02 quarter notes, so 4.0 becomes 4.02. The check on the rate avoids a
    // division by zero before a prepare.
    if (position.isPlaying && fSampleRate > 0.0)
        fLastPosition.ppqPosition += position.bpm / 60.0 * static_cast<double>(iFrames) / fSampleRate;
}

void JuceWrapFilter::reportDroppedMidi(int32_t iDropped) noexcept {
    char text[128];  // on the stack: the audio thread allocates nothing
    std::snprintf(text, sizeof text, "JuceWrapFilter: %d MIDI events beyond %d in one block were dropped",
                  static_cast<int>(iDropped), static_cast<int>(kMaxHostMidiEvents));
    Tavik::reportFromAudioThread(text, false);
}

// Moves the fade on by one frame and returns true while the hold lasts, during which the weights
// stand still. The weights change before they are used: if kFadeSteps were 4, going into bypass
// from wet 4 and dry 0 would give 3/1, 2/2, 1/3 and 0/4 over four frames.
bool JuceWrapFilter::stepEdge(sEdge& ioEdge, bool iBypassed) noexcept {
    if (ioEdge.fHold > 0) {
        --ioEdge.fHold;
        return true;
    }
    // Each weight moves on its own and stops at its limit, so a fade reversed halfway turns back
    // from where it is, and one starting from 0/0 raises just one side.
    if (iBypassed) {
        ioEdge.fWet = std::max(ioEdge.fWet - 1, 0);
        ioEdge.fDry = std::min(ioEdge.fDry + 1, kFadeSteps);
    } else {
        ioEdge.fWet = std::min(ioEdge.fWet + 1, kFadeSteps);
        ioEdge.fDry = std::max(ioEdge.fDry - 1, 0);
    }
    return false;
}

// Counts the stepEdge calls until both weights reach their ends, and must be kept in step with
// that method. The slower side decides: a hold of 10, wet 0 and dry 0 take 10 + kFadeSteps frames
// in either direction.
int JuceWrapFilter::framesToSettle(const sEdge& iEdge, bool iBypassed) noexcept {
    const int fade = iBypassed ? std::max(iEdge.fWet, kFadeSteps - iEdge.fDry)
                               : std::max(kFadeSteps - iEdge.fWet, iEdge.fDry);
    return iEdge.fHold + fade;
}

void JuceWrapFilter::takeRestart(bool iBypassed) noexcept {
    // Read and cleared in one operation, so a reset arriving just now is either handled here or
    // kept for the next block.
    if (fResetPending.exchange(false)) {
        // Removes the sound from before the reset, which would otherwise come out of the lines for
        // the length of the latency.
        for (auto& line : fBypassLines) line.Reset();
        // A prepare since restarted the plug-in itself; the reset's fade holds all the same.
        if (fRestart == eRestart::kNone && fProxy != nullptr) fProxy->restart();
        fRestart = eRestart::kReset;
    }
    // With no restart pending fEdge keeps its place, so a fade can run on across block boundaries.
    if (fRestart == eRestart::kNone) return;
    if (iBypassed) {
        fEdge = sEdge{fLatency, 0, kFadeSteps};  // the restarted lines play silence for the hold
    } else {
        // After a prepare the plug-in starts afresh: nothing of its own to fade in from.
        fEdge = sEdge{fLatency, fRestart == eRestart::kPrepare ? kFadeSteps : 0, 0};
    }
    fRestart = eRestart::kNone;
}

namespace {

// A frame of output from the plug-in's output and the dry at their weights of iSteps; whole
// weights give either exactly, and a fade between the two is a straight line from one to the
// other.
template <int iSteps>
float mixFrame(float iWet, float iDry, int iWetSteps, int iDrySteps) noexcept {
    constexpr float kStep = 1.0f / static_cast<float>(iSteps);
    // A signal with weight zero is left out, not multiplied by zero: an infinity or NaN in it
    // would otherwise spoil the output.
    if (iDrySteps == 0) {
        if (iWetSteps == iSteps) return iWet;
        return static_cast<float>(iWetSteps) * kStep * iWet;
    }
    if (iWetSteps == 0) return iDrySteps == iSteps ? iDry : static_cast<float>(iDrySteps) * kStep * iDry;
    const float wet = static_cast<float>(iWetSteps) * kStep;
    // Weights that add up to the whole give a straight crossfade, written so that two equal
    // signals come out unchanged. With 4 steps, wet 1 of value 1.0 and dry 3 of value 0.5 give 0.5
    // + 0.25 * 0.5 = 0.625.
    if (iWetSteps + iDrySteps == iSteps) return iDry + wet * (iWet - iDry);
    // Reached when both weights are above zero but do not add up to the whole, as when the bypass
    // is switched during a fade-in from silence.
    return wet * iWet + static_cast<float>(iDrySteps) * kStep * iDry;
}

} // namespace

// Runs every input frame through its line and keeps the first iKeep delayed frames in fDry. The
// lines advance even when nothing is kept, so that the dry is already there when a bypass begins.
// Must run before the plug-in, which overwrites the same channels.
void JuceWrapFilter::stepBypassLines(const float* const* iChannels, int iInputs, int iFrames, int iKeep) noexcept {
    const int lines = std::min(iInputs, static_cast<int>(fBypassLines.size()));
    for (int j = 0; j < lines; ++j) {
        const float* in = iChannels[j];
        auto& line = fBypassLines[static_cast<size_t>(j)];
        // Null only before a prepare; render then asks for no frames to be kept, so the pointer is
        // not used.
        float* dry = fDry.empty() ? nullptr : fDry[static_cast<size_t>(j)].data();
        for (int i = 0; i < iFrames; ++i) {
            const float delayed = line.step(in[i]);
            if (i < iKeep) dry[i] = delayed;
        }
    }
}

void JuceWrapFilter::blend(float* const* ioChannels, int iOutputs, int iInputs, int iFrames, bool iBypassed) noexcept {
    // From `moving` on the output is the plug-in's alone, or (bypassed) the dry alone.
    const int moving = std::min(iFrames, framesToSettle(fEdge, iBypassed));
    std::array<const float*, kMaxChannels> dry{};
    const int outputs = std::min(iOutputs, static_cast<int>(kMaxChannels));
    for (int c = 0; c < outputs; ++c) {
        // Outputs beyond the inputs share a dry: with one input and two outputs both take buffer
        // 0. With no inputs the index falls outside the list, which leaves a null pointer and thus
        // silence.
        const size_t s = iInputs > 0 ? static_cast<size_t>(c % iInputs) : fDry.size();
        dry[static_cast<size_t>(c)] = s < fDry.size() ? fDry[s].data() : nullptr;
    }
    for (int i = 0; i < moving; ++i) {
        // Stepped once per frame and not per channel, so all outputs fade with the same weights.
        const bool held = stepEdge(fEdge, iBypassed);
        // The plug-in's output is silenced during a hold, but its stored weight remains, and after
        // a prepare it returns at full level at once.
        const int wet = held ? 0 : fEdge.fWet;
        for (int c = 0; c < outputs; ++c) {
            const float* d = dry[static_cast<size_t>(c)];
            float& out = ioChannels[c][i];
            out = mixFrame<kFadeSteps>(out, d != nullptr ? d[i] : 0.0f, wet, fEdge.fDry);
        }
    }
    // When not bypassed, the remaining frames already hold the plug-in's output and need no work.
    if (!iBypassed || moving == iFrames) return;
    for (int c = 0; c < outputs; ++c) {
        const float* d = dry[static_cast<size_t>(c)];
        float* out = ioChannels[c];
        if (d != nullptr) {
            std::copy(d + moving, d + iFrames, out + moving);
        } else {
            std::fill(out + moving, out + iFrames, 0.0f);
        }
    }
}

// The common path of normal and bypassed blocks; fEdge must be settled before the call. The
// plug-in runs in both cases, so its state is current when a bypass ends.
void JuceWrapFilter::render(juce::AudioBuffer<float>& ioBuffer, juce::MidiBuffer& ioMidi, bool iBypassed) noexcept {
    cScopedFlushDenormals flushDenormals;
    const int frames = ioBuffer.getNumSamples();
    const int bufferChannels = ioBuffer.getNumChannels();
    const int outputChannels = getTotalNumOutputChannels();
    jassert(bufferChannels >= outputChannels);
    // The assertion above stops debug builds only; this keeps other builds inside the buffer.
    const int outputs = std::min(outputChannels, bufferChannels);
    // A buffer with fewer channels than the layout's inputs is read only as far as it goes.
    const int inputs = std::min(getTotalNumInputChannels(), bufferChannels);

    // Before the plug-in runs, so that it processes this block with the block's own transport.
    readHostPosition(frames);
    // The events go into a fixed array, and what does not fit is counted as dropped. The running
    // status carries over from block to block.
    const cHostMidiConversion midi = JuceWrapMidi_convert(ioMidi, frames, fRunningStatus, fEvents.data(),
                                                          static_cast<int32_t>(fEvents.size()));
    if (midi.fDropped > 0) reportDroppedMidi(midi.fDropped);

    // Frames whose output takes the dry: all of them while bypassed, else those until the
    // fade's last frame lands on the plug-in's output.
    const int capacity = fDry.empty() ? 0 : static_cast<int>(fDry.front().size());
    // Before a prepare there is no room for a dry, so nothing is mixed and the loop below takes
    // the whole block in one part.
    const int mixed = capacity == 0 ? 0 : iBypassed ? frames : std::min(frames, framesToSettle(fEdge, false));
    float* const* channels = ioBuffer.getArrayOfWritePointers();
    const int pointers = std::max(inputs, outputs);
    int32_t event = 0;  // the events are in order of their offsets
    int from = 0;
    // The body runs at least once, so the plug-in is called even for a block of zero frames.
    do {
        // One call of the plug-in for the whole block, unless the dry it must keep is more than
        // the prepare made room for (a block longer than the host announced): then in pieces.
        const int part = mixed - from <= capacity ? frames - from : capacity;
        // The frames of this part that need the dry, at most the capacity. With a capacity of
        // 1000, a bypassed block of 2500 runs as 1000, 1000 and 500. When not bypassed, with 1200
        // frames to mix, it runs as 1000 and 1500, and the second part keeps just 200.
        const int keep = std::clamp(mixed - from, 0, part);
        float* const* at = channels;
        if (from > 0) {
            if (pointers > static_cast<int>(kMaxChannels)) {  // no layout has that many
                ioBuffer.clear(from, frames - from);
                break;
            }
            // Later parts need pointers moved on to their first frame; they go into a member
            // array, so nothing is allocated. The first part uses the buffer's own pointers.
            for (int c = 0; c < pointers; ++c) fPartChannels[static_cast<size_t>(c)] = channels[c] + from;
            at = fPartChannels.data();
        }
        int32_t count = 0;
        while (event + count < midi.fCount && fEvents[static_cast<size_t>(event + count)].fSampleOffset < from + part) {
            // The plug-in counts offsets from the start of its call: an event at 1100 in the part
            // that begins at 1000 becomes 100. Events of later parts keep their offset in the
            // block until their turn comes.
            fEvents[static_cast<size_t>(event + count)].fSampleOffset -= from;
            ++count;
        }
        stepBypassLines(at, inputs, part, keep);
        try {
            // Works in place: inputs are read from and outputs written to the same channels.
            fProxy->process(part, const_cast<float**>(at), inputs, outputs, count, fEvents.data() + event);
        } catch (...) {
            ioBuffer.clear(from, part);  // the plug-in reports its own failures; a block that escapes is silence
        }
        // Also runs after a failed call, so a bypassed block still delivers its dry over the
        // silence.
        if (keep > 0) blend(at, outputs, inputs, keep, iBypassed);
        event += count;
        from += part;
    } while (from < frames);
    // Channels beyond the outputs may still hold input and would otherwise be passed on to the
    // host.
    for (int c = outputChannels; c < bufferChannels; ++c) ioBuffer.clear(c, 0, frames);
}

// Plays the delayed input without the plug-in and without fades, working in place one element at a
// time.
void JuceWrapFilter::playBypassLines(juce::AudioBuffer<float>& ioBuffer) noexcept {
    const int frames = ioBuffer.getNumSamples();
    const int channels = ioBuffer.getNumChannels();
    // Before a prepare there are no lines, which leaves no inputs and makes the block silent.
    const int inputs = std::min(getTotalNumInputChannels(), static_cast<int>(fBypassLines.size()));
    const int outputs = getTotalNumOutputChannels();
    float* const* data = ioBuffer.getArrayOfWritePointers();
    for (int c = 0; c < channels; ++c)
        if (inputs <= 0 || c >= outputs) ioBuffer.clear(c, 0, frames);
    // Also keeps the remainder by iInputs below from dividing by zero.
    if (inputs <= 0) return;
    for (int i = 0; i < frames; ++i) {
        // Channels that share a line read its delayed element before the line's own channel
        // replaces it with the input.
        for (int c = std::min(channels, outputs) - 1; c >= 0; --c) {
            const int s = c % inputs;
            auto& line = fBypassLines[static_cast<size_t>(s)];
            // Saved first, because the output is written over the same sample.
            const float input = data[c][i];
            float* delayed = line.current();
            data[c][i] = delayed != nullptr ? *delayed : 0.0f;
            // Only the line's own channel stores the input and moves the line on. With one input
            // and two outputs, channel 1 reads the element, then channel 0 reads it, replaces it
            // and advances, so the line moves once per frame.
            if (c == s && delayed != nullptr) {
                *delayed = input;
                line.advance();
            }
        }
    }
}

void JuceWrapFilter::processBlock(juce::AudioBuffer<float>& ioBuffer, juce::MidiBuffer& ioMidi) {
    if (fProxy == nullptr) return;
    takeRestart(false);
    render(ioBuffer, ioMidi, false);
}

void JuceWrapFilter::processBlockBypassed(juce::AudioBuffer<float>& ioBuffer, juce::MidiBuffer& ioMidi) {
    // Comes first on either path, so that a pending reset clears the lines before they are played.
    takeRestart(true);
    if (fDry.empty() || fProxy == nullptr) {
        // Nothing to fade before a prepare, or without a plug-in: the lines as they are.
        fEdge = sEdge{0, 0, kFadeSteps};
        playBypassLines(ioBuffer);
        return;
    }
    // A hold plays the restarted lines, silence until it ends, whichever way the output goes.
    if (fEdge.fHold > 0) fEdge = sEdge{fEdge.fHold, 0, kFadeSteps};
    render(ioBuffer, ioMidi, true);
}

//==== saved state

void JuceWrapFilter::getStateInformation(juce::MemoryBlock& oBlock) {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("virtual void JuceWrapFilter::getStateInformation(juce::MemoryBlock &)");
    if (fProxy == nullptr) return;
    PlugWrap::tStateMap state;
    fProxy->getState(state);
    const std::vector<uint8_t> blob = StateBlob_encode(state);
    // Appends to the host's block, which stays as it was when there is no plug-in.
    oBlock.append(blob.data(), blob.size());
}

void JuceWrapFilter::setStateInformation(const void* iData, int iSize) {
    Tavik::cScopeTrace scope(gLogUtilsTraceVerbose);
    scope("virtual void JuceWrapFilter::setStateInformation(const void *, int)");
    if (fProxy == nullptr) return;
    PlugWrap::tStateMap state;
    // Data that cannot be parsed leaves the plug-in's current state untouched.
    if (!StateBlob_parse(iData, iSize, state)) return;
    // Has to be read before the new state goes in; otherwise there would be no difference left to
    // report to the host's listeners.
    const std::vector<float> before = hostParameterValues();
    fProxy->setState(state);
    reportChangedParameters(before);
}

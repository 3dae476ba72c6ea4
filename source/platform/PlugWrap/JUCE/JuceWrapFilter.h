// The plug-in's audio processor in JUCE: owns the plug-in (the object plugWrap_createInstance
// returns) and translates between the framework and PlugWrap::iPlug: parameters and their
// texts, channel names, the host's play head, the host's MIDI, the audio block, latency,
// bypass and the saved state as a "MRZL" blob. Towards the plug-in it is the PlugWrap::iHost
// (edit gestures, wrapper type, host name) and the observer of its reboots; it is an iIdler of
// the process-wide idle handler.
// Threads: construction, destruction, createEditor and idle on the message thread;
// processBlock and processBlockBypassed on the host's audio thread (no allocation, no lock);
// the other entry points on whatever thread the framework calls them. No lock of its own.
// A restored state, and a reboot that changes values, reach the hosts through the parameters'
// listeners: some clients (LV2) report a parameter to their host only through those, and an
// LV2 host hears every value once, at the first prepare.
// The host's bypass switches between the plug-in's output and the bypass lines' dry input,
// delayed by the latency, and each edge fades from one to the other over kFadeFrames. The
// plug-in is called for every frame, bypassed or not (the same host position, the host's MIDI,
// denormals flushed): only the output chooses. So at a release it holds what it would hold had
// it never been bypassed, its filters' memory included, and both edges fade between two
// signals that are both current. An edge that comes while the other one still fades turns
// that fade back from where it is.
// A reset and a prepare restart the plug-in: everything in it that holds audio (the engine's
// batches, every block's lines, filters, envelopes and tails) forgets it before the next
// block is heard, a reset's on the audio thread at the start of that block. So from the end
// of the latency on the output is what a plug-in that heard only silence plays. The first
// latency's worth is silence; after a reset (also one that meets a prepare, before it or
// after it) the plug-in then fades in from silence; a prepare alone plays at once. Bypassed
// from a reset or a prepare, the output is the bypass lines' at once (silence while they
// refill). An LV2 host's activation after a deactivation reaches the processor as a reset
// (PlugWrap/LV2/JuceWrapLv2.cpp), since the LV2 client passes neither on.
#pragma once

#include "FixedDelayLineBase.h"
#include "JuceIdleHandler.h"
#include "JuceWrapMidi.h"
#include "PlugWrap.h"
#include "PlugWrapRebootProxy.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The framework's entry point: a new JuceWrapFilter, or null after an alert when its
// construction threw.
juce::AudioProcessor* createPluginFilter();
// The processor that createPluginFilter last returned on the calling thread, once; null when
// it made none since the last call.
juce::AudioProcessor* takeProcessorMadeOnThisThread();

// The hosts' IDs of the parameters named iNames, in the same order: the name itself where it
// is a valid LV2 symbol (letters, digits and '_', not starting with a digit); otherwise every
// other byte becomes '_', a leading digit gets a '_' in front and an empty name is "param". A
// repeat is numbered "_2", "_3" ... in order. The same names give the same IDs in every
// instance and version, so hosts find their automation and LV2 controls again.
std::vector<std::string> hostParameterIds(const std::vector<std::string>& iNames);

class JuceWrapFilter final : public juce::AudioProcessor,
                             public juce::ChangeBroadcaster,
                             public PlugWrap::iHost,
                             public iIdler,
                             public iRebootObserver {
public:
    // Constructs and boots the plug-in through plugWrap_createInstance (or the test factory).
    JuceWrapFilter();
    ~JuceWrapFilter() override;
    JuceWrapFilter(const JuceWrapFilter&) = delete;
    JuceWrapFilter& operator=(const JuceWrapFilter&) = delete;

    //==== juce::AudioProcessor
    const juce::String getName() const override;
    void prepareToPlay(double iSampleRate, int iBlockSize) override;
    void releaseResources() override;
    // any thread: lock-free. The next block restarts the plug-in (on the audio thread, before
    // it is heard): nothing held from before it plays.
    void reset() override;
    // audio thread: no allocation, no blocking lock, no I/O. Blocks of any size, also 0.
    void processBlock(juce::AudioBuffer<float>& ioBuffer, juce::MidiBuffer& ioMidi) override;
    // audio thread: the dry input delayed by the reported latency; the plug-in runs all the
    // same, unheard once its output has faded out.
    void processBlockBypassed(juce::AudioBuffer<float>& ioBuffer, juce::MidiBuffer& ioMidi) override;
    bool isBusesLayoutSupported(const BusesLayout& iLayout) const override;
    const juce::String getInputChannelName(int iChannel) const override;
    const juce::String getOutputChannelName(int iChannel) const override;
    bool isInputChannelStereoPair(int iIndex) const override;
    bool isOutputChannelStereoPair(int iIndex) const override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram(int iIndex) override;
    const juce::String getProgramName(int iIndex) override;
    void changeProgramName(int iIndex, const juce::String& iName) override;
    void getStateInformation(juce::MemoryBlock& oBlock) override;
    void setStateInformation(const void* iData, int iSize) override;

    //==== parameters by index (the parameter objects forward here)
    int getNumParameters() override;
    const juce::String getParameterName(int iIndex) override;
    // The name as a zero-terminated text; copy it at once.
    const char* getParameterNameC(int iIndex);
    float getParameter(int iIndex) override;
    juce::String getParameterTextByValue(int iIndex, float iValue);
    // The value a typed text stands for in the parameter's unit (not clamped); false when the
    // plug-in cannot read the text.
    bool getParameterValueForText(int iIndex, const juce::String& iText, float& oValue);
    const juce::String getParameterText(int iIndex) override;
    int getParameterNumSteps(int iIndex) override;
    float getParameterDefaultValue(int iIndex) override;
    void setParameter(int iIndex, float iValue) override;

    //==== PlugWrap::iHost
    bool beginEditParam(int32_t iIndex) override;
    void setEditParam(int32_t iIndex, float iValue) override;
    void endEditParam(int32_t iIndex) override;
    std::string getWrapperType() override;
    std::string getDescription() override;
    std::string getCommandLine() override;
    void reboot(PlugWrap::eRebootStyle iStyle) override;
    PlugWrap::iHost* getInnerHost() override;

    //==== iIdler
    void idle() override;

    //==== iRebootObserver: the values a reboot changed reach the parameters' listeners
    void rebootStarts() override;
    void rebootEnded() override;

    // The plug-in behind this processor (null only while it is destroyed).
    PlugWrap::iPlug* getPlug() const { return fProxy; }

    // Test seam: the function that creates the plug-in (null: plugWrap_createInstance).
    using tPlugFactory = PlugWrap::iPlug* (*)(PlugWrap::iHost*);
    static void setPlugFactoryForTesting(tPlugFactory iFactory);

    // The name the host detection gives for a host type ("Unknown" for the rest).
    static std::string describeHostType(juce::PluginHostType::HostType iType);

private:
    void readHostPosition(int iFrames) noexcept;
    bool stereoPair(bool iInput, int iIndex) const;
    void reportDroppedMidi(int32_t iDropped) noexcept;
    // The value of every host parameter, in host order.
    std::vector<float> hostParameterValues();
    // Tells the parameters' listeners (the framework's clients among them) of every host
    // parameter whose value now differs from iBefore. Only the listeners hear it: the value is
    // the plug-in's already, so nothing goes back into the plug-in as a host or user edit.
    void reportChangedParameters(const std::vector<float>& iBefore);
    // Tells the parameters' listeners every host parameter's value, as reportChangedParameters
    // tells the changed ones.
    void announceParameters();
    // What the output is made of: the plug-in's output and the bypass lines' dry input, each at
    // a weight of 0 to kFadeSteps steps that moves one step a frame towards the mode's own:
    // the plug-in's alone while processing, the dry alone while bypassed. A hold, after a
    // restart, leaves the plug-in out and plays the dry at its weight: the restarted lines'
    // silence.
    static constexpr int kFadeFrames = 256;
    static constexpr size_t kMaxChannels = 8;  // more than any layout the processor takes
    static constexpr int kFadeSteps = kFadeFrames + 1;
    struct sEdge {
        int fHold = 0;          // frames still held
        int fWet = kFadeSteps;  // the plug-in's weight
        int fDry = 0;           // the bypass lines' weight
    };
    enum class eRestart { kNone, kReset, kPrepare };
    // audio thread: one frame's move of ioEdge towards iBypassed's weights; true for a held frame.
    static bool stepEdge(sEdge& ioEdge, bool iBypassed) noexcept;
    // audio thread: frames until iEdge rests at iBypassed's weights.
    static int framesToSettle(const sEdge& iEdge, bool iBypassed) noexcept;
    // audio thread: a prepare's or a reset's restart, taken by the first block after it (a reset
    // clears the bypass lines and restarts the plug-in here): it holds a latency's worth of the
    // restarted lines, bypassed or not; processing, a reset's plug-in then fades in from silence.
    void takeRestart(bool iBypassed) noexcept;
    // audio thread: the whole block through the plug-in in place, with the host's position and
    // MIDI, the bypass lines stepped over it, and the output mixed with their dry while fEdge
    // moves towards iBypassed's weights (bypassed, the output is the dry once it rests).
    void render(juce::AudioBuffer<float>& ioBuffer, juce::MidiBuffer& ioMidi, bool iBypassed) noexcept;
    // audio thread: steps the bypass lines over iFrames frames of the inputs, keeping the dry of
    // the first iKeep of them in fDry.
    void stepBypassLines(const float* const* iChannels, int iInputs, int iFrames, int iKeep) noexcept;
    // audio thread: frames [0, iFrames) of the plug-in's output blended with the kept dry as
    // fEdge moves towards iBypassed's weights.
    void blend(float* const* ioChannels, int iOutputs, int iInputs, int iFrames, bool iBypassed) noexcept;
    // audio thread: the bypass lines' dry for the whole block, without the plug-in; channels
    // beyond the layout are cleared.
    void playBypassLines(juce::AudioBuffer<float>& ioBuffer) noexcept;

    PlugWrap::iPlug* fProxy = nullptr;  // owned
    std::vector<float> fValuesBeforeReboot;  // while a reboot of the plug-in runs
    juce::AudioPlayHead::CurrentPositionInfo fLastPosition;
    std::array<PlugWrap::cMidiEvent, kMaxHostMidiEvents> fEvents{};
    double fSampleRate = 44100.0;
    uint8_t fRunningStatus = 0;
    std::vector<cFixedDelayLineBase<float>> fBypassLines;

    // The edges of a bypass, a reset and a prepare (audio thread, but for prepareToPlay).
    int fLatency = 0;                       // as reported at the last prepare
    eRestart fRestart = eRestart::kNone;    // a prepare's, for the next block
    std::atomic<bool> fResetPending{false};
    sEdge fEdge;
    std::vector<std::vector<float>> fDry;   // per bypass line: its dry for a blend's frames
    std::array<float*, kMaxChannels> fPartChannels{};  // the channels from a part of the block on
    bool fAnnounced = false;                   // an LV2 host has heard every value
};

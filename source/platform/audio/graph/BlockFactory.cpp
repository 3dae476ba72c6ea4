/*
 * Maps class names to creation functions, and binds block parameters to objects in the model
 * store. One static table feeds both the vocabulary and the constructor's registrations.
 * createBlock searches the factory's own map instead, so registering or removing a class changes
 * that factory alone and never the vocabulary. The binding functions join the prefix and a
 * parameter name into the object name; the two that also handle state check whether the object is
 * new, then leave set listing and defaults to initMetaParams.
 */
#include "BlockFactory.h"

#include "BlockAudioRecorder.h"
#include "BlockClickFix.h"
#include "BlockContainer.h"
#include "BlockCrossover.h"
#include "BlockEffects.h"
#include "BlockGain.h"
#include "BlockMidiProcessing.h"
#include "BlockMidiFilterMap.h"
#include "BlockMiscRouting.h"
#include "BlockPeakMeasure.h"
#include "BlockSimpleSynths.h"
#include "BlockTransients.h"
#include "MQSamplerBlock.h"
#include "LogUtils.h"

#include <stdexcept>

namespace Block {

namespace {

constexpr const char* kUnknownBlockClass = "Unknown block class: ";

// One row of the class table. The name is a string literal, so the pointer stays valid for the
// whole run.
struct cClassEntry {
    const char* fName;
    tCreateFunction fCreate;  // null: the engine registers the class (it needs the Lua bridge)
};

// Every class a graph script may name, in registration order.
const cClassEntry kClasses[] = {
    {"cContainer", &createContainerBlock},
    {"cPlugChain", &createPlugChainBlock},
    {"cTremolo", &createTremoloBlock},
    {"cBitColor", &createBitColorBlock},
    {"cDelay", &createDelayBlock},
    {"cChorus", &createChorusBlock},
    {"cPhaser", &createPhaserBlock},
    {"cWobbler", &createWobblerBlock},
    {"cFlutter", &createFlutterBlock},
    {"cStereoWidth", &createStereoWidthBlock},
    {"cPitchShifter", &createPitchShifterBlock},
    {"cLimiter", &createLimiterBlock},
    {"cReso12", &createReso12Block},
    {"cResoX", &createResoXBlock},
    {"cReso1", &createReso1Block},
    {"cNoise", &createNoiseBlock},
    {"cNoiseFX", &createNoiseFXBlock},
    {"cTransientShaper", &createTransientShaperBlock},
    {"cTransientShaperFX", &createTransientShaperFXBlock},
    {"cShaperFXAutomation", &createShaperFXAutomationBlock},
    {"cTransientTrig", &createTransientTrigBlock},
    {"cSampleDegrader", &createSampleDegraderBlock},
    {"cAudioWaveViz", &createAudioWaveVizBlock},
    {"cSimpleComp", &createSimpleCompBlock},
    {"cSimpleReverb", &createSimpleReverbBlock},
    {"cSelector", &createSelectorBlock},
    {"cMonoToStereo", &createMonoToStereoBlock},
    {"cMerge", &createMergeBlock},
    {"cGain", &createGainBlock},
    {"cPeakMeasure", &createPeakMeasureBlock},
    {"cClickFix", &createClickFixBlock},
    {"cAudioRecorder", &createAudioRecorderBlock},
    {"cAudioRecorderAndPlayback", &createAudioRecorderAndPlaybackBlock},
    {"cCrossover", &createCrossoverBlock},
    {"cMQSampler", &createMQSamplerBlock},
    {"cSimpleSynth", &createSimpleSynthBlock},
    {"cGranularSampler", &createGranularSamplerBlock},
    {"cBasicSampler", &createBasicSamplerBlock},
    {"cAudioPlayer", &createAudioPlayerBlock},
    {"cLooper", &createLooperBlock},
    {"cMidiSustain", &createMidiSustainBlock},
    {"cMidiChordTransform", &createMidiChordTransformBlock},
    {"cMidiPlayer", &createMidiPlayerBlock},
    {"cMidiRecorder", &createMidiRecorderBlock},
    {"cLuaMidiProcessor", nullptr},
    {"cMidiTool", &createMidiToolBlock},
    {"cMidiXMod", &createMidiXModBlock},
    {"cMidiNoteCount", &createMidiNoteCountBlock},
    {"cMidiFilterMap", &createMidiFilterMapBlock},
    {"cMidiTrig", &createMidiTrigBlock},
    {"cMidiToParam", &createMidiToParamBlock},
};

} // namespace

// Includes the rows without a creation function, so a name found here can still be refused by
// createBlock until someone registers it.
const std::vector<std::string>& getBlockClassVocabulary() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> result;
        for (const cClassEntry& entry : kClasses) result.emplace_back(entry.fName);
        return result;
    }();
    return names;
}

cBlockFactory::cBlockFactory() {
    // Rows with a null function are skipped: they stay unknown to hasBlockClass and createBlock
    // until registered on this factory.
    for (const cClassEntry& entry : kClasses)
        if (entry.fCreate != nullptr) registerBlockClass(entry.fName, entry.fCreate);
}

void cBlockFactory::registerBlockClass(const char* iName, tCreateFunction iCreate) {
    // Must come before the map is touched, since building a std::string key from a null pointer is
    // undefined.
    if (iName == nullptr) return;
    if (iCreate == nullptr)
        fClasses.erase(iName);
    else
        fClasses[iName] = iCreate;
}

pBlock cBlockFactory::createBlock(const cCreateArguments& iArgs) const {
    if (gLogUtilsTraceVerbose) Tavik::trace("Creating block: %s", iArgs.fClassName.c_str());
    // find rather than operator[], which would insert a null function for an unknown name and
    // could not be used in a const method.
    auto found = fClasses.find(iArgs.fClassName);
    if (found == fClasses.end()) MARZEL_THROW(std::runtime_error(kUnknownBlockClass + iArgs.fClassName));
    return found->second(iArgs);
}

bool cBlockFactory::hasBlockClass(const std::string& iName) const { return fClasses.count(iName) != 0; }

std::vector<std::string> cBlockFactory::getBlockClassNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fClasses) names.push_back(entry.first);
    return names;
}

// Each call makes a separate factory; a class registered on one is not known to another.
pBlockFactory createBlockFactory() { return std::make_shared<cBlockFactory>(); }

namespace {
// Drops the prefix's last character, whatever it is, so the prefix has to end in a one-character
// separator: "Synth." gives the set name "Synth".
std::string setNameOf(const cCreateArguments& iArgs) {
    return iArgs.fModelPrefix.empty() ? std::string() : iArgs.fModelPrefix.substr(0, iArgs.fModelPrefix.size() - 1);
}
} // namespace

int32_t initWrapParam(Model::cFloatWrap& iWrap, const cCreateArguments& iArgs, const char* iName, float iDefaultValue,
                      bool iAudioToGui) {
    const std::string name = iArgs.fModelPrefix + iName;
    const int32_t id = Model::getOrCreate(iArgs.fModel, name.c_str(), iDefaultValue, iAudioToGui);
    iWrap.init(iArgs.fModel, id, iArgs.fBlockParamHandle);
    return id;
}

int32_t initWrapParamAndState(Model::cFloatWrap& iWrap, const cCreateArguments& iArgs, const char* iName,
                              float iDefaultValue) {
    const std::string name = iArgs.fModelPrefix + iName;
    int32_t id = iArgs.fModel->nameToId(name.c_str());
    // Taken before the object is created, because the listing below depends on it. An object that
    // already exists keeps its value; iDefaultValue is written only to a new one.
    const bool isNew = id == -1;
    if (isNew) {
        id = iArgs.fModel->createObject(name.c_str(), Model::kTypeFloat);
        iArgs.fModel->setFloat(id, iDefaultValue);
    }
    iWrap.init(iArgs.fModel, id, iArgs.fBlockParamHandle);
    // Only a new object is listed, so binding the same name twice does not append it twice. The
    // ".Default" object is still added for an existing parameter that lacks one.
    initMetaParams(iArgs.fModel, iArgs.fAddToParamSet && isNew, setNameOf(iArgs), name, iDefaultValue,
                   iArgs.fAddToStateSet && isNew);
    return id;
}

void initParamAndState(Model::cFloatParam& iParam, const cCreateArguments& iArgs, const char* iName,
                       const std::string& iMetaSpec) {
    const std::string name = iArgs.fModelPrefix + iName;
    // Asked before init receives the name, so the answer describes the store as it was before this
    // call.
    const bool isNew = iArgs.fModel->nameToId(name.c_str()) == -1;
    iParam.init(iArgs.fModel, name.c_str(), -1, iArgs.fBlockParamHandle, iMetaSpec, false);
    initMetaParams(iArgs.fModel, iArgs.fAddToParamSet && isNew, setNameOf(iArgs), name, kNoDefaultObject,
                   iArgs.fAddToStateSet && isNew);
}

} // namespace Block

// With prefix "Synth." and parameter "Freq" at 0.5, the sets "State" and "Synth" gain
// "Synth.Freq", and "Synth.Freq.Default" is created with 0.5. iAddToState counts only together
// with iAddToSet; alone it lists nothing.
void initMetaParams(const Model::pStore& iStore, bool iAddToSet, const std::string& iSetName,
                    const std::string& iObjectName, float iDefaultValue, bool iAddToState) {
    if (iAddToSet) {
        if (iAddToState) Model::appendSetParam(iStore, "State", iObjectName);
        Model::appendSetParam(iStore, iSetName, iObjectName);
    }
    // Comes after the listing, so a parameter without a default object is still listed. The exact
    // float comparison works because callers pass the constant itself; a real default of that
    // value would get no object.
    if (iDefaultValue == Block::kNoDefaultObject) return;
    const std::string defaultName = iObjectName + ".Default";
    // The first default stored under a name stays; a later binding with another value does not
    // change it.
    if (iStore->nameToId(defaultName.c_str()) == -1) {
        const int32_t id = iStore->createObject(defaultName.c_str(), Model::kTypeFloat);
        iStore->setFloat(id, iDefaultValue);
    }
}

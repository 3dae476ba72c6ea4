// Mapping filter bound to model objects.
#include "MidiFilterMapWithModel.h"

#include "CSVParser.h"

namespace {
constexpr int kSampleRateParam = 244;
constexpr float kDefaultSampleRate = 44100.0f;
} // namespace

cMidiFilterMapWithModel::cMidiFilterMapWithModel(std::shared_ptr<Model::iStore> iModel, const std::string& iPrefix,
                                                 const std::string& iStrokeTypeTable)
    : fFilterHolder(std::make_shared<pTQMidiFilterEdrummingandCustomMapping>(iModel, iPrefix)), fModel(iModel) {
    cTQMidiFilterEdrummingandCustomMapping& filter = getFilter();
    {
        CSVParser<char> table(iStrokeTypeTable.c_str(), -1, ',', '"', 13, 10);
        filter.InitFromStrokeTypeTable(&table);  // a bad row keeps the rows before it
    }
    fObserverHandle = fModel->connectObserver(*this, false);
    fSampleRateId = fModel->nameToId("SampleRate");
    if (fSampleRateId == -1) {
        fSampleRateId = fModel->createObject("SampleRate", Model::kTypeFloat);
        fModel->setFloat(fSampleRateId, kDefaultSampleRate);
    }
    char name[kMidiFilterMapNameBytes];
    for (int i = 0; i < filter.GetParamCount(); ++i) {
        name[0] = 0;
        filter.GetParamInternalName(i, name);
        const std::string objectName = iPrefix + name;
        int32_t id = fModel->nameToId(objectName.c_str());
        if (id == -1) {
            id = fModel->createObject(objectName.c_str(), Model::kTypeFloat);
            fModel->setFloat(id, 0.0f);
        }
        // The sample rate follows the engine's object; the prefixed one exists but is not read.
        const int32_t source = i == kSampleRateParam ? fSampleRateId : id;
        fModel->addListener(fObserverHandle, source, i, nullptr, false);
        objectChanged(source, i);
    }
}

cMidiFilterMapWithModel::~cMidiFilterMapWithModel() {
    fObserverHandle.reset();  // no notice reaches this object from here on
}

void cMidiFilterMapWithModel::objectChanged(int32_t iId, int32_t iUserId) {
    getFilter().SetParam(iUserId, fModel->getFloat(iId));
}

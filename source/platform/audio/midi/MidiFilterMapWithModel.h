// Binds a mapping filter to a model store: loads its stroke-type table from CSV text, makes
// one float object per filter parameter (the model prefix followed by the parameter's name)
// and hands every change of those objects to the filter; "SampleRate" drives the filter's
// sample rate. Changes wait in a queued handle until the owner flushes it.
// Threads: constructed on the owner's thread (allocates); flush and the filter then belong to
// one thread (the audio thread inside a block: flush allocates nothing there).
#pragma once

#include "MidiFilterMapping.h"
#include "Model.h"

#include <memory>
#include <string>

class cMidiFilterMapWithModel final : public Model::iObserver {
public:
    // Store errors (a full store, for one) leave as exceptions.
    cMidiFilterMapWithModel(std::shared_ptr<Model::iStore> iModel, const std::string& iPrefix,
                            const std::string& iStrokeTypeTable);
    ~cMidiFilterMapWithModel();
    cMidiFilterMapWithModel(const cMidiFilterMapWithModel&) = delete;
    cMidiFilterMapWithModel& operator=(const cMidiFilterMapWithModel&) = delete;

    // Hands the changes made since the last flush to the filter, in their order.
    void flush() { fModel->flushNotificationQueue(fObserverHandle); }
    cTQMidiFilterEdrummingandCustomMapping& getFilter() { return *fFilterHolder->fFilter; }

    void objectChanged(int32_t iId, int32_t iUserId) override;

private:
    std::shared_ptr<pTQMidiFilterEdrummingandCustomMapping> fFilterHolder;
    std::shared_ptr<Model::iStore> fModel;
    Model::ObserverHandle fObserverHandle;
    int32_t fSampleRateId = -1;
};

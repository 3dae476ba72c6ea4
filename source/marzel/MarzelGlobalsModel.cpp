// The model of a new instance, built from the product's parameter table "Params.csv", the
// meta-value operations, and the model debug dump.
#include "MarzelGlobalsInternal.h"

#include <stdexcept>

Model::pStore cMarzelGlobals::createModelForNewInstance(int /*iCapacity*/) {
    throw std::logic_error("createModelForNewInstance: not built yet");
}
void cMarzelGlobals::setModelMetaFloat(Model::pStore&, int, const char*, float) {
    throw std::logic_error("setModelMetaFloat: not built yet");
}
void cMarzelGlobals::setModelMetaString(Model::pStore&, int, const char*, const char*) {
    throw std::logic_error("setModelMetaString: not built yet");
}
float cMarzelGlobals::getModelMetaFloat(Model::pStore&, int, const char*, float iDefault) { return iDefault; }
std::string& cMarzelGlobals::getModelMetaString(Model::pStore&, int, const char*, std::string& oValue, const char*) {
    return oValue;
}
void cMarzelGlobals::modelDebug(Model::pStore&, bool, std::vector<int>*) {}

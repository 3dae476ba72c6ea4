#include "BlockEffects.h"

namespace Block {

int32_t findOrCreateGlobal(const Model::pStore& iStore, const char* iName, float iValue) {
    if (!iStore) return -1;
    int32_t id = iStore->nameToId(iName);
    if (id != -1) return id;
    id = iStore->createObject(iName, Model::kTypeFloat);
    if (id >= 0) iStore->setFloat(id, iValue);
    return id;
}

} // namespace Block

#include "MarzelAudioUtils.h"

#include <cstdio>

Block::pBlock createRootBlock(const Block::pBlockFactory& iFactory, const Model::pStore& iStore) {
    char arguments[32];
    std::snprintf(arguments, sizeof(arguments), "in,%d,out,%d", 2, 2);
    return iFactory->createBlock(Block::cCreateArguments("Root", "cContainer", iStore, nullptr, nullptr, "", arguments,
                                                         true, true, nullptr, nullptr));
}

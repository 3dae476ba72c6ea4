/*
 * Builds the root container of a graph and carries out the two script calls that fill it. Both
 * procedures check argument types first and the objects they need second, and throw before
 * touching the graph, so a refused call changes nothing. A new block is created under a path below
 * "Root" but added to the root under its bare name.
 */
#include "MarzelAudioUtils.h"

#include "LogUtils.h"

#include <cstdio>
#include <stdexcept>

namespace {

using Diluculum::LuaValue;
using Diluculum::LuaValueList;

constexpr const char *kBadCreateBlock = "createBlock() Bad parameters!";
constexpr const char *kBadConnect = "connect() Bad parameters!";
constexpr const char *kNoFactory = "createBlock() no block factory";
constexpr const char *kNoRoot = "createBlock() no root";

// The bounds test must come first: a missing argument then counts as a wrong one instead of being
// read past the end of the list.
bool isString(const LuaValueList &iArguments, size_t iIndex) {
    return iIndex < iArguments.size() && iArguments[iIndex].type() == LuaValue::kString;
}

// An optional flag: absent or nil is true; anything but a boolean is refused.
bool optionalFlag(const LuaValueList &iArguments, size_t iIndex, bool &oFlag) {
    if (iIndex >= iArguments.size() || iArguments[iIndex].type() == LuaValue::kNil) {
        oFlag = true;
        return true;
    }
    // oFlag keeps its old value on refusal, so the caller must look at the result before using it.
    if (iArguments[iIndex].type() != LuaValue::kBoolean) return false;
    oFlag = iArguments[iIndex].asBoolean();
    return true;
}

} // namespace

Block::pBlock createRootBlock(const Block::pBlockFactory& iFactory, const Model::pStore& iStore) {
    char arguments[32];
    // Gives "in,2,out,2", ten characters and the closing zero, well inside the buffer.
    std::snprintf(arguments, sizeof(arguments), "in,%d,out,%d", 2, 2);
    // iFactory is used without a test, so the caller must pass one that is not null.
    return iFactory->createBlock(Block::cCreateArguments{.fPath = "Root",
                                                         .fClassName = "cContainer",
                                                         .fModel = iStore,
                                                         .fArgString = arguments,
                                                         .fAddToStateSet = true,
                                                         .fAddToParamSet = true});
}

void runCreateBlockProc(const LuaValueList &iArguments, const Block::pBlockFactory &iFactory, Block::iConstruct *iRoot,
                        const Block::cCreateArguments &iCommon) {
    bool stateFlag = true, setFlag = true;
    // A call with four strings has a list of size 5, so indexes 5 and 6 are absent and both flags
    // become true.
    if (!isString(iArguments, 1) || !isString(iArguments, 2) || !isString(iArguments, 3) || !isString(iArguments, 4) ||
        !optionalFlag(iArguments, 5, stateFlag) || !optionalFlag(iArguments, 6, setFlag))
        MARZEL_THROW(std::runtime_error(kBadCreateBlock));
    if (!iFactory) MARZEL_THROW(std::runtime_error(kNoFactory));
    if (iRoot == nullptr) MARZEL_THROW(std::runtime_error(kNoRoot));
    const std::string &name = iArguments[1].asString();
    // Works on a copy: fields not overwritten below keep the caller's common values, and iCommon
    // itself stays reusable for the next call.
    Block::cCreateArguments arguments = iCommon;
    arguments.fPath = "Root/" + name;
    arguments.fClassName = iArguments[2].asString();
    arguments.fArgString = iArguments[3].asString();
    arguments.fModelPrefix = iArguments[4].asString();
    arguments.fAddToStateSet = stateFlag;
    arguments.fAddToParamSet = setFlag;
    // The root is changed last, so an exception from the factory leaves it without a half-made
    // entry.
    const Block::pBlock block = iFactory->createBlock(arguments);
    iRoot->addBlock(name, block);
}

void runConnectProc(const LuaValueList &iArguments, Block::iConstruct *iRoot) {
    if (!isString(iArguments, 1) || !isString(iArguments, 2)) MARZEL_THROW(std::runtime_error(kBadConnect));
    if (iRoot == nullptr) MARZEL_THROW(std::runtime_error(kNoRoot));
    iRoot->connect(iArguments[1].asString(), iArguments[2].asString());
}

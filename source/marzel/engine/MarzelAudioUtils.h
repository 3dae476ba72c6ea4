// Building the block graph from the outside: the root every graph that reaches the audio side
// starts as (the engine's own, an editor's): a "cContainer" named "Root" with two input and two
// output channels; and the script procedures createBlock and connect that fill it, shared by
// the audio engine and the editor window.
// Threads: the building thread.
#pragma once

#include "BlockFactory.h"
#include "LuaValue.h"
#include "Model.h"

Block::pBlock createRootBlock(const Block::pBlockFactory& iFactory, const Model::pStore& iStore);

// The script procedure createBlock(name, class, argument string, model prefix [, add to the
// state set [, add to the parameter set]]); iArguments as proc receives them, [0] being the
// procedure's name. Both flags are true when absent or nil. Makes "Root/<name>" through
// iFactory with iCommon's model, handles, globals and drive manager, and adds it to iRoot.
// Raises "createBlock() Bad parameters!" for wrong arguments, then "createBlock() no block
// factory" or "createBlock() no root" for a missing factory or root.
void runCreateBlockProc(const Diluculum::LuaValueList &iArguments, const Block::pBlockFactory &iFactory,
                        Block::iConstruct *iRoot, const Block::cCreateArguments &iCommon);

// The script procedure connect(from, to): "<block>.<port>" names, both inside iRoot. Raises
// "connect() Bad parameters!" for wrong arguments, then "createBlock() no root".
void runConnectProc(const Diluculum::LuaValueList &iArguments, Block::iConstruct *iRoot);

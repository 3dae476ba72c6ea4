// Root creation for the block graph: every graph that reaches the audio side (the engine's
// own, an editor's) starts as a "cContainer" named "Root" with two input and two output
// channels, made through a block factory.
// Threads: the building thread.
#pragma once

#include "BlockFactory.h"
#include "Model.h"

Block::pBlock createRootBlock(const Block::pBlockFactory& iFactory, const Model::pStore& iStore);

// The reflection of a block tree into the model, called once by the engine at init and by
// the editor after each root swap. It publishes nothing at present.
// Threads: the building thread.
#pragma once

#include "BlockSystem.h"
#include "Model.h"

void updateReflectionTreeModel(const Block::pBlock& iRoot, const Model::pStore& iStore);

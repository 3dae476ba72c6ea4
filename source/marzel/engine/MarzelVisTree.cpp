/*
 * Keeps the call in place with an empty body.
 */
#include "MarzelVisTree.h"

void updateReflectionTreeModel(const Block::pBlock&, const Model::pStore&) {}

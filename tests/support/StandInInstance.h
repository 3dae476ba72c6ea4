// The little of an instance that an editor window reaches: the block factory (the engine's,
// or a fresh one) and edit gestures that go nowhere. Threads: test thread.
#pragma once

#include "BlockFactory.h"
#include "MarzelInstanceInterface.h"

#include <string>

namespace MarzelTest {

class cStandInInstance final : public iMarzelInstance {
public:
    explicit cStandInInstance(Block::pBlockFactory iFactory = Block::createBlockFactory())
        : fFactory(std::move(iFactory)) {}
    PlugWrap::iHost* getPlugWrapHost() override { return nullptr; }
    void beginEditAutomationParam(int32_t) override {}
    void setEditAutomationParam(int32_t, float) override {}
    void endEditAutomationParam(int32_t) override {}
    void pushAutomationToHost() override {}
    std::string getWrapperType() override { return "test"; }
    Block::pBlockFactory getBlockFactory() override { return fFactory; }

private:
    Block::pBlockFactory fFactory;
};

} // namespace MarzelTest

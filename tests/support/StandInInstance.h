// The little of an instance that an editor window reaches: the block factory (the engine's,
// or a fresh one), and edit gestures and pushes that are only written into a log ("begin 5",
// "set 5 0.25", "end 5", "push"). Threads: test thread.
#pragma once

#include "BlockFactory.h"
#include "MarzelInstanceInterface.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace MarzelTest {

class cStandInInstance final : public iMarzelInstance {
public:
    explicit cStandInInstance(Block::pBlockFactory iFactory = Block::createBlockFactory())
        : fFactory(std::move(iFactory)) {}
    PlugWrap::iHost* getPlugWrapHost() override { return nullptr; }
    void beginEditAutomationParam(int32_t iId) override { fCalls.push_back("begin " + std::to_string(iId)); }
    void setEditAutomationParam(int32_t iId, float iValue) override {
        char text[64];
        std::snprintf(text, sizeof text, "set %d %g", static_cast<int>(iId), static_cast<double>(iValue));
        fCalls.push_back(text);
    }
    void endEditAutomationParam(int32_t iId) override { fCalls.push_back("end " + std::to_string(iId)); }
    void pushAutomationToHost() override { fCalls.push_back("push"); }
    std::string getWrapperType() override { return fWrapperType; }
    // Every object reads as "host text <id>"; a typed number is read as itself.
    bool getHostParamText(int32_t iId, std::string& oText) override {
        oText = "host text " + std::to_string(iId);
        return true;
    }
    bool getHostParamValueForText(int32_t, const std::string& iText, float& oValue) override {
        char* end = nullptr;
        oValue = std::strtof(iText.c_str(), &end);
        return end != iText.c_str();
    }
    Block::pBlockFactory getBlockFactory() override { return fFactory; }

    std::vector<std::string> fCalls;
    std::string fWrapperType = "test";

private:
    Block::pBlockFactory fFactory;
};

} // namespace MarzelTest

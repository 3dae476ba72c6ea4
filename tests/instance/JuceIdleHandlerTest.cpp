// The process-wide idle tick: one timer for every processor, at the first one's rate, gone
// with the last idler; a throwing idler ends only its tick.
#include "JuceIdleHandler.h"
#include "JuceWrapTestSupport.h"
#include "TraceCapture.h"

#include <stdexcept>

using AdapterTest::cAdapterFixture;

class JuceIdleHandlerTest : public cAdapterFixture {};

namespace {

struct cCountingIdler final : iIdler {
    void idle() override {
        ++count;
        if (throws) throw std::runtime_error("idle failed");
    }
    int count = 0;
    bool throws = false;
};

} // namespace

TEST_F(JuceIdleHandlerTest, OneTimerForTwoProcessorsAtTheFirstRateRemovedWithTheLast) {
    next().fIdleRate = 60.0f;
    auto first = makeFilter();
    auto& firstPlug = plug();
    cAdapterFixture::gNext->fIdleRate = 30.0f;
    auto second = makeFilter();
    auto& secondPlug = plug();
    EXPECT_TRUE(cIdleHandler::hasTimer());
    EXPECT_EQ(cIdleHandler::getTimerInterval(), 17);  // 1000 / 60, not 1000 / 30
    EXPECT_EQ(cIdleHandler::getIdlerCount(), 2u);

    // The timer fires on the message thread and reaches both. A busy machine may hold the
    // timer's thread and this one off for long: the loop waits for the firings themselves,
    // and its bound of a minute or more only ends a wait for a timer that never fires.
    for (int step = 0; step < 6000 && (firstPlug.fIdles == 0 || secondPlug.fIdles == 0); ++step)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    EXPECT_GT(firstPlug.fIdles, 0);
    EXPECT_GT(secondPlug.fIdles, 0);

    first.reset();
    EXPECT_TRUE(cIdleHandler::hasTimer());
    second.reset();
    EXPECT_FALSE(cIdleHandler::hasTimer());

    cAdapterFixture::gNext->fIdleRate = 25.0f;
    auto third = makeFilter();
    EXPECT_EQ(cIdleHandler::getTimerInterval(), 40);  // a new timer with the new period
    third.reset();

    cAdapterFixture::gNext->fIdleRate = 0.0f;  // no usable rate: 60 per second
    auto fourth = makeFilter();
    EXPECT_EQ(cIdleHandler::getTimerInterval(), 17);
}

TEST_F(JuceIdleHandlerTest, AThrowingIdlerEndsOnlyItsTickAndUnknownIdlersChangeNothing) {
    cCountingIdler a, b, c, stranger;
    cIdleHandler::registerIdler(&a, 50.0);
    cIdleHandler::registerIdler(&b, 10.0);
    cIdleHandler::registerIdler(&c, 10.0);
    EXPECT_EQ(cIdleHandler::getTimerInterval(), 50);
    b.throws = true;
    {
        MarzelTest::cTraceCapture trace(false);
        cIdleHandler::IdleAll();
        EXPECT_TRUE(trace.saw("idleAll unknown exception"));
    }
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(b.count, 1);
    EXPECT_EQ(c.count, 0);
    b.throws = false;
    cIdleHandler::IdleAll();
    EXPECT_EQ(c.count, 1);

    cIdleHandler::unregisterIdler(&stranger);
    EXPECT_EQ(cIdleHandler::getIdlerCount(), 3u);
    EXPECT_TRUE(cIdleHandler::hasTimer());

    cIdleHandler::unregisterIdler(&a);
    cIdleHandler::unregisterIdler(&b);
    cIdleHandler::unregisterIdler(&c);
    EXPECT_FALSE(cIdleHandler::hasTimer());
}

TEST_F(JuceIdleHandlerTest, AnIdlerMayLeaveFromItsOwnTick) {
    struct cLeavingIdler final : iIdler {
        void idle() override {
            ++count;
            cIdleHandler::unregisterIdler(this);
        }
        int count = 0;
    } leaving;
    cCountingIdler after;
    cIdleHandler::registerIdler(&leaving, 10.0);
    cIdleHandler::registerIdler(&after, 10.0);
    cIdleHandler::IdleAll();
    EXPECT_EQ(leaving.count, 1);
    EXPECT_EQ(cIdleHandler::getIdlerCount(), 1u);
    cIdleHandler::IdleAll();
    EXPECT_EQ(leaving.count, 1);
    EXPECT_GE(after.count, 1);
    cIdleHandler::unregisterIdler(&after);
}

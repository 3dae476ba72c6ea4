// The trace-text ring: nine recent lines, cut to one slot, copied into "traceText1" to
// "traceText9" by the editor's tick; tracing threads and the reader share it without locks.
#include "InstanceTestSupport.h"
#include "MarzelGUIData.h"
#include "TraceCapture.h"

#include <atomic>
#include <thread>

using InstanceTest::cInstanceFixture;

namespace {

std::string entry(int32_t iAge) {
    char text[TraceTextRing::kLineBytes];
    TraceTextRing::read(iAge, text);
    return text;
}

TEST(TraceTextRing, KeepsTheNineNewestLinesCutToOneSlot) {
    const struct {
        size_t length;
        size_t kept;
    } kCases[] = {{0, 0}, {1, 1}, {4095, 4095}, {4096, 4095}, {8000, 4095}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.length);
        const std::string line(c.length, 'x');
        pushTraceText(line.c_str(), nullptr);
        EXPECT_EQ(entry(0), line.substr(0, c.kept));
    }
    for (int i = 0; i < 12; ++i) pushTraceText(("line " + std::to_string(i)).c_str(), nullptr);
    for (int age = 0; age < 9; ++age) EXPECT_EQ(entry(age), "line " + std::to_string(11 - age));
}

class TraceTextRingModel : public cInstanceFixture {};

TEST_F(TraceTextRingModel, EditorTickCopiesTheRingWhenItMoved) {
    writeUser("Settings/big_debug.txt", "1");
    boot();
    Tavik::trace("%s", std::string(6000, 'y').c_str());  // longer than a slot: cut
    Tavik::trace("newest line");
    fInstance->idle();
    EXPECT_NE(textOf("traceText1").find("newest line"), std::string::npos);
    const std::string cut = textOf("traceText2");
    EXPECT_EQ(cut.size(), 4095u);
    EXPECT_EQ(cut.back(), 'y');
    // Nothing new traced: the objects stay as they are.
    setText("traceText1", "kept");
    fInstance->idle();
    EXPECT_EQ(textOf("traceText1"), "kept");
}

// The tracers push as the trace hook does, but without the trace lock between them, so
// writers meet each other in the entries as well as the reader.
TEST(TraceTextRing, ConcurrentTracersAndAReaderSeeWholeLines) {
    constexpr int kThreads = 8;
    constexpr int kLines = 2000;
    for (int i = 0; i < TraceTextRing::kEntries; ++i) pushTraceText("zzzz", nullptr);  // no earlier test's lines
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        char text[TraceTextRing::kLineBytes];
        while (!done.load()) {
            for (int age = 0; age < TraceTextRing::kEntries; ++age) {
                TraceTextRing::read(age, text);
                // Every line is one letter repeated; a mix of letters would be a torn line.
                const size_t length = std::strlen(text);
                for (size_t i = 1; i < length; ++i)
                    if (text[i] != text[0]) {
                        ++torn;
                        break;
                    }
            }
        }
    });
    std::vector<std::thread> tracers;
    for (int t = 0; t < kThreads; ++t) {
        tracers.emplace_back([t] {
            const std::string text(100 + 37 * t, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) pushTraceText(text.c_str(), nullptr);
        });
    }
    for (auto& tracer : tracers) tracer.join();
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

} // namespace

namespace {

// The editor's idle tick as the reader: eight threads trace while ticks copy the ring into the
// "traceText" objects; every object holds one whole line after every tick.
TEST_F(TraceTextRingModel, ConcurrentTracersAndTheIdleTickSeeWholeLines) {
    constexpr int kThreads = 8;
    constexpr int kLines = 1500;
    boot();
    std::atomic<bool> stop{false};
    std::vector<std::thread> tracers;
    for (int t = 0; t < kThreads; ++t) {
        tracers.emplace_back([t, &stop] {
            const std::string text(100 + 37 * t, static_cast<char>('a' + t));
            for (int i = 0; i < kLines && !stop.load(); ++i) pushTraceText(text.c_str(), nullptr);
        });
    }
    int torn = 0;
    for (int tick = 0; tick < 200; ++tick) {
        fInstance->idle();
        for (int i = 1; i <= TraceTextRing::kEntries; ++i) {
            const std::string line = textOf(("traceText" + std::to_string(i)).c_str());
            // A tracer's line is one letter repeated at its own length; other lines (the
            // instance's own traces) begin otherwise.
            if (line.empty() || line[0] < 'a' || line[0] >= 'a' + kThreads) continue;
            const size_t length = 100 + 37 * size_t(line[0] - 'a');
            if (line.size() != length || line.find_first_not_of(line[0]) != std::string::npos) ++torn;
        }
    }
    stop = true;
    for (auto& tracer : tracers) tracer.join();
    EXPECT_EQ(torn, 0);
}

} // namespace

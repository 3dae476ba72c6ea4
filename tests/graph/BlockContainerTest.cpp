/*
 * Builds small block graphs from string paths and checks how a container names, adds, connects,
 * prepares, restarts and optimises what is inside it. Audio is pulled: asking an output port for a
 * batch sends the request back through the connections to a source, and the samples return through
 * the scalers on the way. Batches are told apart by their time, so a port with several consumers
 * can answer a repeated request from what it kept. Blocks must be added before they are connected,
 * and these graphs are prepared before they are pulled.
 */
#include "BlockContainer.h"
#include "BlockPorts.h"
#include "TestBlocks.h"
#include "TestErrors.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace MarzelTest;
using Block::cContainer;
using Block::cPortData;

namespace {

// Records the order in which blocks are prepared.
std::vector<std::string> gPrepared;

class cPrepareRecorder : public cSourceBlock {
public:
    using cSourceBlock::cSourceBlock;
    // Records the name without preparing the base, so such a block serves to check order.
    void prepare(float) override { gPrepared.push_back(getName()); }
};

// The result of the cast is dereferenced unchecked, so iId must name an existing port whose
// processor is a cPortData.
cPortData& portData(Block::iBlock& iBlock, int32_t iId) {
    return *dynamic_cast<cPortData*>(iBlock.getPortManager()->getProcessor(iId));
}

} // namespace

// A count is taken from the cell right after "in" or "out". A lone "in" keeps the default of 2,
// other words are skipped, and "7x" is read up to the first non-digit as 7.
TEST(Container, ArgumentStringSetsChannelCounts) {
    const struct {
        const char* args;
        int32_t in, out;
    } kCases[] = {
        {"", 2, 2}, {"in,1,out,2", 1, 2}, {"out,6", 2, 6}, {"word,in,3", 3, 2}, {"in", 2, 2},
        {"in,0,out,32", 0, 32}, {"in, 4", 4, 2}, {"\"in\",5", 5, 2}, {"in,7x", 7, 2},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args);
        auto container = makeContainer("Root", c.args);
        EXPECT_EQ(container->getNumInChannels(), c.in);
        EXPECT_EQ(container->getNumOutChannels(), c.out);
    }
}

TEST(Container, BadChannelCountsAreRefused) {
    // Counts of 0 and 32 are accepted, so -1 and 33 lie just outside the range. 2147483648 is one
    // more than an int32_t holds, and the twenty nines exceed 64 bits too, so a conversion that
    // wrapped round could let them through. The error quotes the cell as written.
    for (const char* cell : {"-1", "33", "2147483648", "99999999999999999999"}) {
        SCOPED_TRACE(cell);
        const std::string args = std::string("in,") + cell;
        EXPECT_EQ(errorOf([&] { makeContainer("Root", args); }), std::string("cContainer: bad channel count: ") + cell);
        EXPECT_EQ(errorOf([&] { makeContainer("Root", "out," + std::string(cell)); }),
                  std::string("cContainer: bad channel count: ") + cell);
    }
}

TEST(Container, NamesAndCreation) {
    cTraceCapture trace;
    auto root = makeContainer("Root");
    EXPECT_EQ(root->getName(), "Root");
    EXPECT_EQ(root->getConstructInterface(), root.get());
    EXPECT_TRUE(trace.saw("Block::pBlock Block::createContainerBlock(const Block::cCreateArguments &)"));
    EXPECT_EQ(cSourceBlock("Root/gain").getName(), "gain");
    EXPECT_EQ(cSourceBlock("AudioIn").getName(), "AudioIn");
}

TEST(Container, OwnPortsAreCreatedOnFirstUse) {
    auto root = makeContainer("Root", "in,1,out,3");
    auto a = std::make_shared<cScaleBlock>("Root/a");
    root->addBlock("a", a);
    root->connect("inAudio", "a.in");
    root->connect("inSide", "a.in");
    root->connect("a.out", "outAudio");
    root->connect("inMidi", "a.in");
    auto manager = root->getPortManager();
    // Ids are listed in order of creation, not sorted. Inputs count up from 0 and outputs from
    // 1000, so inMidi, created last, gets 2 and still follows 1000.
    EXPECT_EQ(manager->getPortIds(), (std::vector<int32_t>{0, 1, 1000, 2}));
    EXPECT_EQ(manager->getPortId("inAudio"), 0);
    EXPECT_EQ(manager->getPortId("inSide"), 1);
    EXPECT_EQ(manager->getPortId("outAudio"), 1000);
    EXPECT_EQ(manager->getPortChannels(0), 1);
    EXPECT_EQ(manager->getPortChannels(1000), 3);
    EXPECT_EQ(manager->getPortChannels(2), 0);  // "inMidi"
    EXPECT_EQ(manager->getPortName(0, true), "Root.inAudio");
    // An own input used later as a target simply gains an input.
    root->connect("a.out", "inSide");
    EXPECT_EQ(portData(*root, 1).fInputs.size(), 1u);
}

TEST(Container, PullsPassThroughTheContainersPorts) {
    auto root = makeContainer("Root");
    auto source = std::make_shared<cSourceBlock>("Root/src");
    root->addBlock("src", source);
    root->addBlock("inner", makeContainer("Root/inner"));
    root->addBlock("inner/scale", std::make_shared<cScaleBlock>("Root/inner/scale", 2.0f));
    root->connect("inner/inAudio", "inner/scale.in");  // a nested connect
    root->connect("inner/scale.out", "inner/outAudio");
    root->connect("src.out", "inner.inAudio");
    root->connect("inner.outAudio", "outAudio");
    EXPECT_EQ(root->getBlock("inner/scale")->getPath(), "Root/inner/scale");
    root->prepare(48000.0f);
    auto buffer = makeBuffer(2);
    // The pull runs from the root's outAudio through inner's outAudio to scale, then through
    // inner's inAudio to src. Channel 1 of the source is 1 + 1 = 2, and the scaler doubles it to
    // 4.
    pullPort(*root, 1000, buffer, 0);
    EXPECT_EQ(buffer.fGain, 1.0f);
    EXPECT_FLOAT_EQ(buffer.fChannels[1][0], 4.0f);
}

TEST(Container, ErrorsLeaveTheGraphWhole) {
    auto root = makeContainer("Root");
    auto a = std::make_shared<cScaleBlock>("Root/a");
    root->addBlock("a", a);
    root->addBlock("box", makeContainer("Root/box"));
    const struct {
        const char* name;
        std::function<void()> call;
        std::string text;
    } kCases[] = {
        {"missing child", [&] { root->connect("b.out", "a.in"); }, "Unknown block: b,b.out"},
        {"missing port", [&] { root->connect("a.nope", "a.in"); }, "Unknown port: Root/a.nope"},
        {"target into a grandchild", [&] { root->connect("a.out", "box/x.in"); }, "Unknown block: box/x,box/x.in"},
        {"taken name", [&] { root->addBlock("a", std::make_shared<cScaleBlock>("Root/a")); },
         "Block already exists: a"},
        {"a container into itself", [&] { root->addBlock("self", root); }, "Block cycle: self"},
        {"a container into its child", [&] { root->addBlock("box/up", root); }, "Block cycle: up"},
        {"a child into itself", [&] { root->addBlock("box/box", root->getBlock("box")); }, "Block cycle: box"},
        {"add under a missing child", [&] { root->addBlock("zz/a", std::make_shared<cScaleBlock>("x")); },
         "Unknown block: zz/a"},
        {"add under a non-container", [&] { root->addBlock("a/b", std::make_shared<cScaleBlock>("x")); },
         "Unknown block: a/b"},
        {"connect in a missing child", [&] { root->connect("zz/a.out", "zz/b.in"); }, "Unknown block: zz/a.out"},
        {"connect in a non-container", [&] { root->connect("a/x.out", "a/y.in"); }, "Unknown block: a/x.out"},
        {"target in another child", [&] { root->connect("box/inAudio", "other/b.in"); }, "Unknown block: other/b.in"},
        {"target shares only a prefix", [&] { root->connect("box/inAudio", "boxer/b.in"); }, "Unknown block: boxer/b.in"},
    };
    // Each call runs twice, first to compare the message and then to check the exception type.
    // That relies on a refused call leaving nothing behind that could change the second outcome.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf(c.call), c.text);
        try {
            c.call();
        } catch (const Block::cConnectException&) {
        } catch (...) {
            ADD_FAILURE() << "not a cConnectException";
        }
    }
    EXPECT_EQ(root->getBlocks().size(), 2u);
    EXPECT_TRUE(root->getBlock("box")->getConstructInterface()->getBlocks().empty());
    EXPECT_EQ(root->getBlock("a"), a);
    // Looking up a missing path gives an empty pointer and does not throw, unlike connect and
    // addBlock.
    EXPECT_FALSE(root->getBlock("nothing"));
    EXPECT_FALSE(root->getBlock("zz/a"));
    EXPECT_FALSE(root->getBlock("a/b"));
    EXPECT_TRUE(portData(*a, 0).fInputs.empty());
    EXPECT_TRUE(root->getPortManager()->getPortIds().empty());
    // prepare goes down into the children, so a container that had ended up inside itself would
    // recurse without end here.
    EXPECT_NO_THROW(root->prepare(48000.0f));
}

TEST(Container, PreparesChildrenInNameOrder) {
    // The record is global and outlives the test, so names left from an earlier run in the same
    // process must go first.
    gPrepared.clear();
    auto root = makeContainer("Root");
    for (const char* name : {"m", "b", "z", "a"}) root->addBlock(name, std::make_shared<cPrepareRecorder>(std::string("Root/") + name));
    root->prepare(48000.0f);
    EXPECT_EQ(gPrepared, (std::vector<std::string>{"a", "b", "m", "z"}));
    std::vector<std::string> added;
    for (Block::iBlock* child : root->getBlocks()) added.push_back(child->getName());
    EXPECT_EQ(added, (std::vector<std::string>{"m", "b", "z", "a"}));
}

namespace {

// Counts the restarts it is given.
template <class tBlock>
class cRestartCounter final : public tBlock {
public:
    using tBlock::tBlock;
    // Counts without calling the base restart, so a pull that comes out fresh afterwards owes it
    // to the ports' data being reset.
    void restart() noexcept override { ++fRestarts; }
    int fRestarts = 0;
};

} // namespace

// A host's restart of the graph (restartWithPorts on the root) reaches every block below it,
// in nested containers too, each once, and the data of every port, the containers' own
// included: a pull of the batch time last pulled then pulls afresh, where before it a port
// answers that batch from what it kept.
TEST(Container, ARestartReachesEveryBlockAndPortBelowIt) {
    // box mixes the source times 2 from deep/s with the source times 3 from t, so outAudio is 5
    // times the source, while outSrc passes it unscaled. The scalers sit at different depths, so a
    // restart that stopped inside box would leave the deeper count at 0.
    auto root = makeContainer("Root");
    auto src = std::make_shared<cRestartCounter<cSourceBlock>>("Root/src");
    auto deep = std::make_shared<cRestartCounter<cScaleBlock>>("Root/box/deep/s", 2.0f);
    auto side = std::make_shared<cRestartCounter<cScaleBlock>>("Root/box/t", 3.0f);
    root->addBlock("src", src);
    root->addBlock("box", makeContainer("Root/box"));
    root->addBlock("box/deep", makeContainer("Root/box/deep"));
    root->addBlock("box/deep/s", deep);
    root->addBlock("box/t", side);
    root->connect("box/deep/inAudio", "box/deep/s.in");
    root->connect("box/deep/s.out", "box/deep/outAudio");
    root->connect("box/inAudio", "box/deep.inAudio");
    root->connect("box/inAudio", "box/t.in");  // the box's own input, two consumers
    root->connect("box/deep.outAudio", "box/outAudio");
    root->connect("box/t.out", "box/outAudio");  // the box's own output, two inputs
    root->connect("src.out", "box.inAudio");
    root->connect("src.out", "outSrc");  // two consumers: the port keeps the batch
    root->connect("box.outAudio", "outAudio");
    root->prepare(48000.0f);
    const int32_t outAudio = root->getPortManager()->getPortId("outAudio");
    const int32_t outSrc = root->getPortManager()->getPortId("outSrc");
    // Both outputs of one batch: the gain and the last channel's sample of each.
    const auto pullBoth = [&](int32_t iBatchTime) {
        std::vector<float> result;
        for (int32_t id : {outAudio, outSrc}) {
            auto buffer = makeBuffer(2);
            pullPort(*root, id, buffer, iBatchTime);
            result.push_back(buffer.fGain);
            // At gain 0 the samples carry no meaning, so a fixed 0 is recorded and silent results
            // stay comparable.
            result.push_back(buffer.fGain != 0.0f ? buffer.fChannels[1][0] : 0.0f);
        }
        return result;
    };
    EXPECT_EQ(pullBoth(0), (std::vector<float>{1.0f, 10.0f, 1.0f, 2.0f}));  // (1 + 1) * (2 + 3); 1 + 1
    src->fValue = 2.0f;
    // With the source value at 2, channel 1 gives 2 + 1 = 3 and the mix 3 * (2 + 3) = 15.
    const std::vector<float> fresh{1.0f, 15.0f, 1.0f, 3.0f};
    EXPECT_NE(pullBoth(0), fresh);  // the batch was pulled: the ports answer from what they kept
    // The batch time is the same before and after, so a changed answer shows that the kept data
    // was dropped, not that a new batch was asked for.
    Block::restartWithPorts(*root);
    EXPECT_EQ(src->fRestarts, 1);
    EXPECT_EQ(side->fRestarts, 1);
    EXPECT_EQ(deep->fRestarts, 1);
    EXPECT_EQ(pullBoth(0), fresh);
    EXPECT_EQ(src->fCalls, 2);  // once before the restart, once after: its kept batch served the second consumer
}

namespace {

// src -> a -> b -> outAudio, src also feeding c (two consumers); d and e both feed f (two
// inputs); the nested box passes inAudio to its own scaler.
struct cOptimisedGraph {
    std::shared_ptr<cContainer> root = makeContainer("Root");
    std::shared_ptr<cSourceBlock> src = std::make_shared<cSourceBlock>("Root/src");
    std::shared_ptr<cScaleBlock> a = std::make_shared<cScaleBlock>("Root/a", 0.5f);
    std::shared_ptr<cScaleBlock> b = std::make_shared<cScaleBlock>("Root/b", 3.0f);
    std::shared_ptr<cScaleBlock> c = std::make_shared<cScaleBlock>("Root/c", 1.0f);
    std::shared_ptr<cSourceBlock> d = std::make_shared<cSourceBlock>("Root/d");
    std::shared_ptr<cSourceBlock> e = std::make_shared<cSourceBlock>("Root/e");
    std::shared_ptr<cScaleBlock> f = std::make_shared<cScaleBlock>("Root/f", 1.0f);

    cOptimisedGraph() {
        root->addBlock("src", src);
        root->addBlock("a", a);
        root->addBlock("b", b);
        root->addBlock("c", c);
        root->addBlock("d", d);
        root->addBlock("e", e);
        root->addBlock("f", f);
        root->addBlock("box", makeContainer("Root/box"));
        root->addBlock("box/s", std::make_shared<cScaleBlock>("Root/box/s", 2.0f));
        root->connect("src.out", "a.in");
        root->connect("src.out", "c.in");
        root->connect("a.out", "b.in");
        root->connect("box/inAudio", "box/s.in");
        root->connect("box/s.out", "box/outAudio");
        root->connect("b.out", "box.inAudio");
        // The root's outputs get their ids in the order they are first named here: outAudio 1000,
        // outC 1001, outF 1002 and outIn 1003. pullAll relies on these numbers, so a reordered
        // connect would change what its results mean.
        root->connect("box.outAudio", "outAudio");
        root->connect("c.out", "outC");
        root->connect("d.out", "f.in");
        root->connect("e.out", "f.in");
        root->connect("f.out", "outF");
        root->connect("inAudio", "outIn");
        root->prepare(48000.0f);
    }
    // One batch of every output: the gain and first sample of each.
    std::vector<float> pullAll(int32_t iBatchTime) {
        std::vector<float> result;
        for (int32_t id : {1000, 1001, 1002, 1003}) {
            auto buffer = makeBuffer(2);
            pullPort(*root, id, buffer, iBatchTime);
            result.push_back(buffer.fGain);
            result.push_back(buffer.fGain != 0.0f ? buffer.fChannels[1][0] * buffer.fGain : 0.0f);
        }
        return result;
    }
};

} // namespace

TEST(Container, OptimisationBypassesOnlyOneToOnePorts) {
    cOptimisedGraph graph;
    cTraceCapture trace;
    Block::optimiseBlockSystem(graph.root.get());
    // src keeps its output port because a and c share its batch, and f keeps its input because d
    // and e must be summed there. The input of c has one source and one consumer, so it can go
    // even though the port feeding it stays.
    const struct {
        Block::iBlock* block;
        int32_t port;
        bool bypassed;
    } kCases[] = {
        {graph.a.get(), 0, true},      {graph.a.get(), 1000, true},   {graph.b.get(), 0, true},
        {graph.src.get(), 1000, false},  // two consumers
        {graph.f.get(), 0, false},       // two inputs
        {graph.c.get(), 0, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.block->getPath() + "." + std::to_string(c.port));
        cPortData& data = portData(*c.block, c.port);
        EXPECT_EQ(data.fInputs.empty() && data.fBackConnections.empty(), c.bypassed);
    }
    // The root's own ports stay, the nested box's are bypassed.
    for (int32_t id : graph.root->getPortManager()->getPortIds()) EXPECT_FALSE(portData(*graph.root, id).fInputs.empty() &&
                                                                                  portData(*graph.root, id).fBackConnections.empty());
    // The nested box has neighbours inside the graph on both sides that can be joined directly.
    // The root's ports are pulled from outside by id, so they must survive.
    EXPECT_TRUE(portData(*graph.root->getBlock("box"), 0).fInputs.empty());
    EXPECT_TRUE(trace.saw("BLOCK: optimising away port: Root/a.in"));
    // a's output pointer now designates b's own input record (both ports bypassed).
    EXPECT_EQ(graph.a->fOut, &graph.b->fInRecord);
}

TEST(Container, OptimisedGraphSoundsTheSame) {
    cOptimisedGraph plain;
    cOptimisedGraph optimised;
    Block::optimiseBlockSystem(optimised.root.get());
    // The constructor has already prepared this graph, so this also checks that prepare works once
    // the connections have been rewired.
    optimised.root->prepare(48000.0f);
    int32_t t = 0;
    auto step = [&](auto&& change) {
        // Both graphs get the change before either is pulled. t is captured by reference, so a
        // change that wakes an output sees the time of the batch about to be pulled. It grows by
        // 64, one batch of frames, so no step repeats a batch time.
        change(plain);
        change(optimised);
        EXPECT_EQ(plain.pullAll(t), optimised.pullAll(t)) << "batch " << t;
        t += 64;
    };
    step([](cOptimisedGraph&) {});
    step([](cOptimisedGraph& g) { g.src->fGain = 0.0f; });  // silence puts the chains to sleep
    step([](cOptimisedGraph& g) { g.src->fGain = 0.5f; });  // still asleep: no wake-up yet
    step([&](cOptimisedGraph& g) { g.src->wakeOutput(t); });
    // Now one of the two inputs of f falls silent while e sounds on, so f must carry on with a
    // single source and take d back at gain 2 once it is woken.
    step([](cOptimisedGraph& g) { g.d->fGain = 0.0f; });
    step([&](cOptimisedGraph& g) {
        g.d->fGain = 2.0f;
        g.d->wakeOutput(t);
    });
    // Equal call counts show that the bypass neither adds pulls of src nor loses them, which equal
    // sound alone could hide.
    EXPECT_EQ(plain.src->fCalls, optimised.src->fCalls);
}

/*
 * Holds named blocks, wires their ports together and passes prepare and restart down the tree. In
 * a path, a slash leads into a nested container and a dot separates a block from its port; a name
 * without a dot is a port of the container itself, created on first use. fBlockMap owns the
 * blocks, while fBlocks lists the same ones as plain pointers in the order they were added. Blocks
 * must be added before a connect names them, and optimiseRemovePorts works on connections already
 * made.
 */
#include "BlockContainer.h"

#include "BlockPorts.h"
#include "CSVParser.h"
#include "LogUtils.h"
#include "TQExceptions.h"

#include <cctype>
#include <cstdint>
#include <set>

namespace Block {

namespace {

constexpr const char* kUnknownBlock = "Unknown block";
constexpr const char* kUnknownPort = "Unknown port";
constexpr const char* kBlockExists = "Block already exists";
constexpr const char* kBlockCycle = "Block cycle";
constexpr const char* kBadChannelCount = "cContainer: bad channel count: ";
constexpr const char* kBadArguments = "cContainer: bad argument string: ";

// A decimal count read the way atoi reads it (blanks, a sign, digits, anything after is
// ignored; no digits give 0), checked against the channel limit instead of overflowing.
int32_t readChannelCount(const char* iCell) {
    const char* p = iCell;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    // Steps past either sign; only a minus sets the flag.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        value = value * 10 + (*p - '0');
        if (value > kMaxChannels) break;  // out of range already; no overflow
    }
    if (negative) value = -value;
    // A cell without digits passes as 0 channels, while "-1" throws.
    if (value < 0 || value > kMaxChannels) MARZEL_THROW(std::runtime_error(std::string(kBadChannelCount) + iCell));
    return static_cast<int32_t>(value);
}

// Withdraws the registrations of every block below iContainer (nested containers included).
void withdrawBelow(iConstruct& iContainer) noexcept {
    for (iBlock* child : iContainer.getBlocks()) {
        // Nested containers are emptied first, so the deepest registrations go first. Children not
        // derived from abcBlock are passed over.
        if (iConstruct* inner = child->getConstructInterface()) withdrawBelow(*inner);
        if (auto* block = dynamic_cast<abcBlock*>(child)) block->withdrawRegistrations();
    }
}

iConstruct* containerOf(const std::map<std::string, pBlock>& iBlocks, const std::string& iName) {
    const auto found = iBlocks.find(iName);
    // A missing name and a block that is no container give the same null, so callers need only one
    // check.
    return found == iBlocks.end() || !found->second ? nullptr : found->second->getConstructInterface();
}

// Whether iTarget is iFrom or lies below it. Each container is walked once, so a block
// shared by several containers costs no more than one.
bool reaches(iBlock* iFrom, const iBlock* iTarget) {
    std::vector<iBlock*> pending{iFrom};
    std::set<const iBlock*> seen;
    while (!pending.empty()) {
        iBlock* block = pending.back();
        pending.pop_back();
        // Tested before the container check, so iFrom itself counts as a hit, which stops a
        // container from being added to itself.
        if (block == iTarget) return true;
        iConstruct* construct = block->getConstructInterface();
        // Only containers enter the seen set; a plain block has nothing below it to walk.
        if (construct == nullptr || !seen.insert(block).second) continue;
        pending.insert(pending.end(), construct->getBlocks().begin(), construct->getBlocks().end());
    }
    return false;
}

} // namespace

cContainer::cContainer(const cCreateArguments& iArgs) : abcBlock(iArgs) {
    const std::string& text = fArgs.fArgString;
    if (text.empty()) return;
    std::vector<std::string> cells;
    try {
        CSVParser<char> parser(text.c_str(), static_cast<int64_t>(text.size()), ',', '"', '\r', '\n');
        // Only the first row counts; further rows are ignored.
        if (parser.GetRowCount() > 0) cells = parser.fRows[0];
    } catch (const xTQException& e) {
        MARZEL_THROW(std::runtime_error(std::string(kBadArguments) + e.what()));
    }
    for (size_t i = 0; i < cells.size(); ++i) {
        const bool in = cells[i] == "in";
        // For "in,2,out,1" the loop reads 2 after "in", skips that cell, then reads 1 after "out".
        // Other cells are stepped over one at a time, and a keyword in the last cell has no
        // effect. If a keyword is repeated, its last count stands.
        if (!in && cells[i] != "out") continue;
        if (i + 1 >= cells.size()) break;
        (in ? fNumInChannels : fNumOutChannels) = readChannelCount(cells[i + 1].c_str());
        ++i;
    }
}

cContainer::~cContainer() {
    // The destructor body runs before the members are destroyed, so the pointers in fBlocks still
    // lead to live children here.
    withdrawBelow(*this);
    withdrawRegistrations();
}

pBlock cContainer::getBlock(const std::string& iPath) {
    const size_t slash = iPath.find('/');
    if (slash == std::string::npos) {
        const auto found = fBlockMap.find(iPath);
        return found == fBlockMap.end() ? pBlock() : found->second;
    }
    // For "a/b/c" this container resolves "a" and hands "b/c" to it. A step that fails gives an
    // empty pointer, not an exception.
    iConstruct* child = containerOf(fBlockMap, iPath.substr(0, slash));
    return child ? child->getBlock(iPath.substr(slash + 1)) : pBlock();
}

void cContainer::addBlock(const std::string& iName, const pBlock& iBlock) {
    const size_t slash = iName.find('/');
    if (slash != std::string::npos) {
        // Containers along the path must already exist; none is created on the way.
        iConstruct* child = containerOf(fBlockMap, iName.substr(0, slash));
        if (child == nullptr) MARZEL_THROW(cConnectException(kUnknownBlock, iName));
        child->addBlock(iName.substr(slash + 1), iBlock);
        return;
    }
    if (!iBlock) MARZEL_THROW(cConnectException(kUnknownBlock, iName));
    // Replacing the entry would destroy a block that fBlocks and its connections point into.
    if (fBlockMap.count(iName) != 0) MARZEL_THROW(cConnectException(kBlockExists, iName));
    // A container inside itself would make prepare and every path look-up endless.
    if (reaches(iBlock.get(), this)) MARZEL_THROW(cConnectException(kBlockCycle, iName));
    // With the room reserved, push_back cannot throw. If reserve or emplace throws, neither list
    // has gained the block.
    fBlocks.reserve(fBlocks.size() + 1);  // both or neither
    fBlockMap.emplace(iName, iBlock);
    fBlocks.push_back(iBlock.get());
}

// Gives back a half-filled connection: the port found sits in the from fields even when it is
// meant as a target, and connect takes both ends from there. iAsSource matters only for the
// container's own ports.
cConnection cContainer::getConnection(const std::string& iPortPath, bool iAsSource) {
    const size_t dot = iPortPath.find('.');
    if (dot == std::string::npos) {
        int32_t id = fPortManager->getPortId(iPortPath);
        if (id == -1) {
            // Seen from inside, the container's input is a source for its children, so a new name
            // used as a source becomes an input and one used as a target an output. A name already
            // registered keeps its kind, whichever way it is used later.
            int32_t& last = iAsSource ? fLastInputId : fLastOutputId;
            // A port with "Midi" in its name gets no audio channels, whatever the argument string
            // said.
            const int32_t channels = iPortPath.find("Midi") != std::string::npos ? 0
                                     : iAsSource                                  ? fNumInChannels
                                                                                  : fNumOutChannels;
            fPortManager->registerPort(nullptr, iPortPath, last + 1, channels);
            id = ++last;  // only once registered
        }
        return cConnection(fPortManager->getProcessor(id), id, nullptr, -1, true);
    }
    const std::string blockName = iPortPath.substr(0, dot);
    const std::string portName = iPortPath.substr(dot + 1);
    // The name is looked up in this container only. If a target has a slash but its source has
    // none, the slash stays in the name and the look-up throws.
    const auto found = fBlockMap.find(blockName);
    if (found == fBlockMap.end()) MARZEL_THROW(cConnectException(kUnknownBlock, blockName + "," + iPortPath));
    const pPortManager manager = found->second->getPortManager();
    const int32_t id = manager ? manager->getPortId(portName) : -1;
    if (id == -1) MARZEL_THROW(cConnectException(kUnknownPort, found->second->getPath() + "." + portName));
    return cConnection(manager->getProcessor(id), id, nullptr, -1, true);
}

void cContainer::connect(const std::string& iFrom, const std::string& iTo) {
    const size_t slash = iFrom.find('/');
    if (slash != std::string::npos) {
        // Both paths must lead into the same child container.
        const std::string childName = iFrom.substr(0, slash);
        iConstruct* child = containerOf(fBlockMap, childName);
        if (child == nullptr) MARZEL_THROW(cConnectException(kUnknownBlock, iFrom));
        // The slash is part of the comparison: from "fx/a.out", the target "fx/b.in" matches but
        // "fx2/b.in" does not. The child then receives "a.out" and "b.in".
        if (iTo.compare(0, slash + 1, iFrom, 0, slash + 1) != 0) MARZEL_THROW(cConnectException(kUnknownBlock, iTo));
        child->connect(iFrom.substr(slash + 1), iTo.substr(slash + 1));
        return;
    }
    if (gLogUtilsTraceVerbose) Tavik::trace("connecting: %s to %s", iFrom.c_str(), iTo.c_str());
    // Both ends are resolved before anything is joined, so an unknown target throws without
    // leaving a connection behind.
    const cConnection source = getConnection(iFrom, true);
    const cConnection target = getConnection(iTo, false);
    cConnection connection(source.fFrom, source.fFromPort, target.fFrom, target.fFromPort, true);
    connection.connect();
}

void cContainer::prepare(float iSampleRate) {
    // Children are visited in name order, not in the order they were added. Each block is prepared
    // before the processors behind its ports, and the container's own ports come last.
    for (const auto& [name, child] : fBlockMap) {
        child->prepare(iSampleRate);
        const pPortManager manager = child->getPortManager();
        if (!manager) continue;
        for (int32_t id : manager->getPortIds())
            if (iProcessor* data = manager->getProcessor(id)) data->prepare(iSampleRate);
    }
    for (int32_t id : fPortManager->getPortIds())
        if (iProcessor* data = fPortManager->getProcessor(id)) data->prepare(iSampleRate);
}

// audio thread: no allocation, no blocking lock, no I/O
void cContainer::restart() noexcept {
    // The container's own ports are restarted by restartWithPorts, as any block's are.
    for (const auto& [name, child] : fBlockMap) restartWithPorts(*child);
}

// audio thread: no allocation, no blocking lock, no I/O
void restartWithPorts(iBlock& iBlock) noexcept {
    iBlock.restart();
    // The block keeps its manager alive: the copy is never the last owner.
    const pPortManager manager = iBlock.getPortManager();
    if (manager == nullptr) return;
    // The ports follow the block's own restart. An id without a processor is skipped.
    for (int32_t id : manager->getPortIds())
        if (iProcessor* data = manager->getProcessor(id)) data->restart();
}

pBlock createContainerBlock(const cCreateArguments& iArgs) {
    Tavik::cScopeTrace scope(true);
    scope("Block::pBlock Block::createContainerBlock(const Block::cCreateArguments &)");
    return std::make_shared<cContainer>(iArgs);
}

void optimiseRemovePorts(iBlock* iContainer) {
    iConstruct* construct = iContainer ? iContainer->getConstructInterface() : nullptr;
    if (construct == nullptr) return;
    // Only the children's ports are examined, so those of the outermost container stay. Nested
    // containers are handled before their own ports are looked at.
    for (iBlock* child : construct->getBlocks()) {
        if (child->getConstructInterface() != nullptr) optimiseRemovePorts(child);
        const pPortManager manager = child->getPortManager();
        if (!manager) continue;
        for (int32_t id : manager->getPortIds()) {
            auto* data = dynamic_cast<cPortData*>(manager->getProcessor(id));
            // Only a port with exactly one input and one target can be replaced by a direct
            // connection; with two of either, it stays.
            if (data == nullptr || data->fInputs.size() != 1 || data->fBackConnections.size() != 1) continue;
            if (gLogUtilsTraceVerbose) Tavik::trace("BLOCK: optimising away port: %s", data->fFullName.c_str());
            // Both connections are copied first, so their ends can still be read after the
            // disconnects, whatever those do to the port's lists.
            cConnection input = data->fInputs[0];
            cConnection fed = *data->fBackConnections[0];
            input.disconnect();
            fed.disconnect();
            // A to port to B becomes A to B: the source end comes from the input, the target end
            // from the connection it fed, and the awake flag from the input.
            cConnection bypass(input.fFrom, input.fFromPort, fed.fTo, fed.fToPort, input.fAwake);
            bypass.connect();
        }
    }
}

void optimiseBlockSystem(iBlock* iRoot) { optimiseRemovePorts(iRoot); }

} // namespace Block

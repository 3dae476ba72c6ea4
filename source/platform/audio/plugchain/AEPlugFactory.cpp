// CreatePlug: the name table and the dispatch to each plug's creation function.
#include "AEPlug.h"
#include "AEPlugCreators.h"

#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

// Turns a plug name into a new plug instance in two steps: the name is looked up in a map to get
// its position in this list, and a switch on that position calls the creation function. The
// position is therefore the case number in CreatePlug, so inserting or reordering names means
// renumbering the cases with them. The same list feeds GetPlugNames, which returns the names in
// this order.
constexpr const char* kPlugNames[] = {"gain",     "tqgain",       "delay",          "panWidth", "lp6",      "hp6",
                                      "lp12",     "bp12",         "hp12",           "notch12",  "lpShelf",  "hpShelf",
                                      "bpPeak",   "satLimit",     "distort",        "modernSoftComp", "tapeSat",
                                      "roomVerb", "hallVerb",     "plateVerb",      "ambienceVerb",   "magicDistort"};

// Built once by its own initialiser, so chains of several instances may be built at once.
const std::map<std::string, int>& nameTable() {
    static const std::map<std::string, int> sTable = [] {
        std::map<std::string, int> table;
        // Position 4, "lp6", becomes the value 4 and so reaches createLHP6Plug(0). emplace keeps
        // the first entry if a name is listed twice.
        for (int i = 0; i < static_cast<int>(std::size(kPlugNames)); ++i) table.emplace(kPlugNames[i], i);
        return table;
    }();
    return sTable;
}

} // namespace

const std::vector<std::string>& GetPlugNames() {
    static const std::vector<std::string> sNames(std::begin(kPlugNames), std::end(kPlugNames));
    return sNames;
}

// The match is exact and case-sensitive. An unknown name gives an empty pointer, so callers must
// test the result before using it.
pAEPlug CreatePlug(const std::string& iName, std::shared_ptr<Model::iStore> /*iStore: no plug uses it*/) {
    const auto& table = nameTable();
    const auto found = table.find(iName);
    if (found == table.end()) return {};
    using namespace AEPlugs;
    switch (found->second) {
        case 0: return createGainPlug();
        case 1: return createTQGainPlug();
        case 2: return createDelayPlug();
        case 3: return createPanWidthPlug();
        case 4: return createLHP6Plug(0);
        case 5: return createLHP6Plug(1);
        case 6: return createBiQuadPlug(0);
        case 7: return createBiQuadPlug(1);
        case 8: return createBiQuadPlug(2);
        case 9: return createBiQuadPlug(3);
        // The filter types do not follow list order from here: lpShelf, hpShelf and bpPeak map to
        // 5, 6 and 4.
        case 10: return createBiQuadPlug(5);
        case 11: return createBiQuadPlug(6);
        case 12: return createBiQuadPlug(4);
        case 13: return createSaturatingLimiter();
        case 14: return createSingleBandDistortion();
        case 15: return CreateModernCompPlugIn();
        case 16: return CreateTapeSatPlugIn();
        case 17: return CreateOrvVerbPlugIn(1);
        case 18: return CreateOrvVerbPlugIn(2);
        case 19: return CreateOrvVerbPlugIn(3);
        // ambienceVerb is listed after the other reverbs but selects algorithm 0.
        case 20: return CreateOrvVerbPlugIn(0);
        case 21: return createMagicDistortion();
        default: return {};
    }
}

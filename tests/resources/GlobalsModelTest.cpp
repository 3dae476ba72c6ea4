// The model of a new instance from "Params.csv", the meta-value operations of the globals
// and the model debug dump.
#include "BrelTestWriter.h"
#include "DebugUtils.h"
#include "LogUtils.h"
#include "MarzelGlobals.h"
#include "TestErrors.h"
#include "MarzelResourceScanner.h"
#include "ScopedLocale.h"
#include "TestFolders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <variant>

namespace fs = std::filesystem;
using MarzelTest::cRerootedUser;
using MarzelTest::errorOf;
using MarzelTest::readTextFile;
using MarzelTest::writeTextFile;

namespace {

// Both folders are relative to the root that the re-rooted user provides, so joining them to fUser
// gives the application and user domain folders of this test alone.
const fs::path kAppFolder = "share/Tavik Audio/Halverd/App";
const fs::path kUserFolder = "data/Halverd/-1";
// Each store made here starts with these two objects at ids 0 and 1. The first object of a table
// therefore gets id 2.
const std::vector<std::string> kStoreOwn = {"InstanceId", "InstanceCount"};

// Walks the ids from 0 upwards, so a comparison with the result checks the order of creation as
// well as the names.
std::vector<std::string> namesOf(const Model::pStore& iStore) {
    std::vector<std::string> names;
    for (int32_t id = 0; id < iStore->getObjectCount(); ++id) names.emplace_back(iStore->getName(id));
    return names;
}

std::vector<std::string> withStoreOwn(const std::vector<std::string>& iNames) {
    std::vector<std::string> all = kStoreOwn;
    all.insert(all.end(), iNames.begin(), iNames.end());
    return all;
}

// The raw bytes of a set object as ids.
std::vector<int32_t> setIds(const Model::pStore& iStore, const char* iName) {
    const int32_t id = iStore->nameToId(iName);
    // The marker -99 keeps a missing set apart from an empty one: an expectation of no members
    // fails if the object does not exist.
    if (id < 0) return {-99};
    std::vector<char> bytes(static_cast<size_t>(iStore->getStringSize(id)));
    iStore->getString(id, bytes.data(), static_cast<int32_t>(bytes.size()));
    // Each id takes four bytes, so 8 bytes give two ids. The division drops a remainder of one to
    // three bytes, which is why a size that matters is also checked by itself.
    std::vector<int32_t> ids(bytes.size() / 4);
    // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
    if (!ids.empty()) std::memcpy(ids.data(), bytes.data(), ids.size() * 4);
    return ids;
}

std::string stringOf(const Model::pStore& iStore, const std::string& iName) {
    std::string text;
    // The call yields a reference to the local text; returning by value copies it before the local
    // goes away.
    return iStore->getString(iStore->nameToId(iName.c_str()), text);
}

// A float, a text, or nothing (the object must not exist).
using tExpected = std::variant<std::monostate, float, std::string>;

// Checks existence first, then type, then value. An expectation written as {} is the monostate and
// means that no object has this name.
void expectObject(const Model::pStore& iStore, const std::string& iName, const tExpected& iExpected) {
    SCOPED_TRACE(iName);
    const int32_t id = iStore->nameToId(iName.c_str());
    if (std::holds_alternative<std::monostate>(iExpected)) {
        EXPECT_EQ(id, -1);
        return;
    }
    // A fatal failure leaves only this helper; the calling test goes on with its next expectation.
    ASSERT_GE(id, 0);
    if (const float* value = std::get_if<float>(&iExpected)) {
        EXPECT_EQ(iStore->getType(id), Model::kTypeFloat);
        const float actual = iStore->getFloat(id);
        // NaN never equals itself, so it needs a test of its own. Other floats are compared
        // exactly, without tolerance.
        if (std::isnan(*value))
            EXPECT_TRUE(std::isnan(actual));
        else
            EXPECT_EQ(actual, *value);
    } else {
        EXPECT_EQ(iStore->getType(id), Model::kTypeString);
        EXPECT_EQ(stringOf(iStore, iName), std::get<std::string>(iExpected));
    }
}

class GlobalsModel : public ::testing::Test {
protected:
    // The scan cache is process-wide: no domain list of an earlier test's folders is reused.
    void SetUp() override { resetFileScanCache(); }
    // The globals go first, while the re-rooted folders still exist, and the cache is cleared
    // after them so that the next test starts with no scan from this one.
    void TearDown() override {
        fGlobals.reset();
        resetFileScanCache();
    }

    // Writes the table at the top of the application domain; the globals, once built, find a
    // top-level flat name without a rescan, so a test may rewrite it between builds.
    Model::pStore build(const std::string& iTable, int iCapacity = 1000) {
        // The file is written before globals() is called, so globals that are built by this very
        // call already find the table in their first scan.
        writeTextFile(fUser / kAppFolder / "Params.csv", iTable);
        return globals()->createModelForNewInstance(iCapacity);
    }
    pMarzelGlobals& globals() {
        // Built on first use, not in SetUp, so that a test can put its files in place first. Later
        // calls in the same test get the same object.
        if (!fGlobals) fGlobals = getMarzelGlobals();
        return fGlobals;
    }

    // Declared before fGlobals and so destroyed after it: the globals never outlive the folders
    // they were built on.
    cRerootedUser fUser;
    pMarzelGlobals fGlobals;
};

} // namespace

//==== the model from the table ====

TEST_F(GlobalsModel, ExampleTableGivesObjectsMetaValuesAndSets) {
    Model::pStore store = build(
        "SymbolName,Default,Type,HostTextStyle,Set_State,Set_HostExposed\n"
        "Gain,0.5,float,,x,x\n"
        "Mode,2,int,%d,x,\n");
    // Each row creates its value, then Default, Type and HostTextStyle where they apply; the sets
    // follow after the last row. Here Gain gets id 2, Gain.Default 3, Mode 4 and Set_State 8.
    EXPECT_EQ(namesOf(store), withStoreOwn({"Gain", "Gain.Default", "Mode", "Mode.Default", "Mode.Type",
                                            "Mode.HostTextStyle", "Set_State", "Set_HostExposed"}));
    expectObject(store, "Gain", 0.5f);
    expectObject(store, "Gain.Default", 0.5f);
    // A float row creates no Type object, and an empty style cell creates no HostTextStyle object.
    // Their absence is the result, not a value of zero or an empty text.
    expectObject(store, "Gain.Type", {});
    expectObject(store, "Gain.HostTextStyle", {});
    expectObject(store, "Mode", 2.0f);
    expectObject(store, "Mode.Default", 2.0f);
    // The type is stored as a float code: 1 for string, 2 for bool and 3 for int.
    expectObject(store, "Mode.Type", 3.0f);
    expectObject(store, "Mode.HostTextStyle", std::string("%d"));

    const int32_t gain = store->nameToId("Gain");
    const int32_t mode = store->nameToId("Mode");
    EXPECT_EQ(store->getType(store->nameToId("Set_State")), Model::kTypeString);
    // Two members of four bytes each. The ids are raw bytes in a string object, so zero bytes
    // among them are data and the size must be asked for, not measured as text.
    EXPECT_EQ(store->getStringSize(store->nameToId("Set_State")), 8);
    EXPECT_EQ(setIds(store, "Set_State"), (std::vector<int32_t>{gain, mode}));
    EXPECT_EQ(setIds(store, "Set_HostExposed"), (std::vector<int32_t>{gain}));
}

TEST_F(GlobalsModel, OneRowGivesItsValueTypeAndMetaValues) {
    struct cCase {
        // The trailing comma of each row leaves its HostTextStyle cell empty, which is why no case
        // may create that object.
        const char* row;
        tExpected value;
        tExpected defaultMeta;
        tExpected typeMeta;
    };
    // A numeric default of zero creates no Default object, while a string default creates one even
    // if empty. Number parsing skips leading blanks and stops at the first character that does not
    // fit, so "  2.5e1xyz" gives 25, and 1e300 exceeds the float range and becomes infinity.
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    // The first data row: a type word that is none of the four makes it a float row.
    const cCase kCases[] = {
        {"P,0,float,", 0.0f, {}, {}},
        {"P,,string,", std::string(), std::string(), 1.0f},
        {"P,a b,string,", std::string("a b"), std::string("a b"), 1.0f},
        {"P,1,bool,", 1.0f, 1.0f, 2.0f},
        {"P,-3,int,", -3.0f, -3.0f, 3.0f},
        {"P,0,int,", 0.0f, {}, 3.0f},
        {"P,  2.5e1xyz,float,", 25.0f, 25.0f, {}},
        {"P,abc,float,", 0.0f, {}, {}},
        {"P,1e300,float,", inf, inf, {}},
        {"P,nan,float,", nan, nan, {}},
        {"P,4,Float,", 4.0f, 4.0f, {}},
        {"P,4,,", 4.0f, 4.0f, {}},
    };
    for (const cCase& c : kCases) {
        SCOPED_TRACE(c.row);
        // Each build returns a new store, so a P.Default or P.Type from the previous case cannot
        // satisfy or spoil this one.
        Model::pStore store = build(std::string("SymbolName,Default,Type,HostTextStyle\n") + c.row + "\n");
        expectObject(store, "P", c.value);
        expectObject(store, "P.Default", c.defaultMeta);
        expectObject(store, "P.Type", c.typeMeta);
        expectObject(store, "P.HostTextStyle", {});
    }
}

TEST_F(GlobalsModel, AnUnknownTypeWordTakesTheTypeOfTheRowBefore) {
    // Type words are matched with their case. "Float" is unknown and inherits bool from row A,
    // giving B.Type 2; "FLOAT" inherits string from row C, so its empty default becomes an empty
    // text and D.Type is 1. The header also shows that columns are found by name, not by position.
    Model::pStore store = build(
        "Type,SymbolName,Default\n"
        "bool,A,1\n"
        "Float,B,2\n"
        "string,C,x\n"
        "FLOAT,D,\n");
    expectObject(store, "B", 2.0f);
    expectObject(store, "B.Type", 2.0f);
    expectObject(store, "D", std::string());
    expectObject(store, "D.Default", std::string());
    expectObject(store, "D.Type", 1.0f);
}

TEST_F(GlobalsModel, SetColumnsStartAtTheFourthColumn) {
    // No "Type" column: every row is a float row.
    Model::pStore store = build(
        "SymbolName,Default,Set_Early,HostTextStyle,Set_A,Other,Set_B\n"
        "P,1,x,,x,,\n"
        "Q,2,y,dB,x,z,\n");
    // Set_Early is the third column and is ignored although its cells are filled. Other lies far
    // enough right but lacks the Set_ prefix. HostTextStyle is the fourth column and still acts as
    // a meta value.
    EXPECT_EQ(namesOf(store),
              withStoreOwn({"P", "P.Default", "Q", "Q.Default", "Q.HostTextStyle", "Set_A", "Set_B"}));
    EXPECT_EQ(setIds(store, "Set_A"), (std::vector<int32_t>{store->nameToId("P"), store->nameToId("Q")}));
    // A set without members holds no bytes at all.
    EXPECT_EQ(store->getType(store->nameToId("Set_B")), Model::kTypeString);
    EXPECT_EQ(store->getStringSize(store->nameToId("Set_B")), 0);
}

TEST_F(GlobalsModel, ARowNamingAnObjectAgainOverwritesItAndIsListedTwice) {
    Model::pStore store = build(
        "SymbolName,Default,Type,Set_State\n"
        "G,1,int,x\n"
        "H,5,float,\n"
        "G,2,float,x\n");
    const int32_t g = store->nameToId("G");
    expectObject(store, "G", 2.0f);
    expectObject(store, "G.Default", 2.0f);
    expectObject(store, "G.Type", 3.0f);  // a float row sets no type, so the int row's stays
    // Membership is appended per row with no check for duplicates, so code that walks a set must
    // cope with the same id coming twice.
    EXPECT_EQ(setIds(store, "Set_State"), (std::vector<int32_t>{g, g}));
}

TEST_F(GlobalsModel, WholeTablesGiveTheirObjects) {
    struct cCase {
        const char* label;
        // A std::string and not a character pointer, because one table contains a zero byte that
        // would end a plain C string early.
        std::string table;
        std::vector<std::string> names;
    };
    // In the first case the length 15 counts ten letters, a line feed, A, a line feed, the zero
    // byte and B. The B is thus really in the file, and its absence from the names shows where
    // reading stopped.
    const cCase kCases[] = {
        {"read up to the first zero byte", std::string("SymbolName\nA\n\0B\n", 15), {"A"}},
        {"an empty table", "", {}},
        {"a header alone", "SymbolName,Default,Type\r\n", {}},
        {"quoted cells and CR LF", "SymbolName,Default,Type\r\n\"Q,x\",\"a,b\",string\r\n",
         {"Q,x", "Q,x.Default", "Q,x.Type"}},
        {"no SymbolName column: rows share the empty name", "Name,Default,Type\nA,1,float\nB,2,int\n",
         {"", ".Default", ".Type"}},
    };
    for (const cCase& c : kCases) {
        SCOPED_TRACE(c.label);
        // A table that is present but empty leaves just the store's own objects; the fallback
        // objects belong to a missing table.
        EXPECT_EQ(namesOf(build(c.table)), withStoreOwn(c.names));
    }
    Model::pStore shared = build("Name,Default,Type\nA,1,float\nB,2,int\n");
    // Both rows write to the object with the empty name. The second row wins with 2, and being an
    // int row it also adds the type code 3.
    expectObject(shared, "", 2.0f);
    expectObject(shared, ".Type", 3.0f);
    expectObject(build("SymbolName,Default,Type\r\n\"Q,x\",\"a,b\",string\r\n"), "Q,x", std::string("a,b"));
}

TEST_F(GlobalsModel, WithoutATableTheStoreGetsThreeObjects) {
    Model::pStore store = globals()->createModelForNewInstance(1000);
    EXPECT_EQ(namesOf(store), withStoreOwn({"Set_State", "PlugWidth", "PlugHeight"}));
    expectObject(store, "Set_State", std::string());
    // An empty result means the set exists without members; a missing one would have given the -99
    // marker.
    EXPECT_TRUE(setIds(store, "Set_State").empty());
    expectObject(store, "PlugWidth", 640.0f);
    expectObject(store, "PlugHeight", 480.0f);
}

TEST_F(GlobalsModel, TableInASubFolderIsFoundByFlatName) {
    writeTextFile(fUser / kAppFolder / "tables/deep/Params.csv", "SymbolName,Default\nDeep,3\n");
    Model::pStore store = globals()->createModelForNewInstance(1000);
    expectObject(store, "Deep", 3.0f);
    // The fallback objects are not mixed into a table's model, so a missing PlugWidth confirms
    // that the table was used.
    expectObject(store, "PlugWidth", {});
}

TEST_F(GlobalsModel, TableInAPackageIsFoundByFlatName) {
    writeTextFile(fUser / kAppFolder / "product.brel",
                  MarzelTest::writeBrelPackage({{"Params.csv", "C", "SymbolName,Default\nPacked,7\n"}}));
    Model::pStore store = globals()->createModelForNewInstance(1000);
    expectObject(store, "Packed", 7.0f);
}

TEST_F(GlobalsModel, TablesTheStoreOrTheParserRefuseRaiseTheirErrors) {
    std::string rows = "SymbolName\n";
    for (int i = 0; i < 20; ++i) rows += "P" + std::to_string(i) + "\n";
    // The expected text is taken from a real overflow instead of being spelled out: the store's
    // own two objects fill a capacity of 2, so the next creation raises the error. The table's 20
    // names plus those two exceed the capacity of 10 in the same way.
    const std::string storeFull = errorOf([] {
        Model::pStore tiny = ModelStore_createInstance(2);  // holds its own two objects
        tiny->createObject("x", Model::kTypeFloat);
    });
    EXPECT_EQ(errorOf([&] { build(rows, 10); }), storeFull);

    // One very wide header over many empty rows would pad into billions of cells.
    const std::string wide = "SymbolName" + std::string(100000, ',') + "\n" + std::string(100000, '\n');
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the rest of the message open. The table would need 100,001 columns times about
    // 100,000 rows.
    EXPECT_EQ(errorOf([&] { build(wide); }).rfind("CSVParser() Table too large: ", 0), 0u);
}

//==== meta values ====

TEST_F(GlobalsModel, MetaGettersGiveDefaultsWithoutCreatingAndSettersCreate) {
    Model::pStore store = globals()->createModelForNewInstance(1000);
    // The store comes from the fallback without a table, so PlugWidth has no meta values yet and
    // the getters must use their defaults.
    const int32_t width = store->nameToId("PlugWidth");
    const int32_t count = store->getObjectCount();

    EXPECT_EQ(globals()->getModelMetaFloat(store, width, "Default", 7.5f), 7.5f);
    std::string text = "old";
    // The getter returns the caller's own string, not a copy. With a null default it empties that
    // string, so the old content does not survive.
    EXPECT_EQ(&globals()->getModelMetaString(store, width, "HostTextStyle", text, nullptr), &text);
    EXPECT_EQ(text, "");
    EXPECT_EQ(globals()->getModelMetaString(store, width, "HostTextStyle", text, "dB"), "dB");
    EXPECT_EQ(store->getObjectCount(), count);

    globals()->setModelMetaFloat(store, width, "Default", 3.0f);
    globals()->setModelMetaString(store, width, "HostTextStyle", "%");
    expectObject(store, "PlugWidth.Default", 3.0f);
    expectObject(store, "PlugWidth.HostTextStyle", std::string("%"));
    EXPECT_EQ(globals()->getModelMetaFloat(store, width, "Default", 7.5f), 3.0f);
    EXPECT_EQ(globals()->getModelMetaString(store, width, "HostTextStyle", text, "dB"), "%");
    // Exactly the two setters added objects; reading a meta value again adds none.
    EXPECT_EQ(store->getObjectCount(), count + 2);
}

//==== the debug dump ====

namespace {

class GlobalsModelDump : public GlobalsModel {
protected:
    fs::path dumpFile() const { return fUser / kUserFolder / "Settings/model_debug.txt"; }
    // The store's own two objects have values that the tests do not fix, so the expected lines are
    // built with the text conversion of the model itself.
    static std::string valueText(const Model::pStore& iStore, int32_t iId) {
        std::string text;
        return Model::getDataAsText(iStore, iId, text, -1);
    }
};

// A store that holds nothing at all, which a real store never is.
class cEmptyStore final : public Model::iStore {
public:
    int32_t createObject(const char*, Model::eType) override { return -1; }
    int32_t nameToId(const char*) const override { return -1; }
    int32_t getMaxObjectCount() const override { return 0; }
    // With a count of zero no id is valid, so the methods that take an id ignore it and give
    // neutral answers.
    int32_t getObjectCount() const override { return 0; }
    const char* getName(int32_t) const override { return ""; }
    Model::eType getType(int32_t) const override { return Model::kTypeFloat; }
    void setFloat(int32_t, float) override {}
    float getFloat(int32_t) const override { return 0.0f; }
    void setString(int32_t, const char*, int32_t) override {}
    int32_t getString(int32_t, char*, int32_t) const override { return 0; }
    std::string& getString(int32_t, std::string& oText) const override { return oText; }
    int32_t getStringSize(int32_t) const override { return 0; }
    void addListener(const Model::ObserverHandle&, int32_t, int32_t, Model::iObserver*, bool) override {}
    bool removeListener(const Model::ObserverHandle&, int32_t, int32_t, Model::iObserver*) override { return false; }
    void enableListener(const Model::ObserverHandle&, int32_t, int32_t, bool, Model::iObserver*) override {}
    void waitForSets(int32_t) override {}
    int32_t flushNotificationQueue(const Model::ObserverHandle&) override { return 0; }
    Model::ObserverHandle connectObserver(Model::iObserver&, bool) override { return {}; }
    int32_t getStoreCount() const override { return 0; }
    void fromAllStoresCollectFloat(int32_t, std::vector<float>&) const override {}
    void fromAllStoresCollectString(int32_t, std::vector<std::string>&) const override {}
    void toAllStoresSetFloat(int32_t, float) override {}
    void toAllStoresSetString(int32_t, const char*) override {}
    void setTraceMonitor(bool, const std::vector<std::string>*) override {}
    void setTraceMonitorEnable(bool) override {}
    bool isTraceMonitorActive(int32_t) override { return false; }
    int32_t getMonitorSetCount() override { return 0; }
    int32_t getMonitorGetCount() override { return 0; }
    void clearMonitorSetCount() override {}
    void clearMonitorGetCount() override {}
    Model::pMidiScratchPad getMidiScratchPad() const override { return {}; }
    Model::iAudioScratchPad* getAudioScratchPad() const override { return nullptr; }
    void setAudioScratchPad(Model::iAudioScratchPad*) override {}
};

// The sink is a free function installed with a null context, so it has no fixture to write to and
// records here. The content lasts across tests of the process.
std::vector<std::string> gAlerts;

bool recordAlert(const std::string&, const std::string& iMessage, void*) {
    gAlerts.push_back(iMessage);
    return true;
}

} // namespace

TEST_F(GlobalsModelDump, WritesOneLinePerObjectAndReplacesTheOldFile) {
    writeTextFile(dumpFile(), "an old dump, longer than the new one will be ................................");
    Model::pStore store = ModelStore_createInstance(100);
    store->setFloat(store->createObject("Gain", Model::kTypeFloat), 0.5f);
    store->setString(store->createObject("Name", Model::kTypeString), "a\nb", -1);
    // The 42 shows that the dump appends the ids it writes and does not clear the caller's list.
    std::vector<int> ids = {42};

    globals()->modelDebug(store, false, &ids);

    // The line feed inside "a\nb" is removed so that each object stays on one line. Comparing the
    // whole file also shows that no tail of the longer old dump remains.
    EXPECT_EQ(readTextFile(dumpFile()), "InstanceId," + valueText(store, 0) + "\nInstanceCount," +
                                            valueText(store, 1) + "\nGain,0.5\nName,ab\n");
    EXPECT_EQ(ids, (std::vector<int>{42, 0, 1, 2, 3}));
}

// A comma parts name and value: a host's decimal comma must not make a third cell.
TEST_F(GlobalsModelDump, NumbersUseADotUnderADecimalCommaLocale) {
    MarzelTest::cScopedLocale german(MarzelTest::kDecimalCommaLocale);
    // Without such a locale installed the dots would prove nothing, so the test fails here instead
    // of passing emptily.
    ASSERT_TRUE(german.isSet()) << MarzelTest::kNoDecimalCommaLocale;
    Model::pStore store = ModelStore_createInstance(100);
    store->setFloat(store->createObject("Gain", Model::kTypeFloat), -0.25f);
    store->setFloat(store->createObject("Tiny", Model::kTypeFloat), 1.5e-7f);

    globals()->modelDebug(store, false, nullptr);

    EXPECT_EQ(valueText(store, store->nameToId("Gain")), "-0.25");
    const std::string text = readTextFile(dumpFile());
    // The leading line feed ties the match to the start of a line, and the exponent form of the
    // small number is covered along with the plain one.
    EXPECT_NE(text.find("\nGain,-0.25\nTiny,1.5e-07\n"), std::string::npos) << text;
}

TEST_F(GlobalsModelDump, ValuesAreCutTo127CharactersAndWrittenUnquoted) {
    Model::pStore store = ModelStore_createInstance(100);
    store->setString(store->createObject("Long", Model::kTypeString), std::string(200, 'v').c_str(), -1);
    // The cut comes first, then line feeds go: 126 letters and the LF leave 126 letters.
    const std::string edge = std::string(126, 'e') + "\n" + "tail";
    store->setString(store->createObject("Edge", Model::kTypeString), edge.c_str(), -1);
    // Name and value both contain a comma, and the value has quotes and a carriage return. All of
    // them are written as they are; only line feeds are dropped, so the carriage return ends up
    // right before the line's own line feed.
    store->setString(store->createObject("a,b", Model::kTypeString), "x,\"y\"\r", -1);

    globals()->modelDebug(store, false, nullptr);

    const std::string text = readTextFile(dumpFile());
    const std::string own =
        "InstanceId," + valueText(store, 0) + "\nInstanceCount," + valueText(store, 1) + "\n";
    EXPECT_EQ(text, own + "Long," + std::string(127, 'v') + "\nEdge," + std::string(126, 'e') +
                        "\na,b,x,\"y\"\r\n");
}

TEST_F(GlobalsModelDump, AnEmptyStoreWritesOnlyWhenForced) {
    writeTextFile(dumpFile(), "kept");
    Model::pStore empty = std::make_shared<cEmptyStore>();
    std::vector<int> ids = {5};
    globals()->modelDebug(empty, false, &ids);
    // Without force an empty store leaves the existing file alone; with force it replaces it by an
    // empty one. Neither call adds to the ids.
    EXPECT_EQ(readTextFile(dumpFile()), "kept");
    globals()->modelDebug(empty, true, &ids);
    EXPECT_TRUE(fs::exists(dumpFile()));
    EXPECT_EQ(readTextFile(dumpFile()), "");
    EXPECT_EQ(ids, std::vector<int>{5});
}

TEST_F(GlobalsModelDump, AFailedSaveShowsOneAlertAndReturns) {
    // A plain file takes the name of the Settings folder, so the dump has no folder to be saved
    // in.
    writeTextFile(fUser / kUserFolder / "Settings", "a file where the folder should be");
    Model::pStore store = ModelStore_createInstance(100);
    // Performs the same save directly to learn its error text, so the expected alert need not
    // spell out a message that depends on the system. This happens before the sink is installed,
    // so only the dump's alert can be recorded.
    const std::string cause = errorOf([&] {
        globals()->saveTextResource("user", "Settings/model_debug.txt", false, "x", false);
    });
    ASSERT_NE(cause, "(no error)");

    gAlerts.clear();  // a repeated run starts afresh
    Tavik::setAlertSink(&recordAlert, nullptr);
    // The dump must handle the failed save itself: the caller sees no exception, just the alert.
    EXPECT_NO_THROW(globals()->modelDebug(store, true, nullptr));
    // Removed before the assertions, because a failing ASSERT returns at once and would leave the
    // sink installed for later tests.
    Tavik::setAlertSink(nullptr, nullptr);

    ASSERT_EQ(gAlerts.size(), 1u);
    EXPECT_EQ(gAlerts[0], Tavik::getGeneralErrorMessage(false) + "modelDebug() exception: " + cause);
}

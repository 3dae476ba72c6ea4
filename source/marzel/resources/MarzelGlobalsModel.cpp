// The model of a new instance, built from the product's parameter table "Params.csv", the
// meta-value operations, and the model debug dump.
// The table is outside input: every cell is read through the parser's bounds-checked
// lookup, and a table the parser or the store refuses raises their error to the caller.
#include "MarzelGlobalsInternal.h"

#include "CSVParser.h"
#include "DebugUtils.h"
#include "LogUtils.h"
#include "StringUtils.h"
#include "TQExceptions.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr const char* kParamsTable = "Params.csv";
constexpr const char* kDebugDumpPath = "Settings/model_debug.txt";
constexpr const char* kSetTooLarge = "createModelForNewInstance() Set too large: ";
constexpr size_t kDebugDumpReserve = 2 * 1024 * 1024;
constexpr int32_t kDebugValueLimit = 127;
constexpr int32_t kFirstSetColumn = 3;

// Type codes of the table's "Type" column.
enum eParamType { kParamFloat = 0, kParamString = 1, kParamBool = 2, kParamInt = 3 };

// The code of a type word, or -1 for any other text (compared exactly).
int typeCodeOf(const char* iWord) {
    static constexpr const char* kWords[] = {"float", "string", "bool", "int"};
    for (int code = 0; code < 4; ++code)
        if (std::strcmp(iWord, kWords[code]) == 0) return code;
    return -1;
}

// A C floating-point literal at the start of the cell (blanks skipped, stops at the first
// character that does not fit, 0 when there is no number), independent of the locale.
float cellToFloat(const char* iCell) {
    double value = 0.0;
    ConvertStringToDouble(iCell, value);
    // Out of float range becomes an infinity rather than an undefined conversion.
    if (value > static_cast<double>(FLT_MAX)) return std::numeric_limits<float>::infinity();
    if (value < -static_cast<double>(FLT_MAX)) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

// The first column whose header is exactly iName, or -1.
int32_t findColumn(const CSVParser<char>& iTable, const char* iName) {
    for (int32_t c = 0; c < iTable.GetColumnCount(); ++c)
        if (std::strcmp(iTable.GetCell(0, c), iName) == 0) return c;
    return -1;
}

// The cell of a data row; the empty text for a missing column.
const char* cellOf(const CSVParser<char>& iTable, int32_t iRow, int32_t iColumn) {
    return iColumn < 0 ? "" : iTable.GetCell(iRow, iColumn);
}

void fillWithoutTable(Model::pStore& ioStore) {
    const int32_t state = ioStore->createObject("Set_State", Model::kTypeString);
    ioStore->setString(state, "", -1);
    ioStore->setFloat(ioStore->createObject("PlugWidth", Model::kTypeFloat), 640.0f);
    ioStore->setFloat(ioStore->createObject("PlugHeight", Model::kTypeFloat), 480.0f);
}

struct cSetColumn {
    int32_t fColumn;
    std::vector<int32_t> fIds;
};

} // namespace

//==== the model of a new instance ====

Model::pStore cMarzelGlobals::createModelForNewInstance(int iCapacity) {
    Model::pStore store = ModelStore_createInstance(iCapacity);
    if (!resourceExists("app", kParamsTable, true)) {
        fillWithoutTable(store);
        return store;
    }

    std::string text;
    getTextResource("app", kParamsTable, true, text, false);
    text.resize(std::strlen(text.c_str()));  // the table ends at its first zero byte
    const CSVParser<char> table(text.data(), static_cast<int64_t>(text.size()), ',', '"', '\r', '\n');
    if (table.GetRowCount() == 0 || table.GetColumnCount() == 0) return store;

    const int32_t nameColumn = findColumn(table, "SymbolName");
    const int32_t defaultColumn = findColumn(table, "Default");
    const int32_t typeColumn = findColumn(table, "Type");
    const int32_t styleColumn = findColumn(table, "HostTextStyle");

    std::vector<cSetColumn> sets;
    for (int32_t c = kFirstSetColumn; c < table.GetColumnCount(); ++c)
        if (std::strncmp(table.GetCell(0, c), "Set_", 4) == 0) sets.push_back({c, {}});

    // A first row of no known type is a float row; later ones keep the type of the row before.
    int code = kParamFloat;
    for (int32_t row = 1; row < table.GetRowCount(); ++row) {
        const int rowCode = typeCodeOf(cellOf(table, row, typeColumn));
        if (rowCode >= 0) code = rowCode;

        const int32_t id = store->createObject(cellOf(table, row, nameColumn),
                                               code == kParamString ? Model::kTypeString : Model::kTypeFloat);
        if (code == kParamString) {
            const char* defaultText = cellOf(table, row, defaultColumn);
            setModelMetaString(store, id, "Default", defaultText);
            store->setString(id, defaultText, -1);
            setModelMetaFloat(store, id, "Type", static_cast<float>(kParamString));
        } else {
            const float value = cellToFloat(cellOf(table, row, defaultColumn));
            if (value != 0.0f) setModelMetaFloat(store, id, "Default", value);  // a NaN counts as set
            store->setFloat(id, value);
            if (code != kParamFloat) setModelMetaFloat(store, id, "Type", static_cast<float>(code));
        }

        const char* style = cellOf(table, row, styleColumn);
        if (styleColumn >= 0 && style[0] != 0) setModelMetaString(store, id, "HostTextStyle", style);

        for (cSetColumn& set : sets)
            if (table.GetCell(row, set.fColumn)[0] != 0) set.fIds.push_back(id);
    }

    for (const cSetColumn& set : sets) {
        const char* name = table.GetCell(0, set.fColumn);
        // A row may list its object more than once, so a set can outgrow the store.
        if (set.fIds.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 4))
            MARZEL_THROW(xTQFormatException(std::string(kSetTooLarge) + name));
        const int32_t setId = store->createObject(name, Model::kTypeString);
        const int32_t bytes = static_cast<int32_t>(set.fIds.size() * sizeof(int32_t));
        store->setString(setId, reinterpret_cast<const char*>(set.fIds.data()), bytes);
    }
    return store;
}

//==== meta values ====

void cMarzelGlobals::setModelMetaFloat(Model::pStore& iStore, int iId, const char* iKey, float iValue) {
    const int32_t metaId = Model::getModelMetaId(iStore, iId, iKey, true, Model::kTypeFloat);
    if (metaId >= 0) iStore->setFloat(metaId, iValue);
}

void cMarzelGlobals::setModelMetaString(Model::pStore& iStore, int iId, const char* iKey, const char* iValue) {
    const int32_t metaId = Model::getModelMetaId(iStore, iId, iKey, true, Model::kTypeString);
    if (metaId >= 0) iStore->setString(metaId, iValue == nullptr ? "" : iValue, -1);
}

float cMarzelGlobals::getModelMetaFloat(Model::pStore& iStore, int iId, const char* iKey, float iDefault) {
    const int32_t metaId = Model::getModelMetaId(iStore, iId, iKey, false, Model::kTypeFloat);
    return metaId >= 0 ? iStore->getFloat(metaId) : iDefault;
}

std::string& cMarzelGlobals::getModelMetaString(Model::pStore& iStore, int iId, const char* iKey,
                                                std::string& oValue, const char* iDefault) {
    const int32_t metaId = Model::getModelMetaId(iStore, iId, iKey, false, Model::kTypeString);
    if (metaId >= 0)
        iStore->getString(metaId, oValue);
    else
        oValue = iDefault == nullptr ? "" : iDefault;
    return oValue;
}

//==== the debug dump ====

void cMarzelGlobals::modelDebug(Model::pStore& iStore, bool iForce, std::vector<int>* oIds) {
    const int32_t count = iStore->getObjectCount();
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(count));
    for (int32_t id = 0; id < count; ++id) names.emplace_back(iStore->getName(id));
    if (count == 0 && !iForce) return;

    std::string text;
    text.reserve(kDebugDumpReserve);
    std::string value;
    for (const std::string& name : names) {
        const int32_t id = iStore->nameToId(name.c_str());
        if (oIds != nullptr) oIds->push_back(id);
        Model::getDataAsText(iStore, id, value, kDebugValueLimit);
        std::erase(value, '\n');  // one line per object
        text += name;
        text += ',';
        text += value;
        text += '\n';
    }

    try {
        removeResource("user", kDebugDumpPath, false);
    } catch (...) {
        // a missing old file is the usual case; the save below reports real trouble
    }
    try {
        saveTextResource("user", kDebugDumpPath, false, text, false);
    } catch (const std::bad_alloc& e) {
        Tavik::alert((Tavik::getGeneralErrorMessage(true) + "modelDebug() exception: " + e.what()).c_str());
    } catch (const std::exception& e) {
        Tavik::alert((Tavik::getGeneralErrorMessage(false) + "modelDebug() exception: " + e.what()).c_str());
    } catch (...) {
        Tavik::alert((Tavik::getGeneralErrorMessage(false) + "modelDebug()unknown exception").c_str());
    }
}

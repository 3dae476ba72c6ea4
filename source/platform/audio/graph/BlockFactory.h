// The block factory: graph scripts name blocks by class name; the factory looks the name up
// among the registered classes and calls the class's creation function. The binding
// functions below fix how every block names, creates and lists its parameters.
// Threads: the thread that builds the graph.
#pragma once

#include "BlockSystem.h"

#include <map>
#include <memory>
#include <string>

namespace Block {

using tCreateFunction = pBlock (*)(const cCreateArguments&);

class iBlockFactory {
public:
    // A new block of the class named by iArgs.fClassName; std::runtime_error
    // "Unknown block class: <name>" for a name with no class.
    virtual pBlock createBlock(const cCreateArguments& iArgs) const = 0;
    virtual ~iBlockFactory() = default;
};
using pBlockFactory = std::shared_ptr<iBlockFactory>;

class cBlockFactory : public iBlockFactory {
public:
    // Registers every class built so far, in the fixed order of class names.
    cBlockFactory();
    // A second registration of a name replaces the first; a null function unregisters.
    void registerBlockClass(const char* iName, tCreateFunction iCreate);
    pBlock createBlock(const cCreateArguments& iArgs) const override;
    bool hasBlockClass(const std::string& iName) const;
    // The registered names, in name order.
    std::vector<std::string> getBlockClassNames() const;

private:
    std::map<std::string, tCreateFunction> fClasses;
};

pBlockFactory createBlockFactory();

// The class names a graph script may use, in registration order. "cLuaMidiProcessor" needs
// the Lua bridge, so the engine registers it on its own factory; every other name is here.
const std::vector<std::string>& getBlockClassVocabulary();

//==== parameter binding ====

// Binds iWrap to the float object fModelPrefix + iName (created with iDefaultValue when
// missing; with iAudioToGui also its ".AudioToGui" companion = 1). Lists nothing. The id.
int32_t initWrapParam(Model::cFloatWrap& iWrap, const cCreateArguments& iArgs, const char* iName, float iDefaultValue,
                      bool iAudioToGui);
// As initWrapParam without ".AudioToGui", plus the ".Default" object and the set listing.
int32_t initWrapParamAndState(Model::cFloatWrap& iWrap, const cCreateArguments& iArgs, const char* iName,
                              float iDefaultValue);
// Binds a parameter with a meta spec, plus the set listing.
void initParamAndState(Model::cFloatParam& iParam, const cCreateArguments& iArgs, const char* iName,
                       const std::string& iMetaSpec);

// The default value that asks for no ".Default" object.
constexpr float kNoDefaultObject = -9876.0f;

} // namespace Block

// The shared tail of the binding functions.
void initMetaParams(const Model::pStore& iStore, bool iAddToSet, const std::string& iSetName,
                    const std::string& iObjectName, float iDefaultValue, bool iAddToState);

// The plug-in state map of a store: the objects of a set object ("Set_State") as name to value
// text, read with getPlugState and applied with setPlugState (the product check, defaults for
// what a map lacks, the "SetStateCounter" count). The editor's state procedures and the
// instance's host state share them. Numbers are written and read independent of the locale;
// control and pointer objects are never carried.
// Threads: message thread (store writes are ordinary writes).
#pragma once

#include "Model.h"
#include "PlugWrap.h"

#include <cstdint>
#include <functional>
#include <string>

// Whether an object is a control or pointer object that states never carry ("reboot", the
// trace switches, "AudioRootPtr", the sample source pointers ...).
bool isStateDeniedObject(const char* iName);

// "%.9g" of a float, written without the locale: nine significant digits read back as the
// same float.
std::string plugStateFloatText(float iValue);
// The whole text as a finite float ("0.5", "-1e-3"), or false: an empty text, another decimal
// mark ("0,5"), trailing text, a value beyond the float range ("1e40"), "nan" or "inf".
bool plugStateParseFloat(const std::string& iText, float& oValue);

// Fills oState with the objects of the set iSetName: strings as their bytes (less the
// terminating zero), floats as plugStateFloatText. Raises "No such model param: " and the
// name for a missing set object.
void getPlugState(const Model::pStore& iStore, PlugWrap::tStateMap& oState, const std::string& iSetName);

// Adjusts a float on its way into object iId (a host parameter's range, for example).
using tPlugStateFloatLimit = std::function<float(int32_t iId, float iValue)>;

// The state map a preset reply carries: CSV rows of a name and its value text (a name alone
// stands for the empty text; a later row of the same name wins).
PlugWrap::tStateMap plugStateFromPresetReply(const std::string& iReply);

// Applies iState to the objects of the set iSetName when the map names this product, or one
// of the first row of "StateCompatibleProducts"; a map without "StateProductName" is refused.
// A missing or unreadable entry sets the object's default (its ".Default" object, else its
// meta spec's default, else 0 or the empty text). Adds 1 to "SetStateCounter" and returns
// true once applied; a refused map changes nothing and returns false. Raises "No such model
// param: " for a missing set object, "StateProductName" or "SetStateCounter".
bool setPlugState(const Model::pStore& iStore, const PlugWrap::tStateMap& iState, const std::string& iSetName,
                  const tPlugStateFloatLimit& iLimit = nullptr);

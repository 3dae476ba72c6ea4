// The plug-in as the host adapter holds it. The adapter never holds an instance directly:
// it creates the plug-in here, drives it as its PlugWrap::iPlug and deletes it through
// that interface.
#pragma once

#include "PlugWrap.h"

// Creates the plug-in for iHost (not owned; it outlives the result) and boots its first
// instance. The caller owns the result and deletes it through PlugWrap::iPlug.
PlugWrap::iPlug* plugWrap_createInstance(PlugWrap::iHost* iHost);

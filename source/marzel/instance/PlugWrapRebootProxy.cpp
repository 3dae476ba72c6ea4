#include "PlugWrapRebootProxy.h"

#include "MarzelInstance.h"

// Until the rebooting wrapper is in place, the adapter drives the instance itself.
PlugWrap::iPlug* plugWrap_createInstance(PlugWrap::iHost* iHost) { return plug_createInstance(iHost); }

// Not built yet: the factory gets the empty pointer for this plug.
#include "AEPlugCreators.h"

pAEPlug AEPlugs::createGainPlug() { return {}; }
pAEPlug AEPlugs::createTQGainPlug() { return {}; }

// The shared user-resource cache of the globals: spec texts, entries, the byte budget and
// its purge, the loader and calculation tables, and the sound loader.
#include "MarzelGlobalsInternal.h"

#include <stdexcept>

std::vector<UserResourceLoader> g_UserResourceFuncs;
std::vector<UserResourceCalculation> g_UserCalculationFuncs;

void marzelGlobals_InitUserResourceFuncs(std::vector<UserResourceLoader>& oLoaders,
                                         std::vector<UserResourceCalculation>& oCalculations) {
    oLoaders.assign(3, UserResourceLoader());
    oCalculations.assign(6, UserResourceCalculation());
}
void marzelGlobals_RegisterRendererFuncs(UserResourceLoader, UserResourceLoader, UserResourceCalculation) {}
void marzelGlobalsHelper_specToSingleSourceCalc(const std::string&, pSharedUserResource& oSource,
                                               std::vector<std::string>& oArguments) {
    oSource.reset();
    oArguments.clear();
}
pSharedUserResource cMarzelGlobals::getSharedUserResourceFromSpec(const std::string&) {
    throw std::logic_error("getSharedUserResourceFromSpec: not built yet");
}
std::string cMarzelGlobals::getSharedUserResourceSpec(int, const char*, const char*, bool, const char*) { return {}; }
std::string cMarzelGlobals::getSharedUserCalculationSpec(int, const std::string&, const std::string&) { return {}; }
void cMarzelGlobals::userResourceCache_setMaxUsage(int iBytes) { g_UserResourceCacheMaxUsage.assign(iBytes); }
void cMarzelGlobals::userResourceCache_purge(int) {}
int cMarzelGlobals::userResourceCache_getUsage() { return g_UserResourceCacheCurrentUsage.get(); }
void cMarzelGlobals::userResourceCache_updateTime() { g_UserResourceCacheTick.increment(); }
pUserResourceBase loadSharedWav(int, const unsigned char*, const char*, const std::string&, int& oBytes) {
    oBytes = 0;
    throw std::logic_error("loadSharedWav: not built yet");
}
void parseWav(int, const unsigned char*, std::vector<float>&, int*, int*) {
    throw std::logic_error("parseWav: not built yet");
}

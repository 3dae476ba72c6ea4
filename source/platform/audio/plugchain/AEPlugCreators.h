// Creation functions behind CreatePlug, one per plug class; each lives in its plug's file.
#pragma once

#include "AEPlug.h"

namespace AEPlugs {
pAEPlug createGainPlug();                     // "gain"
pAEPlug createTQGainPlug();                   // "tqgain"
pAEPlug createDelayPlug();                    // "delay"
pAEPlug createPanWidthPlug();                 // "panWidth"
pAEPlug createLHP6Plug(int iMode);            // "lp6" 0, "hp6" 1
pAEPlug createBiQuadPlug(int iFilterType);    // "lp12" .. "bpPeak"
pAEPlug createSaturatingLimiter();            // "satLimit"
pAEPlug createSingleBandDistortion();         // "distort"
pAEPlug createMagicDistortion();              // "magicDistort"
} // namespace AEPlugs

pAEPlug CreateModernCompPlugIn();             // "modernSoftComp"
pAEPlug CreateTapeSatPlugIn();                // "tapeSat"
pAEPlug CreateOrvVerbPlugIn(int iAlgorithm);  // "ambienceVerb" 0, "roomVerb" 1, "hallVerb" 2, "plateVerb" 3

// The sample store's part of a resource scan: an action that hands every scanned file to a
// sample manager, with the file's catalog entry seen through the sample layer's interfaces
// (open later, place in its container, the ".pre" entry beside it).
// Threads: the scanning thread; the files it hands over are opened later on the loader thread.
#pragma once

#include "AESampleSpec.h"
#include "MarzelResourceScanner.h"

#include <memory>

class iAESampleManager;

// A catalog entry as a sample file; opening raises "Could not open file (<name>)".
pAESampleFile createResourceSampleFile(const cTQResourceFileSpec& iSpec);

// Forwards every scanned file to iManager->ScanSampleFile; register it without an extension
// filter. iManager must outlive the action.
std::shared_ptr<iScanForResourcesAction> createSampleScanAction(iAESampleManager* iManager);

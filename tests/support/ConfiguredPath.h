// Folders fixed when the build tree is configured: the test data, the golden references, the
// product folder of a program. Their macros (MARZEL_TEST_DATA_DIR and its kin) expand to a call
// of the function below that carries the macro's name, never to the path itself: no absolute
// path reaches a compile command, so the compiler cache serves a clone in any folder. The
// build generates each function for the programs given its macro
// (cmake/MarzelConfiguredPaths.cmake) and includes this header in all of their files.
// A new folder macro adds its line here.
#pragma once

const char* marzelConfigured_MARZEL_TEST_DATA_DIR();
const char* marzelConfigured_MARZEL_GOLDEN_DIR();
const char* marzelConfigured_MARZEL_GOLDEN_OUT_DIR();
const char* marzelConfigured_MARZEL_PRODUCT_BINARY_DIR();
const char* marzelConfigured_MARZEL_VST3_BUNDLE();

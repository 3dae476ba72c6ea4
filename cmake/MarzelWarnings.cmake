# Warnings for our own targets (JUCE's sources are compiled without them).
add_library(marzel_warnings INTERFACE)
target_compile_options(marzel_warnings INTERFACE
  -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# ./test.sh makes our own sources' warnings errors, in every tree it builds, so that none slips
# in unseen. Only with the compilers the sources are kept free of warnings with, Debian 12's
# GCC 12 and Clang 14: another version warns of other things, and there they stay warnings.
option(MARZEL_WARNINGS_AS_ERRORS "Make our own sources' warnings errors (with GCC 12 and Clang 14)" OFF)
if(MARZEL_WARNINGS_AS_ERRORS)
  if((CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION MATCHES "^12\\.")
     OR (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION MATCHES "^14\\."))
    target_compile_options(marzel_warnings INTERFACE -Werror)
  else()
    message(STATUS "Warnings stay warnings with ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}: "
                   "the sources are kept free of them with GCC 12 and Clang 14")
  endif()
endif()

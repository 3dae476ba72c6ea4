# Precompiled headers, in the trees that only run the tests (sanitizers, fuzzing): the engine's
# layers share one of the standard headers, the test programs one of GoogleTest, GoogleMock
# and the standard headers. Each is compiled once per tree, with the first target of its
# group, and reused by the others. The normal tree builds without them (MARZEL_PCH is off
# there by default), so every file is still compiled with only the headers it includes itself
# and a missing include fails the build.
# clang's precompiled header records the folders it was built in, so the compiler cache would
# never serve a clone in another folder anything compiled with it. scripts/pch-compile.sh builds
# it and writes a sum beside it that names no folder, which the cache hashes instead; files
# name the header with the driver's -include, which the cache rewrites relative to the clone
# (CMake's -Xclang form it leaves absolute).
if(MARZEL_SANITIZE STREQUAL "" AND NOT MARZEL_FUZZ)
  set(marzel_pch_default OFF)
else()
  set(marzel_pch_default ON)
endif()
option(MARZEL_PCH "Compile the engine and the tests with precompiled headers" ${marzel_pch_default})

if(MARZEL_PCH AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  foreach(lang C CXX)
    set(CMAKE_${lang}_COMPILE_OPTIONS_USE_PCH -include <PCH_HEADER>)
  endforeach()
endif()

set(MARZEL_PCH_ENGINE_HEADERS
  <algorithm> <array> <atomic> <cmath> <cstdint> <cstdio> <cstdlib> <cstring> <functional>
  <map> <memory> <mutex> <set> <stdexcept> <string> <utility> <vector>)
# Named in angle brackets only, so the generated header reads the same in every clone and the
# compiler cache serves it (and so every object compiled with it) to a clone in any folder.
# The test programs' configured folders (ConfiguredPath.h) come with it: a header included
# before the precompiled one would make that unusable.
set(MARZEL_PCH_TESTS_HEADERS
  <gtest/gtest.h> <gmock/gmock.h> ${MARZEL_PCH_ENGINE_HEADERS}
  <chrono> <filesystem> <fstream> <limits> <random> <sstream> <thread> <ConfiguredPath.h>)

# marzel_precompiled(group target): target compiles with the precompiled header of the group
# (ENGINE or TESTS). The header is built by a holder target of the group's own, made like the
# group's first target (its kind, what it links) but with nothing added: a header built with a
# definition or an option that one target of the group lacks is unusable for that target, and
# -Werror=invalid-pch makes that an error, not a silently slower build.
function(marzel_precompiled group target)
  if(NOT MARZEL_PCH)
    return()
  endif()
  set_property(TARGET ${target} PROPERTY MARZEL_PCH_GROUP ${group})
  if(group STREQUAL "TESTS")
    marzel_drop_configured_path_include(${target})
  endif()
  string(TOLOWER marzel_pch_${group} holder)
  if(NOT TARGET ${holder})
    set(source ${CMAKE_BINARY_DIR}/generated/${holder}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// Holds only a precompiled header.\n")
    # An object library, so that nothing waits for a link: compiled as position-independent
    # as the group's kind of target is (executables -fPIE, libraries -fPIC).
    add_library(${holder} OBJECT EXCLUDE_FROM_ALL ${source})
    get_target_property(type ${target} TYPE)
    get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
    if(type STREQUAL "EXECUTABLE" AND pic)
      set_target_properties(${holder} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(${holder} PRIVATE -fPIE)
    endif()
    get_target_property(libraries ${target} LINK_LIBRARIES)
    target_link_libraries(${holder} PRIVATE ${libraries})
    target_precompile_headers(${holder} PRIVATE ${MARZEL_PCH_${group}_HEADERS})
    # clang would stamp the header's files' times into it and refuse it once a checkout touched
    # them; what the header read is already checked through ninja's dependencies and its sum.
    target_compile_options(${holder} PRIVATE "$<$<CXX_COMPILER_ID:Clang>:SHELL:-Xclang -fno-pch-timestamp>")
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      set(cache none)
      if(CCACHE_PROGRAM)
        set(cache ${CCACHE_PROGRAM})
      endif()
      set(launcher ${CMAKE_SOURCE_DIR}/scripts/pch-compile.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${cache})
      set_target_properties(${holder} PROPERTIES C_COMPILER_LAUNCHER "${launcher}" CXX_COMPILER_LAUNCHER "${launcher}")
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${holder})
  target_compile_options(${target} PRIVATE -Werror=invalid-pch)
endfunction()

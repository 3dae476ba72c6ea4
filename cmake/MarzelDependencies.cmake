# Third-party libraries, all from Debian packages (scripts/setup.sh installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# JUCE 7 from juce-modules-source. Its bundled zlib/libpng/libjpeg are removed by Debian,
# so the system libraries are linked instead. JUCE is compiled once, into marzel_juce, and
# every binary (tests, tools, the plug-in bundles) links that one copy: add a module to
# MARZEL_JUCE_MODULES (or MARZEL_JUCE_QUIET_MODULES), never to another target. juce_graphics
# is there for its JPEG decoder (through Debian's libjpeg), juce_audio_processors and the GUI
# modules for the host adapter; VST3 hosting is on so that tests can load the built plug-in
# through JUCE's own host classes.
# JUCE's Linux web view stays off (JUCE_WEB_BROWSER=0): it forks the host and runs GTK in the
# copy, which a plug-in cannot allow.
find_package(JUCE CONFIG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
pkg_check_modules(FREETYPE2 REQUIRED IMPORTED_TARGET freetype2)

set(MARZEL_JUCE_MODULES
  juce_core juce_events juce_data_structures juce_audio_basics juce_graphics
  juce_gui_basics juce_gui_extra juce_audio_processors)
add_library(marzel_juce STATIC)
list(TRANSFORM MARZEL_JUCE_MODULES PREPEND juce:: OUTPUT_VARIABLE marzel_juce_module_targets)
# Modules that need nothing but juce_core and that nothing asks for by their
# JUCE_MODULE_AVAILABLE_ definition are compiled in as plain sources: linking their module
# target would hand that definition to every file of the engine and so change every compile
# command. juce_cryptography: its MD5 fingerprints the groove library's MIDI data.
set(MARZEL_JUCE_QUIET_MODULES juce_cryptography)
foreach(module IN LISTS MARZEL_JUCE_QUIET_MODULES)
  target_sources(marzel_juce PRIVATE ${JUCE_MODULES_DIR}/${module}/${module}.cpp)
endforeach()
target_link_libraries(marzel_juce
  PRIVATE ${marzel_juce_module_targets}
  PUBLIC ZLIB::ZLIB PNG::PNG JPEG::JPEG PkgConfig::FREETYPE2 Threads::Threads ${CMAKE_DL_LIBS})
target_compile_definitions(marzel_juce PUBLIC
  JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
  JUCE_STANDALONE_APPLICATION=0
  JUCE_USE_CURL=0
  JUCE_WEB_BROWSER=0
  JUCE_USE_FLAC=0
  JUCE_USE_OGGVORBIS=0
  JUCE_VST3_CAN_REPLACE_VST2=0
  JUCE_MODAL_LOOPS_PERMITTED=1
  JUCE_INCLUDE_ZLIB_CODE=0
  JUCE_INCLUDE_PNGLIB_CODE=0
  JUCE_INCLUDE_JPEGLIB_CODE=0
  JUCE_PLUGINHOST_VST3=1
  JUCE_DISPLAY_SPLASH_SCREEN=0)
foreach(module IN LISTS MARZEL_JUCE_MODULES)
  target_compile_definitions(marzel_juce PUBLIC JUCE_MODULE_AVAILABLE_${module}=1)
endforeach()
# Consumers include the module headers directly (<juce_core/juce_core.h>) and see the
# same module configuration as the compiled library.
target_compile_definitions(marzel_juce INTERFACE $<TARGET_PROPERTY:marzel_juce,COMPILE_DEFINITIONS>)
target_include_directories(marzel_juce SYSTEM INTERFACE $<TARGET_PROPERTY:marzel_juce,INCLUDE_DIRECTORIES>)
target_compile_options(marzel_juce PRIVATE -w)
# The ThreadSanitizer and fuzz trees test the engine, not JUCE: their copy of JUCE's modules
# compiles unoptimised (still instrumented), in well under half the time.
if(MARZEL_FUZZ OR MARZEL_SANITIZE STREQUAL "thread")
  target_compile_options(marzel_juce PRIVATE -O0)
endif()

# Lua 5.1, from Debian's static archive, linked into every binary. A plug-in shares its
# process with the host, and a host may carry a Lua of its own: Ardour exports Lua 5.3's C API,
# and a plug-in that left its lua_* calls to the dynamic linker had them bound to that
# interpreter, half of them, and crashed the host at its first call. Linked in, with its
# symbols kept local to the bundles (MarzelPlugin.cmake), no host can interpose it.
# Debian compiles the archive for executables (PIE): all of it is position-independent but its
# reads of the C library's stdin, stdout and stderr, which a shared object cannot hold. The
# build takes the archive's members with those three renamed (objcopy) and gives them
# variables of our own that hold the C library's streams (LuaStandardStreams.c).
# Its number conversions are renamed too, to ours that convert in the "C" locale
# (LuaCLocale.c): hosts set the process's locale from the user's environment, and scripts must
# read and write 0.5 as "0.5" in every host.
# The members are taken anew whenever the archive's content or the renaming changes (a hash of
# both is kept beside them): dpkg gives a package's files its build date, so an upgrade or a
# downgrade may bring an archive dated earlier than the members taken before.
pkg_check_modules(LUA51 REQUIRED lua5.1)
find_library(MARZEL_LUA51_ARCHIVE NAMES liblua5.1.a HINTS ${LUA51_LIBDIR} REQUIRED)
set(marzel_lua51_dir ${CMAKE_BINARY_DIR}/lua51)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MARZEL_LUA51_ARCHIVE})
set(marzel_lua51_renames
  stdin=marzelLuaStdin stdout=marzelLuaStdout stderr=marzelLuaStderr
  strtod=marzelLuaStrtod strtoul=marzelLuaStrtoul __sprintf_chk=marzelLuaSprintfChk
  __fprintf_chk=marzelLuaFprintfChk __isoc99_fscanf=marzelLuaFscanf localeconv=marzelLuaLocaleconv)
file(SHA256 ${MARZEL_LUA51_ARCHIVE} marzel_lua51_hash)
set(marzel_lua51_wanted "${marzel_lua51_hash} ${marzel_lua51_renames}")
set(marzel_lua51_taken "")
if(EXISTS ${marzel_lua51_dir}/taken.txt)
  file(READ ${marzel_lua51_dir}/taken.txt marzel_lua51_taken)
endif()
if(NOT marzel_lua51_taken STREQUAL marzel_lua51_wanted)
  file(REMOVE_RECURSE ${marzel_lua51_dir})
  file(MAKE_DIRECTORY ${marzel_lua51_dir})
  set(marzel_lua51_objcopy_renames)
  foreach(rename IN LISTS marzel_lua51_renames)
    list(APPEND marzel_lua51_objcopy_renames --redefine-sym ${rename})
  endforeach()
  execute_process(
    COMMAND ${CMAKE_OBJCOPY} ${marzel_lua51_objcopy_renames} ${MARZEL_LUA51_ARCHIVE} ${marzel_lua51_dir}/members.a
    COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CMAKE_AR} x members.a WORKING_DIRECTORY ${marzel_lua51_dir} COMMAND_ERROR_IS_FATAL ANY)
  file(WRITE ${marzel_lua51_dir}/taken.txt "${marzel_lua51_wanted}")  # last: a broken-off take is taken again
endif()
file(GLOB marzel_lua51_members ${marzel_lua51_dir}/*.o)
add_library(marzel_lua51 STATIC ${marzel_lua51_members} ${PROJECT_SOURCE_DIR}/source/marzel/lua/LuaStandardStreams.c
            ${PROJECT_SOURCE_DIR}/source/marzel/lua/LuaCLocale.c)
set_target_properties(marzel_lua51 PROPERTIES C_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)
target_include_directories(marzel_lua51 SYSTEM INTERFACE ${LUA51_INCLUDE_DIRS})
target_link_libraries(marzel_lua51 INTERFACE m ${CMAKE_DL_LIBS})
# Anti-Grain Geometry (libagg-dev): the scanline rasterizer of the renderer's shapes.
pkg_check_modules(AGG REQUIRED IMPORTED_TARGET libagg)
# libcurl with OpenSSL (libcurl4-openssl-dev): the HTTP client.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# FFTW in single precision (libfftw3-dev): the FFT behind Dsp::cComplexFFT and Dsp::cRealFFT.
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
# nlohmann-json (nlohmann-json3-dev, header-only): the strict JSON check of PUT bodies.
find_package(nlohmann_json 3 REQUIRED)
# OpenSSL's libcrypto (libssl-dev): the MD5 digest of resources.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

# libcsv (libcsv-dev, no pkg-config file): the peer of the CSV parser's benchmark only.
if(MARZEL_BUILD_BENCH)
  find_path(LIBCSV_INCLUDE_DIR csv.h REQUIRED)
  find_library(LIBCSV_LIBRARY csv REQUIRED)
  add_library(marzel_libcsv INTERFACE)
  target_include_directories(marzel_libcsv SYSTEM INTERFACE ${LIBCSV_INCLUDE_DIR})
  target_link_libraries(marzel_libcsv INTERFACE ${LIBCSV_LIBRARY})
endif()

# libsndfile: the render tool reads and writes its files through it; the audio-file
# benchmarks compare against it.
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)

# Peers the benchmarks compare against (header-only): boost::lockfree and moodycamel's
# concurrentqueue (libconcurrentqueue-dev).
if(MARZEL_BUILD_BENCH)
  find_package(Boost REQUIRED)
  find_path(MARZEL_CONCURRENTQUEUE_INCLUDE_DIR concurrentqueue/concurrentqueue.h REQUIRED)
endif()

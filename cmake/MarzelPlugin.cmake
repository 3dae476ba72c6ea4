# Halverd as a VST3 bundle and an LV2 bundle, made from JUCE 7's own plug-in clients around
# the engine's JuceWrapFilter. Only the client sources are compiled here, once per format,
# with the plug-in's identity; every JUCE module comes from marzel_juce, so each bundle holds
# one copy of JUCE. The AU, VST 2.4 and AAX clients cannot be built on this platform.
#
#   <build>/plugins/vst3/Halverd.vst3/Contents/x86_64-linux/Halverd.so
#   <build>/plugins/lv2/Halverd.lv2/{Halverd.so,manifest.ttl,dsp.ttl,ui.ttl}
#
# Each bundle carries the default product as "installData/installData_app" beside its binary.
# Only the symbols hosts look for are exported, so a host that links JUCE itself never
# binds the plug-in's JUCE to its own.

set(MARZEL_PLUGIN_NAME Halverd)
set(MARZEL_PLUGINS_DIR ${CMAKE_BINARY_DIR}/plugins)
set(MARZEL_PLUGIN_LV2URI "https://tavikaudio.com/plugins/Halverd")
# What hosts show beside the name, and where they file it: an equaliser (VST3 "Fx|EQ", LV2
# lv2:EQPlugin, which JUCE 7.0.5's LV2 helper cannot write itself: added after it ran).
set(MARZEL_PLUGIN_DESCRIPTION "Two-band tilt and gain: a first-order crossover with Low, High and Output levels")
set(MARZEL_PLUGIN_VST3_CATEGORY "Fx|EQ")
set(MARZEL_PLUGIN_LV2_CLASS "lv2:EQPlugin")
# The project's version, also as the number the clients take: one byte a component (1.0.5 is
# 0x10005).
math(EXPR MARZEL_PLUGIN_VERSION_CODE
  "(${PROJECT_VERSION_MAJOR} << 16) | (${PROJECT_VERSION_MINOR} << 8) | ${PROJECT_VERSION_PATCH}"
  OUTPUT_FORMAT HEXADECIMAL)

get_target_property(marzel_juce_module_path juce::juce_audio_plugin_client INTERFACE_JUCE_MODULE_PATH)
set(marzel_plugin_client ${marzel_juce_module_path}/juce_audio_plugin_client)

# The client includes "JuceLV2Defines.h"; the URI itself is a compile definition (Debian's
# JUCE leaves the generated header without it).
set(marzel_lua_archive_name $<TARGET_FILE_NAME:marzel_lua51>)

set(marzel_plugin_generated ${CMAKE_BINARY_DIR}/generated/plugin)
# Written only when its text changes: a header rewritten at each configure is compiled again at
# each run of scripts/build.sh, which configures an existing tree again.
file(CONFIGURE OUTPUT ${marzel_plugin_generated}/JuceLV2Defines.h CONTENT "#pragma once\n" @ONLY)

function(marzel_add_plugin_format kind)
  set(target ${MARZEL_PLUGIN_NAME}_${kind})
  set(formats VST VST3 AU AUv3 AAX Standalone Unity LV2)
  set(build_flags)
  foreach(format IN LISTS formats)
    if(format STREQUAL kind)
      list(APPEND build_flags JucePlugin_Build_${format}=1)
    else()
      list(APPEND build_flags JucePlugin_Build_${format}=0)
    endif()
  endforeach()

  if(kind STREQUAL "VST3")
    set(client_source ${marzel_plugin_client}/juce_audio_plugin_client_VST3.cpp)
    set(binary_dir ${MARZEL_PLUGINS_DIR}/vst3/${MARZEL_PLUGIN_NAME}.vst3/Contents/x86_64-linux)
    set(own_sources)
  else()
    set(client_source ${marzel_plugin_client}/juce_audio_plugin_client_LV2.cpp)
    set(binary_dir ${MARZEL_PLUGINS_DIR}/lv2/${MARZEL_PLUGIN_NAME}.lv2)
    # The client's descriptor under another name: ours (JuceWrapLv2.cpp) wraps it, so that a
    # host's activation after a deactivation reaches the processor, which the client's empty
    # activate never passes on.
    set_source_files_properties(${client_source} PROPERTIES COMPILE_DEFINITIONS lv2_descriptor=juceLv2Descriptor)
    set(own_sources ${PROJECT_SOURCE_DIR}/source/platform/PlugWrap/LV2/JuceWrapLv2.cpp)
  endif()

  add_library(${target} MODULE ${client_source} ${marzel_plugin_client}/juce_audio_plugin_client_utils.cpp
              ${own_sources})
  target_link_libraries(${target} PRIVATE marzel_plugwrap marzel_warnings)
  target_include_directories(${target} PRIVATE ${marzel_plugin_generated})
  # JUCE's client sources compile as shipped, without our warnings; our own with them.
  set_source_files_properties(${client_source} ${marzel_plugin_client}/juce_audio_plugin_client_utils.cpp
                              PROPERTIES COMPILE_OPTIONS -w)
  target_compile_definitions(${target} PRIVATE
    ${build_flags}
    JUCE_MODULE_AVAILABLE_juce_audio_plugin_client=1
    JucePlugin_IsSynth=0
    JucePlugin_IsMidiEffect=0
    JucePlugin_WantsMidiInput=1
    JucePlugin_ProducesMidiOutput=1
    JucePlugin_EditorRequiresKeyboardFocus=1
    JucePlugin_ManufacturerCode=0x5476616b
    JucePlugin_Manufacturer="Tavik Audio"
    JucePlugin_ManufacturerWebsite="https://tavikaudio.com"
    JucePlugin_ManufacturerEmail=""  # none given: the LV2 description drops the empty address
    JucePlugin_PluginCode=0x48616c76
    JucePlugin_Name="${MARZEL_PLUGIN_NAME}"
    JucePlugin_Desc="${MARZEL_PLUGIN_DESCRIPTION}"
    JucePlugin_Version=${PROJECT_VERSION}
    JucePlugin_VersionString="${PROJECT_VERSION}"
    JucePlugin_VersionCode=${MARZEL_PLUGIN_VERSION_CODE}
    JucePlugin_VSTUniqueID=JucePlugin_PluginCode
    JucePlugin_VSTCategory=kPlugCategEffect
    JucePlugin_Vst3Category="${MARZEL_PLUGIN_VST3_CATEGORY}"
    JucePlugin_VSTNumMidiInputs=16
    JucePlugin_VSTNumMidiOutputs=16
    JucePlugin_CFBundleIdentifier=com.tavikaudio.halverd
    JucePlugin_Enable_ARA=0
    JucePlugin_LV2URI="${MARZEL_PLUGIN_LV2URI}")
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${MARZEL_PLUGIN_NAME}
    SUFFIX .so
    LIBRARY_OUTPUT_DIRECTORY ${binary_dir}
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN TRUE)
  target_link_options(${target} PRIVATE
    $<$<CONFIG:Release>:-s>  # release bundles are stripped
    # A sanitizer's runtime comes with the program that loads the bundle.
    $<$<STREQUAL:${MARZEL_SANITIZE},>:-Wl,--no-undefined>
    -Wl,--exclude-libs,${marzel_lua_archive_name}  # the interpreter's symbols stay ours alone
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/MarzelPluginExports.map)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/MarzelPluginExports.map)
  marzel_product_into(${target} ${binary_dir})
endfunction()

marzel_add_plugin_format(VST3)
marzel_add_plugin_format(LV2)

# LV2 hosts read the plug-in's description from Turtle files, which JUCE's helper writes by
# loading the binary (and so booting one instance). It runs in a scratch account, so building
# never writes into the builder's own folders. A sanitizer tree's binary, which only its own
# test programs load through its entry points, gets none: the helper carries no sanitizer runtime.
if(NOT MARZEL_SANITIZE STREQUAL "")
  add_custom_target(${MARZEL_PLUGIN_NAME}_All DEPENDS ${MARZEL_PLUGIN_NAME}_VST3 ${MARZEL_PLUGIN_NAME}_LV2)
  return()
endif()
set(marzel_lv2_helper_home ${CMAKE_BINARY_DIR}/lv2-helper-home)
add_custom_command(TARGET ${MARZEL_PLUGIN_NAME}_LV2 POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory ${marzel_lv2_helper_home}/run ${marzel_lv2_helper_home}/share
          ${marzel_lv2_helper_home}/config ${marzel_lv2_helper_home}/data ${marzel_lv2_helper_home}/state
          ${marzel_lv2_helper_home}/cache
  COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY HOME=${marzel_lv2_helper_home}
          XDG_CONFIG_HOME=${marzel_lv2_helper_home}/config XDG_DATA_HOME=${marzel_lv2_helper_home}/data
          XDG_STATE_HOME=${marzel_lv2_helper_home}/state XDG_CACHE_HOME=${marzel_lv2_helper_home}/cache
          XDG_DATA_DIRS=${marzel_lv2_helper_home}/share XDG_RUNTIME_DIR=${marzel_lv2_helper_home}/run
          $<TARGET_FILE:juce::juce_lv2_helper> $<TARGET_FILE:${MARZEL_PLUGIN_NAME}_LV2>
  COMMAND ${CMAKE_COMMAND} -DTTL=${MARZEL_PLUGINS_DIR}/lv2/${MARZEL_PLUGIN_NAME}.lv2/dsp.ttl
          -P ${PROJECT_SOURCE_DIR}/cmake/DropEmptyMailbox.cmake
  COMMAND ${CMAKE_COMMAND} -DTTL=${MARZEL_PLUGINS_DIR}/lv2/${MARZEL_PLUGIN_NAME}.lv2/dsp.ttl
          -DCLASS=${MARZEL_PLUGIN_LV2_CLASS} -P ${PROJECT_SOURCE_DIR}/cmake/Lv2PluginClass.cmake
  VERBATIM)

add_custom_target(${MARZEL_PLUGIN_NAME}_All DEPENDS ${MARZEL_PLUGIN_NAME}_VST3 ${MARZEL_PLUGIN_NAME}_LV2)

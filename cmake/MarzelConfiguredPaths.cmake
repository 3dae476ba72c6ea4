# marzel_configured_path(target NAME path): in target's sources the macro NAME stands for the
# folder path, through a call of marzelConfigured_NAME() (declared in
# tests/support/ConfiguredPath.h) that a source generated for the target answers. Compile
# commands and preprocessed files then hold no absolute path, so the compiler cache serves
# every clone, in any folder, the same objects; only the small generated source differs.
set(MARZEL_CONFIGURED_PATH_HEADER ${PROJECT_SOURCE_DIR}/tests/support/ConfiguredPath.h)

function(marzel_configured_path target name path)
  set(source ${CMAKE_BINARY_DIR}/generated/configured-paths/${target}-${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT
    "#include \"${MARZEL_CONFIGURED_PATH_HEADER}\"\n\nconst char* marzelConfigured_${name}() { return \"${path}\"; }\n" @ONLY)
  target_sources(${target} PRIVATE ${source})
  target_compile_definitions(${target} PRIVATE "${name}=marzelConfigured_${name}()")
  # The test programs' precompiled header brings the declarations along (MarzelPrecompiled).
  get_target_property(options ${target} COMPILE_OPTIONS)
  get_target_property(pch_group ${target} MARZEL_PCH_GROUP)
  if(NOT options MATCHES "ConfiguredPath\\.h" AND NOT pch_group STREQUAL "TESTS")
    target_compile_options(${target} PRIVATE "SHELL:-include ${MARZEL_CONFIGURED_PATH_HEADER}")
  endif()
endfunction()

# Takes the forced include back from a target that gets it through its precompiled header.
function(marzel_drop_configured_path_include target)
  get_target_property(options ${target} COMPILE_OPTIONS)
  if(options)
    list(REMOVE_ITEM options "SHELL:-include ${MARZEL_CONFIGURED_PATH_HEADER}")
    set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS ${options})
  endif()
endfunction()

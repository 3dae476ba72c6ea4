# Installation: `cmake --install <build> [--prefix P] [--strip]` puts
#   P/lib/vst3/Halverd.vst3   the VST3 bundle, the product inside it as now
#   P/lib/lv2/Halverd.lv2     the LV2 bundle with its Turtle files and the product
#   P/lib/halverd/            the render tool with the product beside it (the engine takes the
#                             tool's own folder as its binary folder)
#   P/bin/halverd-render      a link to the render tool
# The plug-in binaries go through install(TARGETS), so --strip strips them.
set(MARZEL_INSTALL_VST3 lib/vst3/${MARZEL_PLUGIN_NAME}.vst3)
set(MARZEL_INSTALL_LV2 lib/lv2/${MARZEL_PLUGIN_NAME}.lv2)
set(MARZEL_INSTALL_TOOL lib/halverd)

set(marzel_vst3_binary_dir Contents/x86_64-linux)
install(TARGETS ${MARZEL_PLUGIN_NAME}_VST3 LIBRARY DESTINATION ${MARZEL_INSTALL_VST3}/${marzel_vst3_binary_dir})
install(DIRECTORY ${MARZEL_PLUGINS_DIR}/vst3/${MARZEL_PLUGIN_NAME}.vst3/
  DESTINATION ${MARZEL_INSTALL_VST3} PATTERN "*.so" EXCLUDE)

install(TARGETS ${MARZEL_PLUGIN_NAME}_LV2 LIBRARY DESTINATION ${MARZEL_INSTALL_LV2})
install(DIRECTORY ${MARZEL_PLUGINS_DIR}/lv2/${MARZEL_PLUGIN_NAME}.lv2/
  DESTINATION ${MARZEL_INSTALL_LV2} PATTERN "*.so" EXCLUDE)

install(TARGETS halverd-render RUNTIME DESTINATION ${MARZEL_INSTALL_TOOL})
install(DIRECTORY ${MARZEL_RENDER_DIR}/installData DESTINATION ${MARZEL_INSTALL_TOOL})
install(CODE "
  set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(MAKE_DIRECTORY \"\${bin}\")
  file(REMOVE \"\${bin}/halverd-render\")
  message(STATUS \"Installing: \${bin}/halverd-render -> ../${MARZEL_INSTALL_TOOL}/halverd-render\")
  file(CREATE_LINK ../${MARZEL_INSTALL_TOOL}/halverd-render \"\${bin}/halverd-render\" SYMBOLIC)
")

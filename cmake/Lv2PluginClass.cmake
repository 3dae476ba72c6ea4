# cmake -DTTL=<file> -DCLASS=<lv2 class> -P Lv2PluginClass.cmake: adds the plug-in's class
# (lv2:EQPlugin ...) to the bare "a lv2:Plugin" that JUCE 7's LV2 helper writes for every
# effect, so hosts can file the plug-in under what it does, and types it a doap:Project, the
# class that the doap:maintainer and doap:release JUCE gives it belong to (lv2_validate). The
# file is left alone when the class is already there.
file(READ "${TTL}" text)
string(REPLACE "\ta lv2:Plugin ;\n" "\ta ${CLASS} , lv2:Plugin , doap:Project ;\n" classed "${text}")
if(NOT classed STREQUAL text)
  file(WRITE "${TTL}" "${classed}")
endif()

# cmake -DTTL=<file> -DCLASS=<lv2 class> -P Lv2PluginClass.cmake: adds the plug-in's class
# (lv2:EQPlugin ...) to the bare "a lv2:Plugin" that JUCE 7's LV2 helper writes for every
# effect, so hosts can file the plug-in under what it does. The file is left alone when the
# class is already there.
file(READ "${TTL}" text)
string(REPLACE "\ta lv2:Plugin ;\n" "\ta ${CLASS} , lv2:Plugin ;\n" classed "${text}")
if(NOT classed STREQUAL text)
  file(WRITE "${TTL}" "${classed}")
endif()

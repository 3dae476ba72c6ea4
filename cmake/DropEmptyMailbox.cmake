# cmake -DTTL=<file> -P DropEmptyMailbox.cmake: removes the maintainer's empty "foaf:mbox <>"
# from a Turtle file that JUCE's LV2 helper wrote. An empty address is read relative to the
# file, so hosts would show the file itself as the maker's e-mail; the maker gives none.
file(READ "${TTL}" text)
string(REGEX REPLACE "[ \t]*foaf:mbox <> ;\n" "" stripped "${text}")
if(NOT stripped STREQUAL text)
  file(WRITE "${TTL}" "${stripped}")
endif()

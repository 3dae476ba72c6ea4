# Warnings for our own targets (JUCE's sources are compiled without them).
add_library(marzel_warnings INTERFACE)
target_compile_options(marzel_warnings INTERFACE
  -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

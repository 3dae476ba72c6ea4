-- Halverd's signal graph: the input splits into a low and a high band, each band has its own
-- gain, both bands meet in the output gain. The graph is built here and handed to the audio
-- engine, which adopts it at its next prepare. The blocks' parameters follow the knobs
-- through the relations of Boot.lua, so they are kept out of the saved state and the sets.
cppProc.createBlock("Xover", "cCrossover", "", "Xover_", false, false)
cppProc.createBlock("LowGain", "cGain", "", "LowGain_", false, false)
cppProc.createBlock("HighGain", "cGain", "", "HighGain_", false, false)
cppProc.createBlock("OutGain", "cGain", "", "OutGain_", false, false)
cppProc.connect("inAudio", "Xover.in")
cppProc.connect("Xover.lo", "LowGain.in")
cppProc.connect("Xover.hi", "HighGain.in")
cppProc.connect("LowGain.out", "OutGain.in")
cppProc.connect("HighGain.out", "OutGain.in")
cppProc.connect("OutGain.out", "outAudio")
cppProc.swapAudioRoot()

-- A test product for the transient shaper check: the input through one transient shaper,
-- whose "Enable" and "Attack" come from Params.csv ("TS_Attack" is a host parameter).
cppProc.createBlock("Shaper", "cTransientShaper", "", "TS_", false, false)
cppProc.connect("inAudio", "Shaper.in")
cppProc.connect("Shaper.out", "outAudio")
cppProc.swapAudioRoot()

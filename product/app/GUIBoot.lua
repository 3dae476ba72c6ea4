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

-- The editor's face. The title font is loaded by name as a 1x/2x pair; while the product ships
-- no glyph sheet for it the window's built-in font measures and draws the title. The title's
-- extent places it in the middle of the window.
gTitleFont = cppProc.loadFont("app", "gen_font9", true)
gTitleWidth, gTitleHeight = cppProc.getTextExtent("Halverd", gTitleFont)
gTitleX = math.floor((cpp:get("PlugWidth") - gTitleWidth) / 2)

-- The host window comes and goes; the window and everything loaded here stay.
gOpenCount = 0
function openWindow()
    gOpenCount = gOpenCount + 1
end
function closeWindow()
end

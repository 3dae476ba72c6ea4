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
    -- A drag that the closing cuts short still ends its gesture.
    if gDrag then cppProc.endEditAutomationParam(gDrag.knob.name) end
    gDrag = nil
    gLastClick = nil
    gTextEdit = nil
end

-- One knob per host parameter, each with its name above and its value below, all drawn
-- through the display list (in logical units, so at either resolution). The value reads as
-- the host's parameter field reads it ("0.00 dB", "632 Hz"). Dragging a knob up or down, or
-- the wheel over it, changes its parameter; a double-click on it opens a text box over its
-- value, where a value typed in the parameter's unit ("-6 dB", "1 kHz") is taken as the host
-- takes it, and a text it cannot read leaves the value. The relations of Boot.lua carry the
-- change to the audio graph. Each drag, wheel step and typed value is one edit gesture for
-- the host, so its automation records the move as one touch; the values within a gesture
-- reach the host as the parameter changes.
gKnobs = {
    {name = "Low", x = 90},
    {name = "High", x = 230},
    {name = "Output", x = 370},
    {name = "XoverFreq", x = 510},
}
local kKnobY, kKnobRadius = 170, 40
local kBackground, kPanel, kKnobColour, kArcColour, kTextColour = 0x1C2127, 0x262C34, 0x8A96A3, 0xE8A33D, 0xDDE3EA

local function knobArea(knob) return knob.x - 60, kKnobY - 80, 120, 160 end

local function knobAt(x, y)
    for _, knob in ipairs(gKnobs) do
        local dx, dy = x - knob.x, y - kKnobY
        if dx * dx + dy * dy <= (kKnobRadius + 8) * (kKnobRadius + 8) then return knob end
    end
end

function setKnob(knob, value)
    cpp:set(knob.name, math.max(0, math.min(1, value)))
end

gDrag = nil
local function endDrag()
    if gDrag then cppProc.endEditAutomationParam(gDrag.knob.name) end
    gDrag = nil
end

-- The value's text box: opened by a double-click (two presses and releases on one knob
-- that move the mouse by at most kClickSlop, the second within kDoubleClickMs of the first).
local kDoubleClickMs, kClickSlop = 400, 3
gLastClick = nil  -- {knob, time} of the last click that could begin a double-click
gTextEdit = nil   -- {knob, opening text} while the text box is open
local function openTextEdit(knob)
    local x, y, w, h = knobArea(knob)
    local text = cppProc.getParamText(knob.name)
    gTextEdit = {knob = knob, opening = text}
    cppProc.createTextEditor(x + 4, y + h - 26, w - 8, 24, text)
end
onChange("TextEditorIsEditing", function()
    if not gTextEdit or cpp:get("TextEditorIsEditing") > 0.5 then return end
    local edit = gTextEdit
    gTextEdit = nil
    local text = cpp:get("TextEditorText")
    if text == edit.opening then return end  -- cancelled, or nothing typed
    local value = cppProc.getParamValueForText(edit.knob.name, text)
    if value then
        cppProc.beginEditAutomationParam(edit.knob.name)
        setKnob(edit.knob, value)
        cppProc.endEditAutomationParam(edit.knob.name)
    end
end)

onChange("MouseDown", function()
    local x, y = cpp:get("MouseX"), cpp:get("MouseY")
    local released = gDrag
    endDrag()
    if cpp:get("MouseDown") > 0.5 then
        local knob = knobAt(x, y)
        if knob then
            gDrag = {knob = knob, x = x, y = y, value = cpp:get(knob.name)}
            cppProc.beginEditAutomationParam(knob.name)
        end
    elseif released then
        local now = cppProc.getMSTime()
        local moved = math.abs(x - released.x) > kClickSlop or math.abs(y - released.y) > kClickSlop
        local last = gLastClick
        gLastClick = nil
        if moved then return end
        if last and last.knob == released.knob and now - last.time <= kDoubleClickMs then
            openTextEdit(released.knob)
        else
            gLastClick = {knob = released.knob, time = now}
        end
    end
end)
onChange("MousePosChange", function()
    if gDrag then setKnob(gDrag.knob, gDrag.value + (gDrag.y - cpp:get("MouseY")) / 200) end
end)
-- One wheel click as the editor hears it: the host window hands each framework wheel unit on
-- as 256/90 editor units, and a click is 50/256 of a unit on Linux. Wheel up arrives negative
-- (the editor's rows grow downwards) and turns a knob up by kWheelStep per click.
local kWheelClick, kWheelStep = 50 / 90, 0.02
onChange("MouseWheelY", function()
    local steps = cpp:get("MouseWheelY")
    if steps == 0 then return end
    cpp:set("MouseWheelY", 0)
    local change = -steps / kWheelClick * kWheelStep
    local knob = knobAt(cpp:get("MouseX"), cpp:get("MouseY"))
    if knob and not (gDrag and gDrag.knob == knob) then
        cppProc.beginEditAutomationParam(knob.name)
        setKnob(knob, cpp:get(knob.name) + change)
        cppProc.endEditAutomationParam(knob.name)
    elseif knob then
        setKnob(knob, cpp:get(knob.name) + change)
    end
end)
-- A parameter that moves (by the mouse or the host) repaints its knob.
for _, knob in ipairs(gKnobs) do
    onChange(knob.name, function() cppProc.wantRepaint(knobArea(knob)) end)
end

local function addText(list, x, y, width, height, text, colour)
    local n = #list
    local entries = {1001, x, y, width, height, -1, colour, 1, 1, 0, #text}
    for i = 1, #entries do list[n + i] = entries[i] end
    for i = 1, #text do list[n + #entries + i] = text:byte(i) end
end

local function add(list, entries)
    local n = #list
    for i = 1, #entries do list[n + i] = entries[i] end
end

function draw()
    local list = {}
    local width, height = cpp:get("PlugWidth"), cpp:get("PlugHeight")
    add(list, {1002, 0, 0, width, height, kBackground, 1, 0, 0})
    addText(list, 0, 16, width, 24, "Halverd", kTextColour)
    for _, knob in ipairs(gKnobs) do
        local value = cpp:get(knob.name)
        local x, y, w, h = knobArea(knob)
        add(list, {1002, x + 4, y, w - 8, h, kPanel, 1, 0, 0})
        addText(list, x, y + 4, w, 20, knob.name, kTextColour)
        add(list, {1011, knob.x, kKnobY, kKnobRadius + 5, -135, -135 + 270 * value, kArcColour, 1, 4})
        add(list, {1010, knob.x, kKnobY, kKnobRadius, -135 + 270 * value, kKnobColour, 1, 3, 0.55})
        addText(list, x, y + h - 24, w, 20, cppProc.getParamText(knob.name), kTextColour)
    end
    GUIPrimitives = list
    GUIPrimitivesN = #list
end

function keyPressed()
    return false
end

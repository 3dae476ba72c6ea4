-- Halverd deactivated and activated again in a headless Ardour session (run by host_checks.sh):
--   HALVERD_KIND=LV2|VST3 HALVERD_SESSION=DIR ardour7-lua ardour_restart.lua
-- Ardour restarts a plug-in when its processor is deactivated and activated (a Lua script's
-- deactivate(), a track made inactive and active again): it stops running it, passes the input
-- on meanwhile, and runs it again. At blocks of 1024 frames, with Low 0.1 and High 0.95 at
-- crossovers of 20, 40, 112, 632 and 3557 Hz, and once at the defaults: a 55 Hz note at -6 dBFS
-- plays through Halverd, Halverd is deactivated, the note gives way to a 1 kHz tone at -24 dBFS,
-- and 2 s after the deactivation Halverd is activated. From then on only the tone may be heard:
-- in the 0.33 s after the activation the peak may be at most 2 % above the settled tone's, and
-- no sample may be louder, by more than 2 % of that peak, than what a Halverd that heard
-- nothing before plays there, fed the same tone from the activation on (a plug-in that kept
-- what it held plays the bass again, at several times the tone's level). That Halverd is a model: the tone, as Ardour passes it on while
-- Halverd is deactivated, through 64 samples of silence (the latency) and the crossover from a
-- state that heard nothing. Unfaded, even it rises above the settled tone at first, the more
-- the higher the crossover (the tone starts at once in its input): Halverd fades a restart in. The settled tone is checked against the crossover's own response, and the tone
-- while deactivated against the generator's: the settings took, and so did the deactivation.
-- Every wait is on the frames recorded while the transport rolls, not on the clock.
-- ardour7-lua exits 0 even when a script fails, so every failure exits 1 itself, and the
-- last line printed is "ardour restart: ok".

local shared = dofile(os.getenv("HALVERD_SCRIPTS") .. "/ardour_halverd.lua")
local kind = os.getenv("HALVERD_KIND")
local folder = os.getenv("HALVERD_SESSION")
local rate = 48000
local block = 1024
local toneHz, toneDb = 1000, -24
local latency = 64

local fail = shared.failer("ardour restart")

if shared.types[kind] == nil or folder == nil then fail("set HALVERD_KIND (LV2 or VST3) and HALVERD_SESSION") end

if not shared.newSession(folder, "restart", rate, block, fail) then fail("no session") end
local bench = shared.newTrack(kind, rate, block, fail)
local halverd, capture = bench.halverd, bench.capture

local gainOf, crossoverHz = shared.gainOf, shared.crossoverHz
local function responseAt(hz, settings) return shared.responseAt(hz, settings, rate) end

-- The output of a Halverd that heard nothing before frame `from` and is fed `input(k)` from
-- there on, at `settings`: silent for its latency, then the crossover from a silent state.
-- Returns y with y[k] for frames from .. from + count - 1.
local function restartedFromSilence(input, from, count, settings)
  local pole = math.exp(-2 * math.pi * crossoverHz(settings.XoverFreq) / rate)
  local low, high, out = gainOf(settings.Low), gainOf(settings.High), gainOf(settings.Output)
  local y, state = {}, 0
  for k = from, from + count - 1 do
    if k < from + latency then
      y[k] = 0
    else
      local v = input(k - latency)
      state = (1 - pole) * v + pole * state
      y[k] = out * (low * state + high * (v - state))
    end
  end
  return y
end

-- The tone in x from frame `from` to `to`, over whole periods (48 frames at 1 kHz): a function
-- of the frame, and its amplitude.
local function fitTone(x, from, to)
  local w, period = 2 * math.pi * toneHz / rate, rate // toneHz
  to = from + (to - from) // period * period
  local c, s = 0, 0
  for k = from, to - 1 do
    c = c + x[k + 1] * math.cos(w * k)
    s = s + x[k + 1] * math.sin(w * k)
  end
  c, s = 2 * c / (to - from), 2 * s / (to - from)
  return function(k) return c * math.cos(w * k) + s * math.sin(w * k) end, math.sqrt(c * c + s * s)
end

-- One roll: the note, the deactivation, the tone, the activation. Returns the marks (the frames
-- recorded when each was asked for) and the recording.
local function record(settings)
  bench.setHalverd(settings)
  local marks = {}
  local settleNote = bench.setGenerator(55, -6)
  bench.roll()
  capture:waitFor(settleNote + rate / 10, "the bass note at its level")
  if not Session:transport_rolling() then fail("the transport does not roll") end
  marks.deactivate = capture:frames()
  halverd:deactivate()
  capture:waitAfter(marks.deactivate, 0.3, "the bass while deactivated")
  if halverd:active() then fail("Halverd is still active") end
  marks.tone = capture:frames() + bench.setGenerator(toneHz, toneDb)  -- settled from here on
  capture:waitFor(math.max(marks.tone + rate / 10, marks.deactivate + 2 * rate), "the tone while deactivated")
  marks.activate = capture:frames()
  halverd:activate()
  -- the activation lands at the start of a cycle, within a few of its mark
  marks.settled = marks.activate + math.ceil(0.33 * rate) + 4 * block
  capture:waitAfter(marks.settled, 0.3, "the tone after the activation")
  if not halverd:active() then fail("Halverd did not become active") end
  marks["end"] = capture:frames()
  return marks, bench.stop()
end

local positions = { [20] = 0, [40] = 0.1003, [112] = 0.25, [632] = 0.5, [3557] = 0.75 }
local cases = {}
for _, hz in ipairs({ 20, 40, 112, 632, 3557 }) do
  cases[#cases + 1] = { string.format("Low 0.1, High 0.95, a %d Hz crossover", hz),
    { Low = 0.1, High = 0.95, Output = 0.5, XoverFreq = positions[hz] } }
end
cases[#cases + 1] = { "the defaults", { Low = 0.5, High = 0.5, Output = 0.5, XoverFreq = 0.5 } }

local peak = shared.peak
local failures = {}
for _, case in ipairs(cases) do
  local what, settings = string.format("%s, %s", kind, case[1]), case[2]
  local marks, x = record(settings)
  if #x < marks["end"] then fail(string.format("%s: recorded %d frames, the end at %d", what, #x, marks["end"])) end
  -- While deactivated Ardour passes the generator's tone on: the recording is that tone
  local dry = 10 ^ (toneDb / 20)
  local toneAt, amplitude = fitTone(x, marks.tone, marks.activate)
  local off = 0
  for k = marks.tone, marks.activate - 1 do off = math.max(off, math.abs(x[k + 1] - toneAt(k))) end
  if math.abs(20 * math.log(amplitude / dry, 10)) > 0.1 or off > 1e-5 then
    fail(string.format("%s: deactivated, the output is off the generator's tone (amplitude %.4f, not %.4f) by up "
      .. "to %.2g", what, amplitude, dry, off))
  end
  -- The activation: the first cycle from its mark on where the output leaves the tone
  local activated = nil
  for j = 0, 3 do
    local from, departs = marks.activate + j * block, 0
    for k = from, from + latency - 1 do departs = math.max(departs, math.abs(x[k + 1] - toneAt(k))) end
    if departs > 1e-3 then activated = from break end
  end
  if activated == nil then fail(string.format("%s: the output never left the tone after the activation", what)) end
  local tone = peak(x, marks.settled, marks["end"])
  local expected = dry * responseAt(toneHz, settings)
  if math.abs(20 * math.log(tone / expected, 10)) > 0.3 then
    fail(string.format("%s: the settled tone's peak is %.4f, not the %.4f the settings give", what, tone, expected))
  end
  local count = math.ceil(0.33 * rate)
  local model = restartedFromSilence(toneAt, activated, count, settings)
  local excess, modelPeak = -math.huge, 0
  for k = activated, activated + count - 1 do
    excess = math.max(excess, math.abs(x[k + 1]) - math.abs(model[k]))
    modelPeak = math.max(modelPeak, math.abs(model[k]))
  end
  local after = peak(x, activated, activated + count)
  print(string.format("%s: peak after the activation %.4f (%.2fx the tone's %.4f; started from silence %.2fx), "
    .. "above that by up to %.4f", what, after, after / tone, tone, modelPeak / tone, math.max(excess, 0)))
  if excess > 0.02 * tone then
    failures[#failures + 1] = string.format("%s: after the activation a sample is %.4f above what Halverd started from "
      .. "silence plays (%.2fx the tone's peak)", what, excess, excess / tone)
  end
  -- A restart fades in after its latency, so the tone's start in the restarted crossover stays
  -- below the settled tone too, as with plug-ins that hold nothing
  if after > 1.02 * tone then
    failures[#failures + 1] = string.format("%s: after the activation the peak is %.2fx the tone's", what, after / tone)
  end
end
shared.finish("ardour restart", failures)

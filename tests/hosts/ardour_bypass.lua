-- Halverd's bypass button in a headless Ardour session, at sample level (run by host_checks.sh):
--   HALVERD_KIND=LV2|VST3 HALVERD_BLOCK=1024|64 HALVERD_SESSION=DIR ardour7-lua ardour_bypass.lua
-- The session runs at blocks of HALVERD_BLOCK frames. A track plays a 437 Hz sine (SinGen,
-- -18 dBFS) through Halverd with Low 0.3 and High 0.75, so that its output is not its input and
-- a switch between the two would step, into "Halverd Capture", which records the left channel.
-- The button (the processor's enable, which Ardour passes on as the LV2's enabled port or the
-- VST3's Bypass) is pressed and released four times at other phases of the sine, then toggled
-- every 20 ms and every 3 ms. No sample-to-sample step around the edges may exceed 1.05 times
-- the signal's own largest step, taken from the settled processed and bypassed output.
-- Then the bass from before a bypass, at crossovers of 40 Hz (both block sizes), 20 Hz and the
-- default 632 Hz (blocks of 1024): with Low 0.1 and High 0.95, a 55 Hz note at -6 dBFS plays as
-- the button is pressed and gives way during the bypass to a quiet 1 kHz tone; after the release
-- only the tone may be heard, its peak no more than 2 % above the settled tone's (a plug-in that
-- stopped while bypassed plays its filters' memory of the bass, at several times the tone's
-- level).
-- Every wait is on the frames recorded while the transport rolls, not on the clock: a machine too
-- busy for the dummy backend to keep real time slows the check down, not its results.
-- ardour7-lua exits 0 even when a script fails, so every failure exits 1 itself, and the
-- last line printed is "ardour bypass: ok".

local shared = dofile(os.getenv("HALVERD_SCRIPTS") .. "/ardour_halverd.lua")
local kind = os.getenv("HALVERD_KIND")
local block = tonumber(os.getenv("HALVERD_BLOCK") or "")
local folder = os.getenv("HALVERD_SESSION")
local rate = 48000
local sineHz = 437
local sineDb = -18  -- SinGen's default level
local limit = 1.05

local fail = shared.failer("ardour bypass")

if shared.types[kind] == nil or folder == nil or (block ~= 1024 and block ~= 64) then
  fail("set HALVERD_KIND (LV2 or VST3), HALVERD_BLOCK (1024 or 64) and HALVERD_SESSION")
end

if not shared.newSession(folder, "bypass", rate, block, fail) then fail("no session") end
local bench = shared.newTrack(kind, rate, block, fail)
local halverd, capture, setGenerator, roll, stop = bench.halverd, bench.capture, bench.setGenerator, bench.roll, bench.stop

local function bypass(on) halverd:to_insert():enable(not on) end

bench.setHalverd({ Low = 0.3, High = 0.75 })

-- One roll: the edges, each marked with the frames recorded when it was asked for (it lands at
-- the start of a later cycle), the frame from which the sine has settled, and the recording.
local function record()
  local events = {}
  local function edge(label, on, seconds, what)
    local at = capture:frames()
    events[#events + 1] = { label, at }
    bypass(on)
    capture:waitAfter(at, seconds, what)
  end
  local settle = setGenerator(sineHz, sineDb)
  roll()
  local settled = settle + math.floor(rate / 20)  -- and a twentieth of a second of Halverd's own output
  capture:waitAfter(settled, 0.5, "the sine before the first edge")
  if not Session:transport_rolling() then fail("the transport does not roll") end
  for i = 1, 4 do
    -- the sine's phase at the next edges moves on by about a quarter plus
    edge("engage", true, 0.25 + 0.011 * i, "engaged " .. i)
    edge("release", false, 0.25 + 0.007 * i, "released " .. i)
  end
  for _, every in ipairs({ 0.02, 0.003 }) do
    for i = 1, 8 do edge("toggle", i % 2 == 1, every, "toggled every " .. every .. " s") end
    capture:waitAfter(capture:frames(), 0.3, "after the toggles")
  end
  events[#events + 1] = { "end", capture:frames() }
  local x = stop()
  if not halverd:to_insert():enabled() then fail("the bypass is still engaged") end
  return events, settled, x
end

-- One roll for the bass case: the marks of the engage, the release and the end, and the
-- recording.
local function recordBass()
  local events = {}
  local function mark(label) events[label] = capture:frames() end
  local settleNote = setGenerator(55, -6)
  roll()
  capture:waitFor(settleNote + math.floor(rate / 10), "the bass note at its level")
  if not Session:transport_rolling() then fail("the transport does not roll") end
  mark("engage"); bypass(true)
  capture:waitAfter(events.engage, 0.3, "the bass while bypassed")
  local toneSettled = capture:frames() + setGenerator(1000, -24)
  capture:waitFor(math.max(toneSettled + rate / 10, events.engage + 2.3 * rate), "the tone while bypassed")
  mark("release"); bypass(false)
  capture:waitAfter(events.release, 0.6, "the tone after the release")
  mark("end")
  return events, stop()
end

local worstStep, peak = shared.worstStep, shared.peak
local failures = {}
do
  local events, settled, x = record()
  local what = string.format("%s, blocks of %d", kind, block)
  local first, last = events[1][2], events[#events][2]
  if #x < last then fail(string.format("%s: recorded %d frames, the end at %d", what, #x, last)) end
  -- The signal's own steps: processed, from the settled sine to the first edge, and bypassed, in
  -- the middle of each engaged stretch (after the edge's cycle, the fade and the latency)
  local processedStep, processedPeak = worstStep(x, settled, first), peak(x, settled, first)
  local bypassedStep, bypassedPeak = 0, nil
  local sinePeak = 10 ^ (sineDb / 20)
  for i, event in ipairs(events) do
    if event[1] == "engage" then
      local from, to = event[2] + 4096, events[i + 1][2]
      if to - from < 2000 then fail(string.format("%s: an engaged stretch of %d frames", what, to - event[2])) end
      bypassedStep = math.max(bypassedStep, (worstStep(x, from, to)))
      local p = peak(x, from, to)
      -- every press took: each engaged stretch is the generator's sine itself
      if math.abs(20 * math.log(p / sinePeak, 10)) > 0.1 then
        fail(string.format("%s: engaged, the peak is %.4f and not the sine's %.4f", what, p, sinePeak))
      end
      bypassedPeak = p
    end
  end
  -- Low and High took, so the processed output differs from the input
  if processedPeak < 1.05 * bypassedPeak then
    fail(string.format("%s: the processed peak %.4f is not apart from the bypassed %.4f", what, processedPeak, bypassedPeak))
  end
  local own = math.max(processedStep, bypassedStep)
  -- The edges: from each mark to the next, the last up to the end of the recording (an edge lands
  -- a cycle or so after its mark, and quick toggles can share one)
  local worst = { engage = 0, release = 0, toggle = 0 }
  for i = 1, #events - 1 do
    local label, from = events[i][1], events[i][2]
    local to = i == #events - 1 and #x or events[i + 1][2]
    worst[label] = math.max(worst[label], (worstStep(x, from, to)))
  end
  print(string.format("%s: own step %.5f (processed %.5f, bypassed %.5f); largest step at the engages %.2fx, "
      .. "releases %.2fx, toggles %.2fx", what, own, processedStep, bypassedStep,
      worst.engage / own, worst.release / own, worst.toggle / own))
  for _, label in ipairs({ "engage", "release", "toggle" }) do
    if worst[label] > limit * own then
      failures[#failures + 1] = string.format("%s: a step of %.2fx the signal's own at the %ss",
        what, worst[label] / own, label)
    end
  end
end
local k40Hz = math.log(2) / math.log(1000)  -- XoverFreq's position
local bassCases = { [1024] = { { 40, k40Hz }, { 20, 0 }, { 632, 0.5 } }, [64] = { { 40, k40Hz } } }
for _, case in ipairs(bassCases[block]) do
  local hz, position = case[1], case[2]
  bench.setHalverd({ Low = 0.1, High = 0.95, XoverFreq = position })
  local events, x = recordBass()
  local what = string.format("%s, blocks of %d, the bass at a %d Hz crossover", kind, block, hz)
  if #x < events["end"] then
    fail(string.format("%s: recorded %d frames, the engage at %d and the end at %d", what, #x, events.engage, events["end"]))
  end
  local release = events.release
  -- the tone alone, settled: the last 0.2 s, a third of a second after the release
  local tone = peak(x, release + 16000, events["end"])
  local bypassedTone = peak(x, release - 4800, release)
  if tone < 1.5 * bypassedTone then  -- High took
    fail(string.format("%s: the settled tone's peak %.4f is not apart from the bypassed %.4f", what, tone, bypassedTone))
  end
  local after = peak(x, release, release + 16000)
  print(string.format("%s: peak after the release %.4f, of the tone alone %.4f (%.2fx)", what, after, tone, after / tone))
  if after > 1.02 * tone then
    failures[#failures + 1] = string.format("%s: after the release the peak is %.2fx the tone's", what, after / tone)
  end
end
shared.finish("ardour bypass", failures)

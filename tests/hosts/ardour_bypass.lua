-- Halverd's bypass button in a headless Ardour session, at sample level (run by host_checks.sh):
--   HALVERD_KIND=LV2|VST3 HALVERD_SESSION=DIR ardour7-lua ardour_bypass.lua
-- A track plays a 437 Hz sine (SinGen, -18 dBFS) through Halverd with Low 0.3 and High 0.75, so
-- that its output is not its input and a switch between the two would step, into "Halverd
-- Capture", which records the left channel. At blocks of 1024 and of 64 frames the button (the
-- processor's enable, which Ardour passes on as the LV2's enabled port or the VST3's Bypass) is
-- pressed and released four times at other phases of the sine, then toggled every 20 ms and
-- every 3 ms. No sample-to-sample step around the edges may exceed 1.05 times the signal's own
-- largest step, taken from the settled processed and bypassed output.
-- Then the bass from before a bypass, at crossovers of 40 Hz (blocks of 1024 and 64), 20 Hz and
-- the default 632 Hz (blocks of 1024): with Low 0.1 and High 0.95, a 55 Hz note at -6 dBFS
-- plays as the button is pressed and gives way during the bypass to a quiet 1 kHz tone; after
-- the release only the tone may be heard, its peak no more than 2 % above the settled tone's
-- (a plug-in that stopped while bypassed plays its filters' memory of the bass, at several
-- times the tone's level).
-- ardour7-lua exits 0 even when a script fails, so every failure exits 1 itself, and the
-- last line printed is "ardour bypass: ok".

local shared = dofile(os.getenv("HALVERD_SCRIPTS") .. "/ardour_halverd.lua")
local kind = os.getenv("HALVERD_KIND")
local folder = os.getenv("HALVERD_SESSION")
local rate = 48000
local sineHz = 437
local sinePeak = 10 ^ (-18 / 20)  -- SinGen's default level
local limit = 1.05

local function fail(text)
  print("ardour bypass: FAILED: " .. text)
  io.stdout:flush()
  pcall(close_session)
  os.exit(1)
end

local function sleep(seconds) ARDOUR.LuaAPI.usleep(math.floor(seconds * 1000000)) end

if shared.types[kind] == nil or folder == nil then fail("set HALVERD_KIND (LV2 or VST3) and HALVERD_SESSION") end

if not create_session(folder, "bypass", rate) then fail("no session") end
local track = Session:new_audio_track(2, 2, nil, 1, "bypass", ARDOUR.PresentationInfo.max_order,
  ARDOUR.TrackMode.Normal, true):front()
local generator = ARDOUR.LuaAPI.new_luaproc(Session, "SinGen")
if generator:isnil() then fail("no sine generator") end
track:add_processor_by_index(generator, 0, nil, true)
generator:to_insert():to_automatable()
  :automation_control(Evoral.Parameter(ARDOUR.AutomationType.PluginAutomation, 0, 0), false)  -- its frequency
  :set_value(sineHz, PBD.GroupControlDisposition.NoGroup)
local halverd = ARDOUR.LuaAPI.new_plugin(Session, shared.ids[kind], shared.types[kind], "")
if halverd:isnil() then fail("Ardour does not know Halverd as " .. kind) end
if track:add_processor_by_index(halverd, 1, nil, true) ~= 0 then fail("Halverd was not added") end
local capture = ARDOUR.LuaAPI.new_luaproc(Session, "Halverd Capture")
if capture:isnil() then fail("no capture script (host_checks.sh installs it)") end
if track:add_processor_by_index(capture, 2, nil, true) ~= 0 then fail("the capture was not added") end
local shm = capture:to_insert():plugin(0):to_luaproc():shmem()

local function bypass(on) halverd:to_insert():enable(not on) end

local function setGenerator(hz, dB)
  local automatable = generator:to_insert():to_automatable()
  for port, value in pairs({ [0] = hz, [1] = dB }) do
    automatable:automation_control(Evoral.Parameter(ARDOUR.AutomationType.PluginAutomation, 0, port), false)
      :set_value(value, PBD.GroupControlDisposition.NoGroup)
  end
end

local function setHalverd(values)
  for name, value in pairs(values) do
    local control = shared.parameterControl(halverd, kind, name) or fail("Ardour shows no control of Halverd's " .. name)
    control:set_value(value, PBD.GroupControlDisposition.NoGroup)
  end
end

setHalverd({ Low = 0.3, High = 0.75 })

-- One roll at `block` frames: the edges, each marked with the frames recorded when it was asked
-- for (it lands at the start of a later cycle), and the recording.
local function record(block)
  AudioEngine:set_buffer_size(block)
  sleep(0.3)
  if Session:get_block_size() ~= block then fail("Ardour runs at blocks of " .. Session:get_block_size()) end
  local events = {}
  local function mark(label) events[#events + 1] = { label, shm:atomic_get_int(0) } end
  Session:goto_start(false)
  Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
  sleep(1.0)
  if not Session:transport_rolling() then fail("the transport does not roll") end
  shm:atomic_set_int(0, 0)
  shm:atomic_set_int(2, 1)
  sleep(0.5)
  for i = 1, 4 do
    mark("engage"); bypass(true)
    sleep(0.25 + 0.011 * i)  -- the sine's phase at the next edges moves on by about a quarter plus
    mark("release"); bypass(false)
    sleep(0.25 + 0.007 * i)
  end
  for _, every in ipairs({ 0.02, 0.003 }) do
    for i = 1, 8 do
      mark("toggle"); bypass(i % 2 == 1)
      sleep(every)
    end
    sleep(0.3)
  end
  mark("end")
  shm:atomic_set_int(2, 0)
  Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
  sleep(0.3)
  if not halverd:to_insert():enabled() then fail("the bypass is still engaged") end
  local n = shm:atomic_get_int(0)
  local recorded, x = shm:to_float(4):array(), {}
  for i = 1, n do x[i] = recorded[i] end
  return events, x
end

-- One roll at `block` frames for the bass case: the marks of the engage, the release and the end,
-- and the recording.
local function recordBass(block)
  AudioEngine:set_buffer_size(block)
  setGenerator(55, -6)
  local events = {}
  local function mark(label) events[label] = shm:atomic_get_int(0) end
  Session:goto_start(false)
  Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
  sleep(2.0)  -- SinGen eases into a new level once a cycle: at blocks of 1024 that takes 1.5 s
  if not Session:transport_rolling() then fail("the transport does not roll") end
  shm:atomic_set_int(0, 0)
  shm:atomic_set_int(2, 1)
  sleep(0.2)
  mark("engage"); bypass(true)
  sleep(0.3)
  setGenerator(1000, -24)
  sleep(2.0)
  mark("release"); bypass(false)
  sleep(0.6)
  mark("end")
  shm:atomic_set_int(2, 0)
  Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
  sleep(0.3)
  local n = shm:atomic_get_int(0)
  local recorded, x = shm:to_float(4):array(), {}
  for i = 1, n do x[i] = recorded[i] end
  return events, x
end

-- The largest step and the peak from frame a up to frame b (x holds frame k at x[k + 1]).
local function worstStep(x, a, b)
  local worst = 0
  for k = math.max(a, 1), math.min(b, #x) - 1 do worst = math.max(worst, math.abs(x[k + 1] - x[k])) end
  return worst
end
local function peak(x, a, b)
  local top = 0
  for k = a, math.min(b, #x) - 1 do top = math.max(top, math.abs(x[k + 1])) end
  return top
end

local failures = {}
for _, block in ipairs({ 1024, 64 }) do
  local events, x = record(block)
  local what = string.format("%s, blocks of %d", kind, block)
  -- A capture that recorded too little would leave nothing to compare: the stretches must be there.
  local first, last = events[1][2], events[#events][2]
  if first < 12000 or #x < last then
    fail(string.format("%s: recorded %d frames, the first edge at %d and the end at %d", what, #x, first, last))
  end
  -- The signal's own steps: processed, before the first edge, and bypassed, in the middle of each
  -- engaged stretch (after the edge's cycle, the fade and the latency)
  local processedStep, processedPeak = worstStep(x, 2000, first), peak(x, 2000, first)
  local bypassedStep, bypassedPeak = 0, nil
  for i, event in ipairs(events) do
    if event[1] == "engage" then
      local from, to = event[2] + 4096, events[i + 1][2]
      if to - from < 2000 then fail(string.format("%s: an engaged stretch of %d frames", what, to - event[2])) end
      bypassedStep = math.max(bypassedStep, worstStep(x, from, to))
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
    worst[label] = math.max(worst[label], worstStep(x, from, to))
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
for _, case in ipairs({ { 40, k40Hz, 1024 }, { 40, k40Hz, 64 }, { 20, 0, 1024 }, { 632, 0.5, 1024 } }) do
  local hz, position, block = case[1], case[2], case[3]
  setHalverd({ Low = 0.1, High = 0.95, XoverFreq = position })
  local events, x = recordBass(block)
  local what = string.format("%s, blocks of %d, the bass at a %d Hz crossover", kind, block, hz)
  if events.engage < 4800 or #x < events["end"] then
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
close_session()
if #failures > 0 then
  print("ardour bypass: FAILED: " .. table.concat(failures, "; "))
  os.exit(1)
end
print("ardour bypass: ok")

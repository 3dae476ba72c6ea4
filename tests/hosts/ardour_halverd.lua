-- Halverd as Ardour's Lua sees it, shared by the ardour7-lua scripts here (loaded with dofile,
-- from the folder host_checks.sh names in HALVERD_SCRIPTS): the plug-in's ids and controls, a
-- session at a chosen block size, and waiting on the frames "Halverd Capture" has recorded.
local M = {}
M.types = { LV2 = ARDOUR.PluginType.LV2, VST3 = ARDOUR.PluginType.VST3 }
M.ids = { LV2 = "https://tavikaudio.com/plugins/Halverd", VST3 = "Halverd" }

-- Ardour's control of Halverd's parameter `name` (nil if it shows none). The VST3's parameters
-- are control ports; the LV2's are patch properties (as JUCE's LV2 client gives them), which
-- Ardour controls by the property's URID, named "property-<URI>" (Lua has no URI map, so the
-- URIDs are searched).
function M.parameterControl(processor, kind, name)
  local automatable = processor:to_insert():to_automatable()
  if kind == "VST3" then
    local plugin = processor:to_insert():plugin(0)
    for n = 0, plugin:parameter_count() - 1 do
      local id, references = plugin:nth_parameter(n, true)  -- (id, {n, ok})
      if references[2] and plugin:parameter_is_input(id) and plugin:parameter_label(id) == name then
        return automatable:automation_control(Evoral.Parameter(ARDOUR.AutomationType.PluginAutomation, 0, id), false)
      end
    end
  else
    local pluginPropertyAutomation = ARDOUR.AutomationType.PluginAutomation + 1  -- not bound to Lua
    for urid = 1, 4096 do
      local control = automatable:automation_control(Evoral.Parameter(pluginPropertyAutomation, 0, urid), false)
      if not control:isnil() and control:name() == "property-" .. M.ids.LV2 .. ":" .. name then return control end
    end
  end
  return nil
end

-- A new session on the dummy backend whose cycles are `block` frames. Ardour does not guard a
-- block size changed while the engine runs (its process thread crashed doing so), and
-- ardour7-lua 7.3 cannot start an engine again once stopped (the second start fails to register
-- its ports, then crashes): the size is set here, before create_session starts the engine, so
-- a process runs at one block size. Returns false when there is no session.
function M.newSession(folder, name, rate, block, fail)
  if AudioEngine:set_backend("None (Dummy)", "Unit-Test", ""):isnil() then fail("no dummy backend") end
  if AudioEngine:set_buffer_size(block) ~= 0 then fail("the dummy backend takes no blocks of " .. block) end
  if not create_session(folder, name, rate) then return false end
  if Session:get_block_size() ~= block then fail("Ardour runs at blocks of " .. Session:get_block_size()) end
  return true
end

-- The capture's shared memory (ardour_capture.lua): int 0 frames recorded, 1 capacity, 2 armed,
-- 3 the longest cycle recorded. It records only cycles in which the transport rolls.
M.capture = {}
M.capture.__index = M.capture

function M.newCapture(processor, rate, fail)
  local capture = setmetatable({}, M.capture)
  capture.shm, capture.rate, capture.fail = processor:to_insert():plugin(0):to_luaproc():shmem(), rate, fail
  return capture
end

function M.capture:frames() return self.shm:atomic_get_int(0) end

-- Starts a recording from its first frame: the first frame of the next cycle the transport
-- rolls in.
function M.capture:start()
  self.shm:atomic_set_int(2, 0)
  self.shm:atomic_set_int(0, 0)
  self.shm:atomic_set_int(3, 0)
  self.shm:atomic_set_int(2, 1)
end

-- Waits until `frames` frames are recorded: the dummy backend keeps real time only as far as
-- the machine lets it, so every step that needs audio to have passed waits on the audio itself.
-- The limit only stops a check that no longer records (twenty times real time, and half a
-- minute more); past it the check fails saying what it waited for and how far the recording
-- got.
function M.capture:waitFor(frames, what)
  frames = math.ceil(frames)
  local capacity = self.shm:atomic_get_int(1)
  if frames > capacity then
    self.fail(string.format("%s: frame %d lies beyond the capture's %d", what, frames, capacity))
  end
  local started = os.time()
  local deadline = started + 30 + math.ceil(20 * frames / self.rate)
  while self:frames() < frames do
    if os.time() > deadline then
      self.fail(string.format("%s: after %d s the capture has recorded %d of %d frames (transport %s)", what,
        os.time() - started, self:frames(), frames, Session:transport_rolling() and "rolling" or "stopped"))
    end
    ARDOUR.LuaAPI.usleep(5000)
  end
end

-- Waits until `seconds` of audio are recorded after frame `from`.
function M.capture:waitAfter(from, seconds, what)
  self:waitFor(from + math.ceil(seconds * self.rate), what)
end

-- Stops the recording and returns it: x[k + 1] is frame k. Every cycle recorded must have been
-- `block` frames or fewer, and one of them that long: the engine really ran at that size.
function M.capture:finish(block)
  self.shm:atomic_set_int(2, 0)
  local n = -1
  while n ~= self:frames() do  -- a cycle that read the flag before it fell may still be writing
    n = self:frames()
    ARDOUR.LuaAPI.usleep(50000)
  end
  local longest = self.shm:atomic_get_int(3)
  if longest ~= block then self.fail(string.format("the longest cycle recorded is %d frames, not %d", longest, block)) end
  local recorded, x = self.shm:to_float(4):array(), {}
  for i = 1, n do x[i] = recorded[i] end
  return x
end

-- Ardour's SinGen (its own script, /usr/share/ardour7/scripts/singen.lua) eases into a new level
-- once a cycle: each cycle it moves 2048/rate of the way, until it is within 0.02 of it. The
-- frames until a move from `fromDb` (nil: silence, as it starts) to `toDb` has settled at blocks
-- of `block`, with a cycle for the request to land and one to spare.
function M.generatorSettleFrames(fromDb, toDb, rate, block)
  local level, target, step = fromDb and 10 ^ (fromDb / 20) or 0, 10 ^ (toDb / 20), 2048 / rate
  local cycles = 1
  while math.abs(level - target) >= 0.02 do
    level = level + step * (target - level)
    cycles = cycles + 1
  end
  return (cycles + 2) * block
end

-- Waits until `test()` holds, for a state of the session that the process thread or the butler
-- brings about (the transport rolling, a take's region made), with the limit of a wait for a
-- second of audio.
function M.waitUntil(test, what, fail)
  local started = os.time()
  while not test() do
    if os.time() > started + 50 then fail(string.format("%s: not after %d s", what, os.time() - started)) end
    ARDOUR.LuaAPI.usleep(5000)
  end
end

-- Locates to the session's start, rolls, and waits for the roll itself: Ardour's transport
-- rolling and its position moving on. A request lands cycles later (many on a busy machine), after
-- the locate, so nothing that needs the roll may be counted from the request.
function M.rollFromStart(fail)
  Session:goto_start(false)
  Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
  local rollingAt = nil
  M.waitUntil(function()
    if not Session:transport_rolling() then return false end
    rollingAt = rollingAt or Session:transport_sample()
    return Session:transport_sample() ~= rollingAt
  end, "the transport to roll", fail)
end

-- Stops the transport and waits until it has stopped, its declick done: a roll asked for next is
-- then that roll, not the end of this one, and its locate is taken (Ardour drops a locate asked
-- for while the transport declicks to a stop).
function M.stopRolling(fail)
  Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
  M.waitUntil(function() return Session:transport_stopped() end, "the transport to stop", fail)
end

-- A new stereo track named `name`, its output to the master bus.
function M.newAudioTrack(name)
  return Session:new_audio_track(2, 2, nil, 1, name, ARDOUR.PresentationInfo.max_order,
    ARDOUR.TrackMode.Normal, true):front()
end

-- SinGen (Ardour's own sine generator), added to `route` as its first processor, at `hz` and
-- `dB` when they are given (else at its defaults, 1 kHz and -18 dBFS).
function M.newGenerator(route, fail, hz, dB)
  local generator = ARDOUR.LuaAPI.new_luaproc(Session, "SinGen")
  if generator:isnil() then fail("no sine generator") end
  if route:add_processor_by_index(generator, 0, nil, true) ~= 0 then fail("the sine generator was not added") end
  if hz then M.setGenerator(generator, hz, dB) end
  return generator
end

function M.setGenerator(generator, hz, dB)
  local automatable = generator:to_insert():to_automatable()
  for port, value in pairs({ [0] = hz, [1] = dB }) do
    automatable:automation_control(Evoral.Parameter(ARDOUR.AutomationType.PluginAutomation, 0, port), false)
      :set_value(value, PBD.GroupControlDisposition.NoGroup)
  end
end

-- A stereo track "halverd" in the session: SinGen (unless `withoutGenerator`), Halverd as `kind`
-- (LV2 or VST3) and "Halverd Capture" (host_checks.sh installs it), in that order, and the
-- means to play them.
function M.newTrack(kind, rate, block, fail, withoutGenerator)
  local t = { rate = rate, block = block }
  t.track = M.newAudioTrack("halverd")
  if not withoutGenerator then t.generator = M.newGenerator(t.track, fail) end
  local index = withoutGenerator and 0 or 1
  t.halverd = ARDOUR.LuaAPI.new_plugin(Session, M.ids[kind], M.types[kind], "")
  if t.halverd:isnil() then fail("Ardour does not know Halverd as " .. kind) end
  if t.track:add_processor_by_index(t.halverd, index, nil, true) ~= 0 then fail("Halverd was not added") end
  local capture = ARDOUR.LuaAPI.new_luaproc(Session, "Halverd Capture")
  if capture:isnil() then fail("no capture script (host_checks.sh installs it)") end
  if t.track:add_processor_by_index(capture, index + 1, nil, true) ~= 0 then fail("the capture was not added") end
  t.capture = M.newCapture(capture, rate, fail)

  local generatorDb = nil  -- the level last set: SinGen starts from silence
  -- Sets SinGen's frequency and level; returns the frames it takes to settle once a recording
  -- has started (the first time from silence: whether it ran before is not known).
  function t.setGenerator(hz, dB)
    M.setGenerator(t.generator, hz, dB)
    local settle = M.generatorSettleFrames(generatorDb, dB, rate, block)
    generatorDb = dB
    return settle
  end

  -- Sets Halverd's parameters by name to knob positions.
  function t.setHalverd(values)
    for name, value in pairs(values) do
      local control = M.parameterControl(t.halverd, kind, name) or fail("Ardour shows no control of Halverd's " .. name)
      control:set_value(value, PBD.GroupControlDisposition.NoGroup)
    end
  end

  -- Rolls from the start and records what the roll plays from its first cycle on (the capture
  -- records only while the transport rolls); returns once Ardour reports the roll. stop() ends
  -- both and gives the recording.
  function t.roll()
    t.capture:start()
    M.rollFromStart(fail)
  end
  function t.stop()
    M.stopRolling(fail)
    return t.capture:finish(block)
  end
  return t
end

-- A gain knob's level (dB = 18 x - 7 - 1/x) and the crossover's frequency (20 Hz x 1000^x).
function M.gainOf(x) return 10 ^ ((18 * x - 7 - 1 / x) / 20) end
function M.crossoverHz(x) return 20 * 1000 ^ x end

-- Halverd's gain at `hz` at the sample rate `rate`: the low band a one-pole low-pass at the
-- crossover, the high band the input minus the low band, each at its level, and the sum at
-- Output's.
function M.responseAt(hz, settings, rate)
  local pole = math.exp(-2 * math.pi * M.crossoverHz(settings.XoverFreq) / rate)
  local w = 2 * math.pi * hz / rate
  -- (1 - pole) / (1 - pole e^-jw)
  local dRe, dIm = 1 - pole * math.cos(w), pole * math.sin(w)
  local norm = (1 - pole) / (dRe * dRe + dIm * dIm)
  local lowRe, lowIm = norm * dRe, -norm * dIm
  local low, high = M.gainOf(settings.Low), M.gainOf(settings.High)
  local re, im = low * lowRe + high * (1 - lowRe), low * lowIm - high * lowIm
  return M.gainOf(settings.Output) * math.sqrt(re * re + im * im)
end

-- The largest sample-to-sample step into a frame from a up to frame b and the frame it goes into,
-- the first of equal ones (a when every step is 0); x holds frame k at x[k + 1]. As the last
-- argument of a call (math.max) it passes the frame too, unless put in parentheses.
function M.worstStep(x, a, b)
  local worst, at = 0, a
  for k = math.max(a, 1), math.min(b, #x) - 1 do
    local step = math.abs(x[k + 1] - x[k])
    if step > worst then worst, at = step, k end
  end
  return worst, at
end
-- The largest magnitude from frame a up to frame b.
function M.peak(x, a, b)
  local top = 0
  for k = math.max(a, 0), math.min(b, #x) - 1 do top = math.max(top, math.abs(x[k + 1])) end
  return top
end

-- The end of a check named `check` ("ardour tail") that meets a failure it cannot go on from:
-- the reason printed, the session closed, exit 1.
function M.failer(check)
  return function(text)
    print(check .. ": FAILED: " .. text)
    io.stdout:flush()
    pcall(close_session)
    os.exit(1)
  end
end

-- The end of a check that gathered its failures: the session closed, then the failures
-- (exit 1), or "<check>: ok", the last word host_checks.sh waits for.
function M.finish(check, failures)
  close_session()
  if #failures > 0 then
    print(check .. ": FAILED: " .. table.concat(failures, "; "))
    os.exit(1)
  end
  print(check .. ": ok")
end

return M

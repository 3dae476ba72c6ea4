-- Halverd in a headless Ardour session (ardour7-lua, dummy backend), run by host_checks.sh:
--   HALVERD_KIND=LV2|VST3|both HALVERD_SESSION=DIR HALVERD_STAGE=create|reload ardour7-lua ardour_session.lua
-- A stereo track gets a sine generator (Ardour's own Lua "SinGen", -18 dBFS) and Halverd after
-- it, and the transport rolls: the track's meter reads the sine through Halverd. Its Output is
-- then set to -6.50 dB and the level follows. The session is saved, closed and loaded again:
-- Halverd comes back with its Output and sounds as before. Then it is removed and the session
-- closed.
-- With HALVERD_KIND=both (stage create only) the track gets Halverd as LV2 and as VST3, made
-- within one second where the machine allows, both at their defaults, and the transport rolls:
-- the process holds both bundles' engines and nothing goes wrong (host_checks.sh then finds no
-- log).
-- The reload runs in a second process (HALVERD_STAGE=reload): ardour7-lua 7.3 hangs when it
-- closes a second session in one process, whatever plug-ins it holds.
-- ardour7-lua exits 0 even when a script fails, so every failure exits 1 itself, and the
-- last line printed is "ardour session: ok".

local kind = os.getenv("HALVERD_KIND")
local folder = os.getenv("HALVERD_SESSION")
local stage = os.getenv("HALVERD_STAGE")
local shared = dofile(os.getenv("HALVERD_SCRIPTS") .. "/ardour_halverd.lua")
local types, ids = shared.types, shared.ids
local outputKnob = 0.25      -- Output's knob position for -6.50 dB
local generatorDb = -18.0    -- SinGen's default level

local fail = shared.failer("ardour session")

local function theTrack()
  for route in Session:get_tracks():iter() do
    if route:name() == "halverd" then return route end
  end
  fail("the track is gone")
end

local function halverdOf(track)
  for i = 0, 7 do
    local processor = track:nth_plugin(i)
    if processor:isnil() then break end
    if processor:name() == "Halverd" then return processor end
  end
  return nil
end

local function parameterControl(processor, name)
  return shared.parameterControl(processor, kind, name) or fail("Ardour shows no control of Halverd's " .. name)
end

-- Rolls the transport until the engine has processed `seconds` of audio from the moment Ardour
-- reports the roll (its own count of frames: a machine too busy for the dummy backend to keep
-- real time slows this down, never cuts it short), stops it, and returns the track's peak
-- (dBFS, left channel).
local function roll(track, seconds)
  local frames = math.floor(48000 * seconds)
  shared.rollFromStart(fail)
  local from, started = AudioEngine:processed_samples(), os.time()
  while AudioEngine:processed_samples() < from + frames do
    if os.time() > started + 30 + 20 * seconds then  -- stops only a hang (as ardour_halverd.lua's waits)
      fail(string.format("after %d s the engine has processed %d of %d samples", os.time() - started,
        AudioEngine:processed_samples() - from, frames))
    end
    ARDOUR.LuaAPI.usleep(5000)
  end
  if not Session:transport_rolling() then fail("the transport does not roll") end
  local rolled = Session:transport_sample()
  local meter = track:peak_meter()  -- its MIDI channels (Halverd passes MIDI on) come first
  local peak = meter:meter_level(meter:input_streams():n_midi(), ARDOUR.MeterType.MeterPeak)
  shared.stopRolling(fail)
  print(string.format("rolled %d samples, peak %.2f dBFS", rolled, peak))
  if rolled < frames / 2 then fail("the transport rolled only " .. rolled .. " samples") end
  return peak
end

local function expectPeak(peak, want, what)
  if math.abs(peak - want) > 0.2 then
    fail(string.format("%s: peak %.2f dBFS, expected %.2f", what, peak, want))
  end
end

if (types[kind] == nil and kind ~= "both") or folder == nil or (stage ~= "create" and stage ~= "reload")
    or (kind == "both" and stage ~= "create") then
  fail("set HALVERD_KIND (LV2, VST3 or both), HALVERD_SESSION and HALVERD_STAGE (create or reload; both: create)")
end
local expectedDb = generatorDb - 6.5  -- with Output at -6.50 dB

-- A new session with a stereo track "halverd" whose first processor is the sine generator.
local function newSessionWithSine()
  if not create_session(folder, "halverd", 48000) then fail("no session") end
  print("engine: " .. AudioEngine:current_backend_name())
  local tracks = Session:new_audio_track(2, 2, nil, 1, "halverd", ARDOUR.PresentationInfo.max_order,
    ARDOUR.TrackMode.Normal, true)
  local track = tracks:front()
  local generator = ARDOUR.LuaAPI.new_luaproc(Session, "SinGen")
  if generator:isnil() then fail("no sine generator") end
  track:add_processor_by_index(generator, 0, nil, true)
  return track
end

-- Halverd as `which` (LV2 or VST3), added to the track at position `at`.
local function addHalverd(track, which, at)
  local halverd = ARDOUR.LuaAPI.new_plugin(Session, ids[which], types[which], "")
  if halverd:isnil() then fail("Ardour does not know Halverd as " .. which) end
  if track:add_processor_by_index(halverd, at, nil, true) ~= 0 then fail("Halverd was not added") end
  print("added: " .. halverd:name() .. " (" .. which .. ")")
  return halverd
end

if kind == "both" then
  local track = newSessionWithSine()
  -- Just after a second begins, so both engines most likely start within it and name their
  -- logs alike.
  local now = os.time()
  while os.time() == now do ARDOUR.LuaAPI.usleep(2000) end
  local start = os.time()
  addHalverd(track, "LV2", 1)
  addHalverd(track, "VST3", 2)
  print(os.time() == start and "both made within one second" or "both made over more than one second")
  expectPeak(roll(track, 1.5), generatorDb, "Halverd as LV2 and as VST3 at their defaults")
elseif stage == "create" then
  local track = newSessionWithSine()
  local halverd = addHalverd(track, kind, 1)

  expectPeak(roll(track, 1.5), generatorDb, "Halverd at its defaults")
  print(string.format("Ardour shows Output at %.4f", parameterControl(halverd, "Output"):get_value()))
  parameterControl(halverd, "Output"):set_value(outputKnob, PBD.GroupControlDisposition.NoGroup)
  expectPeak(roll(track, 2), expectedDb, "Output at -6.50 dB")
  if Session:save_state("", false, false, false, false, false) ~= 0 then fail("the session was not saved") end
else
  if not load_session(folder, "halverd") then fail("the session does not load again") end
  local track = theTrack()
  local halverd = halverdOf(track)
  if halverd == nil then fail("Halverd is not on the track after the reload") end
  local value = parameterControl(halverd, "Output"):get_value()
  print(string.format("reloaded: Output %.4f", value))
  -- Ardour 7 shows an LV2 property only as the value it last set itself: it never reads what
  -- the plug-in reports, not even the values Halverd announces when it starts, so after the
  -- reload the LV2's Output reads 0 while Halverd holds the saved value. The level says what
  -- the plug-in holds either way.
  if kind == "VST3" and math.abs(value - outputKnob) > 1e-4 then fail("Output came back as " .. value) end
  expectPeak(roll(track, 2), expectedDb, "after the reload")

  if track:remove_processor(halverd, nil, true) ~= 0 then fail("Halverd was not removed") end
  halverd = nil
  if halverdOf(track) ~= nil then fail("Halverd is still on the track") end
  expectPeak(roll(track, 0.5), generatorDb, "with Halverd removed")
  if Session:save_state("", false, false, false, false, false) ~= 0 then fail("the session was not saved") end
end
close_session()
print("ardour session: ok")

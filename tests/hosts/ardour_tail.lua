-- Halverd after a region's end in a headless Ardour session (run by host_checks.sh):
--   HALVERD_KIND=LV2|VST3 HALVERD_SESSION=DIR ardour7-lua ardour_tail.lua
-- Where a region ends, a track's audio turns to exact zeros. With Low and High apart Halverd's
-- crossover still holds the note then, and must let it ring out, as it does after any quieter
-- input, rather than drop to zero at once (a click at every region's end).
-- A 55 Hz note at -6 dBFS (SinGen on a track "note", its output into the track "halverd", which
-- records it as a take) becomes a region of 0.5 s at 0.5 s, trimmed to where the note has
-- settled, its start unfaded (its first sample then marks where it begins in the recording)
-- and its end with Ardour's default fade. The track plays it from disk through Halverd with Low
-- 0.1 and High 0.95, at crossovers of 20 and 112 Hz, into "Halverd Capture". From the region's
-- end on, no sample-to-sample step of the output may be larger than the signal's own largest
-- step, taken while the note plays, its fade included: the fade's steps, raised by High, are
-- the note's largest, and the first steps of a tail that rings out at 112 Hz come close to
-- them (a crossover's model puts them at up to 0.85 of them, whatever the phase at the end),
-- where a tail cut to zero steps by several to tens of times as much. How much the crossover
-- holds at the region's end depends on where in its wave the note ends, which differs from take
-- to take; the two crossovers hold least at phases 44 degrees apart, so one of them at least
-- holds plenty. The note's level is checked against the crossover's response: the settings took.
-- Then, at 20 Hz, XoverFreq's automation moves it to 632 Hz in the ring, about 8 ms after the
-- region's end: the ring follows it as sound would, and falls below -80 dBFS within 5 ms of where
-- the move is heard (at 20 Hz it stays above for some 60 ms). Ardour hands automation to a plug-in
-- once a cycle: the LV2 takes the move from the start of the cycle after the lane's step, the VST3
-- from the start of the cycle that holds it, so the VST3's step lies a cycle later, and the move is
-- heard on the first cycle's edge from 8 ms on. Where it is heard is where the output first parts
-- from the unmoved run's: it must be heard from the move's point (8 ms, where the LV2's lane steps)
-- on and within a cycle of it (by 29 ms), and the ring must fall within 5 ms of where it is heard.
-- Every wait is on the frames recorded (or on the session's state), not on the clock.
-- ardour7-lua exits 0 even when a script fails, so every failure exits 1 itself, and the
-- last line printed is "ardour tail: ok".

local shared = dofile(os.getenv("HALVERD_SCRIPTS") .. "/ardour_halverd.lua")
local kind = os.getenv("HALVERD_KIND")
local folder = os.getenv("HALVERD_SESSION")
local rate, block = 48000, 1024
local noteHz, noteDb = 55, -6
local regionAt, regionLength = rate // 2, rate // 2  -- frames
local tailFrames = math.floor(0.3 * rate)  -- recorded after the region's end
local moveAfter = math.floor(0.008 * rate)  -- when XoverFreq moves in the ring, after the region's end
local movedRingFrames = 5 * rate // 1000  -- how long the ring may stay above -80 dBFS after the move

local fail = shared.failer("ardour tail")

if shared.types[kind] == nil or folder == nil then fail("set HALVERD_KIND (LV2 or VST3) and HALVERD_SESSION") end

if not shared.newSession(folder, "tail", rate, block, fail) then fail("no session") end
local bench = shared.newTrack(kind, rate, block, fail, true)
local track, capture = bench.track, bench.capture
local noteTrack = shared.newAudioTrack("note")
shared.newGenerator(noteTrack, fail, noteHz, noteDb)
local disposition = PBD.GroupControlDisposition.NoGroup

-- The take: the note, through "halverd"'s input, long enough to settle and play the region.
local function recordTake()
  noteTrack:output():disconnect_all(nil)
  track:input():disconnect_all(nil)
  for c = 0, 1 do
    if noteTrack:output():audio(c):connect(track:input():audio(c):name()) ~= 0 then
      fail("the note's track could not be connected to Halverd's")
    end
  end
  local settle = shared.generatorSettleFrames(nil, noteDb, rate, block)
  track:rec_enable_control():set_value(1, disposition)
  Session:maybe_enable_record(false)
  -- the take and the capture start with the roll
  bench.roll()
  capture:waitFor(settle + regionLength + rate / 10, "the note recorded")
  if not Session:actively_recording() then fail("Ardour did not record") end
  bench.stop()
  shared.waitUntil(function() return track:playlist():region_list():size() > 0 end, "the take's region", fail)
  Session:disable_record(false, false)
  track:rec_enable_control():set_value(0, disposition)
  -- from here on the track plays its regions only, and nothing reaches its input
  for c = 0, 1 do noteTrack:output():audio(c):disconnect_all() end
  track:monitoring_control():set_value(ARDOUR.MonitorChoice.MonitorDisk, disposition)
  local region = nil
  for r in track:playlist():region_list():iter() do region = r end
  if region:length():samples() < settle + regionLength then
    fail(string.format("the take is %d frames, not the %d asked for", region:length():samples(), settle + regionLength))
  end
  -- the settled note: from `settle` frames into the take, where regionAt is, for regionLength
  region:trim_front(Temporal.timepos_t(region:position():samples() + settle))
  region:set_position(Temporal.timepos_t(regionAt))
  region:trim_end(Temporal.timepos_t(regionAt + regionLength))
  local audio = region:to_audioregion()
  audio:set_fade_in_active(false)
  if region:position():samples() ~= regionAt or region:length():samples() ~= regionLength
      or not audio:fade_out_active() then
    fail(string.format("the region is at %d for %d frames, its fade out %s", region:position():samples(),
      region:length():samples(), audio:fade_out_active() and "active" or "inactive"))
  end
end

-- XoverFreq's automation lane, played: `from` up to session frame `at`, then `to` (a step: the
-- lane holds each point's value up to the next, without the guard points Ardour adds to a lane it
-- records).
local function automateXoverFreq(from, to, at)
  local control = shared.parameterControl(bench.halverd, kind, "XoverFreq")
    or fail("Ardour shows no control of Halverd's XoverFreq")
  local lane = control:alist()
  if lane:isnil() then fail("Ardour keeps no automation lane for Halverd's XoverFreq") end
  lane:set_interpolation(Evoral.InterpolationStyle.Discrete)
  for _, point in ipairs({ { 0, from }, { at, to } }) do
    lane:add(Temporal.timepos_t(point[1]), point[2], false, false)
  end
  control:set_automation_state(ARDOUR.AutoState.Play)
end

recordTake()
local worstStep, peak = shared.worstStep, shared.peak
local failures = {}
local unmoved, unmovedEnding = nil, nil  -- the 20 Hz run and its region's end, to find the move in
-- crossover (Hz, knob position) and, last, where it moves to in the ring (played from its lane)
for _, case in ipairs({ { 20, 0 }, { 112, 0.25 }, { 20, 0, 632, 0.5 } }) do
  local hz, position, movedHz, moved = case[1], case[2], case[3], case[4]
  local what = string.format("%s, a %d Hz crossover", kind, hz)
  if moved then what = string.format("%s moved to %d Hz in the ring", what, movedHz) end
  local settings = { Low = 0.1, High = 0.95, Output = 0.5, XoverFreq = position }
  bench.setHalverd(settings)
  if moved then
    automateXoverFreq(position, moved, regionAt + regionLength + moveAfter + (kind == "VST3" and block - 1 or 0))
  end
  -- the capture records the roll from its first cycle on, from the start: the region's end is
  -- recorded at about frame regionAt + regionLength
  bench.roll()
  capture:waitFor(regionAt + regionLength + tailFrames, "the region and after it")
  local x = bench.stop()
  -- Before the region the track plays exact zeros, and so does Halverd: the first sample that
  -- is not 0 is the region's first, unfaded
  local first = nil
  for k = 0, #x - 1 do
    if x[k + 1] ~= 0 then first = k break end
  end
  if first == nil then fail(what .. ": the output is silent") end
  if first == 0 then fail(what .. ": the recording started after the region") end
  local ending = first + regionLength  -- the first frame after the region
  if #x < ending + tailFrames // 2 then
    fail(string.format("%s: the recording ends %d frames after the region", what, #x - ending))
  end
  -- the signal's own steps: the note, a tenth of a second in, up to the region's end; its level
  -- before the fade (where the tail takes over, at 112 Hz above the note's level)
  local from = first + rate // 10
  local own, notePeak = worstStep(x, from, ending), peak(x, from, ending - rate // 100)
  local expected = 10 ^ (noteDb / 20) * shared.responseAt(noteHz, settings, rate)
  if math.abs(20 * math.log(notePeak / expected, 10)) > 0.3 then
    fail(string.format("%s: the note's peak is %.4f, not the %.4f the settings give", what, notePeak, expected))
  end
  -- from the step into the first frame after the region on
  local after, at = worstStep(x, ending, #x)
  local tailPeak, rings = peak(x, ending, #x), 0
  for k = ending, #x - 1 do
    if math.abs(x[k + 1]) > 1e-4 then rings = k - ending + 1 end
  end
  print(string.format("%s: the note's own step %.4f (peak %.4f); after the region's end the largest step %.4f "
    .. "(%.2fx, %d frames after it), the tail's peak %.4f, above -80 dBFS for %.1f ms", what, own, notePeak,
    after, after / own, at - ending, tailPeak, 1000 * rings / rate))
  if not moved and position == 0 then unmoved, unmovedEnding = x, ending end
  if moved then
    -- the same take at the same settings up to the move: the first frame that parts from the
    -- unmoved run's, counted from the region's end (nil if none does)
    local heard = nil
    for d = -math.min(ending, unmovedEnding), math.min(#x - ending, #unmoved - unmovedEnding) - 1 do
      if math.abs(x[ending + d + 1] - unmoved[unmovedEnding + d + 1]) > 1e-6 then heard = d break end
    end
    -- due on the first cycle's edge from the move's point on, moveAfter frames after the region's
    -- end: heard from there and within a cycle of it, the ring gone within movedRingFrames more
    local late = heard and heard - moveAfter
    local heardText = heard and string.format("%.1f ms after the region's end, %.1f ms after its point", 1000 * heard / rate,
      1000 * late / rate) or "nowhere"
    print(string.format("%s: the move heard %s", what, heardText))
    if heard == nil or late < 0 or late > block or rings > heard + movedRingFrames then
      failures[#failures + 1] = string.format("%s: the ring stays above -80 dBFS for %.1f ms after the region's end, "
        .. "the move heard %s (due within %.1f ms of its point)", what, 1000 * rings / rate, heardText,
        1000 * block / rate)
    end
  end
  if after > own then
    failures[#failures + 1] = string.format("%s: a step of %.4f (%.1fx the signal's own) %d frames after the "
      .. "region's end", what, after, after / own, at - ending)
  end
end
shared.finish("ardour tail", failures)

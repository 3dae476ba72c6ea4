ardour {
	["type"]    = "dsp",
	name        = "Halverd Capture",
	category    = "Utility",
	license     = "MIT",
	author      = "Tavik Audio",
	description = [[Passes audio through and, while armed and the transport rolls, records its first
channel into shared memory for the host checks: int 0 = frames recorded, int 1 = capacity, int 2 =
armed (1 records; recording stops when full), int 3 = the longest cycle recorded, floats from
index 4.]]
}

function dsp_ioconfig ()
	return { [1] = { audio_in = -1, audio_out = -1 }, }
end

function dsp_init (rate)
	capacity = 10 * rate
end

function dsp_configure (ins, outs)
	audio_ins = ins:n_audio ()
	local shm = self:shmem ()
	shm:allocate (4 + capacity)
	shm:clear ()
	shm:atomic_set_int (1, capacity)
end

function dsp_runmap (bufs, in_map, out_map, n_samples, offset)
	local audio = ARDOUR.DataType ("audio")
	for c = 1, audio_ins do
		local ib = in_map:get (audio, c - 1)
		local ob = out_map:get (audio, c - 1)
		if ib ~= ARDOUR.ChanMapping.Invalid and ob ~= ARDOUR.ChanMapping.Invalid and ib ~= ob then
			ARDOUR.DSP.copy_vector (bufs:get_audio (ob):data (offset), bufs:get_audio (ib):data (offset), n_samples)
		end
	end
	local shm = self:shmem ()
	-- only cycles the transport plays: a check that waits for frames recorded waits for the roll
	-- itself, which lands cycles after it is asked for (many on a busy machine)
	if shm:atomic_get_int (2) ~= 1 or not Session:transport_rolling () then return end
	if n_samples > shm:atomic_get_int (3) then shm:atomic_set_int (3, n_samples) end
	local written = shm:atomic_get_int (0)
	local n = math.min (n_samples, capacity - written)
	local ib = in_map:get (audio, 0)
	if n > 0 and ib ~= ARDOUR.ChanMapping.Invalid then
		ARDOUR.DSP.copy_vector (shm:to_float (4 + written), bufs:get_audio (ib):data (offset), n)
		shm:atomic_set_int (0, written + n)
	end
end

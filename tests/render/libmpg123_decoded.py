# What libmpg123 decodes of FILE (python3 libmpg123_decoded.py FILE): its frames, its RMS level
# in dBFS, its rate and its channels, in the format of its first frame (the rest converted to
# it, as halverd-render has it). libmpg123 opens FILE by name, with its defaults, and reads on
# past damage as far as the stream goes; a stream of one frame, which it refuses when it knows
# the stream's size, it reads without looking at the stream's end.
import array, ctypes, ctypes.util, math, sys
lib = ctypes.CDLL(ctypes.util.find_library("mpg123") or "libmpg123.so.0")
lib.mpg123_new.restype = ctypes.c_void_p
lib.mpg123_new.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]
lib.mpg123_param.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_long, ctypes.c_double]
lib.mpg123_open.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
lib.mpg123_getformat.argtypes = [ctypes.c_void_p] + [ctypes.POINTER(ctypes.c_long)] + 2 * [ctypes.POINTER(ctypes.c_int)]
lib.mpg123_format_none.argtypes = [ctypes.c_void_p]
lib.mpg123_format.argtypes = [ctypes.c_void_p, ctypes.c_long, ctypes.c_int, ctypes.c_int]
lib.mpg123_read.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)]
lib.mpg123_delete.argtypes = [ctypes.c_void_p]
ADD_FLAGS, RESYNC_LIMIT, QUIET, FORCE_FLOAT, NO_PEEK_END, DONE, NEW_FORMAT, FLOAT_32 = 2, 14, 0x20, 0x400, 0x20000, -12, -11, 0x200
def decoded(name, flags):
    lib.mpg123_init()
    handle = lib.mpg123_new(None, ctypes.byref(ctypes.c_int()))
    lib.mpg123_param(handle, ADD_FLAGS, QUIET | FORCE_FLOAT | flags, 0.0)
    lib.mpg123_param(handle, RESYNC_LIMIT, -1, 0.0)
    rate, channels, encoding = ctypes.c_long(), ctypes.c_int(), ctypes.c_int()
    try:
        if lib.mpg123_open(handle, name.encode()) != 0 or lib.mpg123_getformat(handle, rate, channels, encoding) != 0:
            return None
        lib.mpg123_format_none(handle)
        lib.mpg123_format(handle, rate, channels, FLOAT_32)
        buffer, done, samples, power = ctypes.create_string_buffer(1 << 16), ctypes.c_size_t(), 0, 0.0
        while True:
            result = lib.mpg123_read(handle, buffer, len(buffer), ctypes.byref(done))
            block = array.array("f", buffer.raw[:done.value])
            samples += len(block)
            power += math.fsum(x * x for x in block)
            if result == DONE:
                rms = 20 * math.log10(math.sqrt(power / samples)) if power > 0 else -math.inf
                return "%d %.2f %d %d" % (samples // channels.value, rms, rate.value, channels.value)
            if result not in (0, NEW_FORMAT):
                sys.exit(name + ": libmpg123 failed")
    finally:
        lib.mpg123_delete(handle)
frames = decoded(sys.argv[1], 0)
print(frames if frames is not None else decoded(sys.argv[1], NO_PEEK_END))

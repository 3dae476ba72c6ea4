# What halverd-render reads to render FILE (python3 tool_reads.py TOOL FILE file|pipe, into
# out.wav): prints its exit status, the bytes and the read calls it made (rchar and syscr of
# /proc/PID/io, read once it has ended and before it is reaped), FILE's size and the tool's
# peak resident memory in kB (of its reaping, getrusage's). Through a pipe
# each block of 64 KiB is fed once the tool has read the last and sleeps, so that the stream
# pauses after every block.
import fcntl, os, struct, subprocess, sys, termios, time
tool, name, via = sys.argv[1:4]
# (The input is read once the tool runs, so that a fork does not hold it: its peak is the tool's.)
tool = subprocess.Popen([tool, "--in", "-" if via == "pipe" else name, "--out", "out.wav"],
                        stdin=subprocess.PIPE if via == "pipe" else subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
def state():  # of its main thread: S asleep, Z ended, "" gone
    try:
        with open("/proc/%d/stat" % tool.pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return ""
def unread():
    return struct.unpack("i", fcntl.ioctl(tool.stdin.fileno(), termios.FIONREAD, bytes(4)))[0]
size = os.path.getsize(name)
if via == "pipe":
    data = open(name, "rb").read()
    for at in range(0, len(data), 65536):
        try:
            tool.stdin.write(data[at:at + 65536])
            tool.stdin.flush()
        except BrokenPipeError:
            break
        while unread() > 0 or state() not in ("S", "Z", ""):
            time.sleep(0.0005)
    tool.stdin.close()
os.waitid(os.P_PID, tool.pid, os.WEXITED | os.WNOWAIT)
with open("/proc/%d/io" % tool.pid) as io:
    counts = dict(line.split(": ") for line in io.read().splitlines())
_, status, usage = os.wait4(tool.pid, 0)
tool.returncode = os.waitstatus_to_exitcode(status)
print(tool.returncode, counts["rchar"], counts["syscr"], size, usage.ru_maxrss)

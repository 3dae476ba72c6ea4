# What halverd-render reads to render FILE (python3 tool_reads.py TOOL FILE file|pipe, into
# out.wav): prints its exit status, the bytes and the read calls it made (rchar and syscr of
# /proc/PID/io, read once it has ended and before it is reaped) and FILE's size. Through a pipe
# each block of 64 KiB is fed once the tool has read the last and sleeps, so that the stream
# pauses after every block.
import fcntl, os, struct, subprocess, sys, termios, time
tool, name, via = sys.argv[1:4]
data = open(name, "rb").read()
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
if via == "pipe":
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
print(tool.wait(), counts["rchar"], counts["syscr"], len(data))

# Renders FILE from a pipe whose writer pauses within it (python3 paused_pipe.py TOOL FILE
# FROM:TO...): after each byte from FROM up to TO, it waits until the tool has read all that
# was written and waits in its read for more, so that the tool looks at the stream's head at
# each of those bytes; the rest is written at once. Into out.wav, with standard output in
# levels.txt and standard error in err.txt; exits with the tool's status.
import array, fcntl, os, subprocess, sys, termios, time
tool, name = sys.argv[1], sys.argv[2]
data = memoryview(open(name, "rb").read())
pauses = sorted({at for span in sys.argv[3:] for at in range(*map(int, span.split(":"))) if 0 < at < len(data)})
reader, writer = os.pipe()
with open("levels.txt", "wb") as out, open("err.txt", "wb") as err:
    run = subprocess.Popen([tool, "--in", "-", "--out", "out.wav"], stdin=reader, stdout=out, stderr=err)
os.close(reader)
def waiting():  # the tool has read all and waits in a read of its standard input, or has ended
    unread = array.array("i", [0])
    fcntl.ioctl(writer, termios.FIONREAD, unread)
    try:
        call = open("/proc/%d/syscall" % run.pid).read().split()
    except (FileNotFoundError, ProcessLookupError):
        return True
    return unread[0] == 0 and call[:2] == ["0", "0x0"]
def write(block):
    while block:
        block = block[os.write(writer, block):]
try:
    at = 0
    for pause in pauses:
        write(data[at:pause])
        at = pause
        while run.poll() is None and not waiting():
            time.sleep(0.0002)
        if run.poll() is not None:
            break
    write(data[at:])
except BrokenPipeError:
    pass
os.close(writer)
sys.exit(run.wait())

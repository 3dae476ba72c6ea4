# Sourced by the render checks' scripts (render_checks.sh, mpeg_checks.sh) after they have set
# tool, parent and case from their arguments and here to their folder: makes the run's folder
# and home, and gives the helpers their cases share.
# shellcheck source=../support/run-folder.sh
. "$here/../support/run-folder.sh"
start_run_folder "$parent" "$case"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_DATA_HOME=$work/home/data \
  XDG_STATE_HOME=$work/home/state XDG_CACHE_HOME=$work/home/cache XDG_RUNTIME_DIR=$work/home/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

render() { "$tool" "$@" 2>>render.log; }
# A bound on one run of the tool, which only a hang meets: far above what the longest render
# of a check takes on a loaded machine in the AddressSanitizer tree (over 60 s for 22 s of
# stereo MP3 with every core busy), and below the check's own limit.
render_bound=240
# Put before a command, starts it with the signals the tool stops on at their default
# dispositions, as a terminal starts it, whatever this script's caller ignores: a background
# job of a shell without job control ignores SIGINT, and so does everything it starts, and a
# caller may ignore SIGPIPE. A signal ignored when the shell started stays ignored in what it
# starts, and neither `set -m` nor `trap` undoes that; the tool keeps such a signal ignored,
# as it should. (A command, not a function, so that a job's $! is the tool's own.)
default_signals=(env "--default-signal=INT,TERM,HUP,PIPE")
# Put before BYTES FILE, feeds a FIFO the first BYTES of FILE and then nothing for a minute: a
# render from it waits in its middle. With default dispositions too, so that a reader that goes
# away ends it whatever this script's caller ignores.
stalling_feeder=("${default_signals[@]}" sh -c 'head -c "$1" "$2"; exec sleep 60' feeder)
rms_db() { sox "$1" -n stat 2>&1 | awk '/RMS +amplitude/ { print 20 * log($3) / log(10) }'; }
fail() { echo "FAILED: $*"; exit 1; }
# Ends the process group WRITER that fed a FIFO, with SIGKILL: its shell opens the FIFO before
# it runs env, so a writer whose reader never came is still blocked in that open with what
# this script's caller ignores (SIGTERM too).
end_feeder() {  # WRITER
  kill -KILL -- -"$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
# Sends SIGNAL to the render PID, waits for it with its exit status in $status, then ends the
# process group WRITER that fed it.
stop_render() {  # SIGNAL PID WRITER
  kill -"$1" "$2"
  set +e
  wait "$2"
  status=$?
  set -e
  end_feeder "$3"
}
# As root, a check that must not run as root runs as the user nobody, from a folder of its own
# under /tmp (PLACE, one of the run's folders) holding a copy of the tool and its product, since
# this tree may be where nobody cannot reach: sets user, as_user and, as root, place and tool.
as_nobody_with_a_copy() {  # TAG
  user=nobody
  group=$(id -g "$user") || fail "no user $user to run the check as"
  as_user() { setpriv --reuid="$user" --regid="$group" --clear-groups -- "$@"; }
  place=$(mktemp -d "/tmp/halverd-$1.XXXXXX")
  folders+=("$place")
  mkdir -p "$place/bin"
  cp "$tool" "$place/bin/" && cp -r "$(dirname "$tool")/installData" "$place/bin/"
  tool=$place/bin/halverd-render
}
need_german_locale() {
  locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8' || fail "no de_DE.UTF-8 locale to check under: run scripts/setup.sh"
}

# compare_delayed IN OUT LATENCY TOLERANCE TAIL: OUT is IN delayed by LATENCY frames (within
# TOLERANCE), silent before, and IN's length plus LATENCY when TAIL is 1, else IN's length.
compare_delayed() {
  sox "$1" -t f32 in.f32
  sox "$2" -t f32 out.f32
  local channels
  channels=$(soxi -c "$1")
  /usr/bin/python3 - "$3" "$4" "$5" "$channels" <<'PY'
import struct, sys
lat, tol, tail, ch = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3] == "1", int(sys.argv[4])
a = open("in.f32", "rb").read(); b = open("out.f32", "rb").read()
x = struct.unpack("<%df" % (len(a) // 4), a); y = struct.unpack("<%df" % (len(b) // 4), b)
want = len(x) + lat * ch if tail else len(x)
assert len(y) == want, "output has %d samples, not %d" % (len(y), want)
worst = max(abs(y[i + lat * ch] - x[i]) for i in range(len(y) - lat * ch))
head = max(abs(v) for v in y[:lat * ch]) if lat else 0.0
print("latency", lat, "largest difference", worst, "largest sample before the latency", head)
sys.exit(0 if worst <= tol and head <= tol else 1)
PY
}

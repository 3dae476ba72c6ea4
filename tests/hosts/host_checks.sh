#!/usr/bin/env bash
# Halverd in real Linux hosts: host_checks.sh PLUGINS_DIR RENDER_TOOL WORKDIR CASE
# Each run works in a folder of its own, made under WORKDIR (run.XXXXXX), with its own home,
# so that runs of one case side by side in one build tree meet nowhere: removed when the run
# passes (or is skipped), kept with its logs when it fails, which the run's last line says.
#   vst3scan  Ardour's VST3 scanner reports "Halverd" with 2 inputs, 2 outputs, category Fx
#   relative  Ardour's VST3 scanner given the bundle by a path relative to its current folder:
#             the plug-in finds its product inside the bundle, not beside the scanner
#   version   one version everywhere: the render tool's --version is the VST3's version in
#             Ardour's scan, the engine's own as the scan's instance traces it (BinaryVersion),
#             and the LV2's release in dsp.ttl, whose minor and micro version are its last two
#             components
#   lv2info   lilv lists the LV2 plug-in with its latency port and no made-up e-mail; dsp.ttl
#             gives its class (an equaliser) and its one-line description, and lv2_validate
#             finds no fault in it
#   install   `cmake --install` into a temporary prefix: lilv loads the installed LV2 bundle,
#             Ardour's scanner the installed VST3 bundle, and the installed render tool, run
#             through its link in bin, renders with the product beside it
#   jalv      a JACK server (dummy driver, own name, synchronous), jalv running Halverd, jack-play
#             feeding a test tone from a FIFO once it and jack-record are connected, both with
#             rings that a stall of their disk threads cannot empty or fill, jack-record stopped
#             once jack-play has ended and the recording holds the tone's end and 0.5 s after it:
#             the recording holds the render tool's output for the tone, frame by frame within
#             1e-3, and nothing else (compare_recording.py, which is first shown to refuse
#             recordings that lose or add audio); a failure says which step failed and what each
#             tool and the server said
#   jackfaults  the jalv check with a tool of it standing in for one that misbehaves as JACK's
#             tools have been seen to (no thread of its own, TERM ignored, a stopped server, a
#             close that never ends, a server fallen behind): each run fails, passes, or starts
#             once more, saying why
#   runfolder a run of the host or the render checks whose folder cannot be made fails and says so
#   lv2params dsp.ttl lists one parameter per host parameter, each under a symbol of its own;
#             jalv shows them all, and setting each moves its own model object (the model
#             trace monitor, switched on for them, writes every host write with its name)
#   lv2announce  a fresh jalv.gtk3 with its generic controls (on a virtual display) is told
#             every parameter's value by the plug-in itself: a patch:Set of 0.5 for each of
#             the four, as jalv dumps the messages between plug-in and controls (-d)
#   lockedstore  a JACK client killed inside the store of JACK's metadata (which every JACK
#             process that sees one /dev/shm shares) leaves it locked: with such a store in the
#             /dev/shm it starts from, each run of jalv and lv2params, side by side, passes
#   nonamespace  where unshare is denied (no /dev/shm of its own can be had), lockedstore is
#             skipped and says so, in CI too
#   symbols   neither bundle imports or exports a Lua symbol (a host's own Lua, Ardour's, would
#             otherwise take our calls), and each exports only its entry points
#   ardour    Ardour itself (ardour7-lua, headless on its dummy backend) puts Halverd, LV2 and
#             then VST3, on a stereo track after a sine generator, sets its Output, rolls the
#             transport and reads the track's meter, saves, reloads (Output and the level come
#             back), removes it and closes the session (ardour_session.lua); then one process
#             puts both on a track and rolls; none of these processes leaves a log
#   ardourbypass  the same Ardour, one process per format and block size (1024 and 64): a
#             437 Hz sine through Halverd with Low and High apart, its bypass button pressed,
#             released and toggled every few ms while a capture script records the output; no
#             step around an edge is larger than 1.05 times the signal's own; then, at
#             crossovers of 20, 40 and 632 Hz, a bypass that begins during a bass note plays
#             none of it after the release (ardour_bypass.lua)
#   ardourrestart  the same Ardour, one process per format: Halverd deactivated during a bass
#             note and activated 2 s later during a quiet tone, at crossovers of 20, 40, 112,
#             632 and 3557 Hz and at the defaults, plays none of the bass after the activation
#             (ardour_restart.lua)
#   ardourtail  the same Ardour, one process per format: a recorded 55 Hz note, a region ending
#             with Ardour's default fade, plays through Halverd with Low and High apart at
#             crossovers of 20 and 112 Hz; after the region's end, where the track's audio turns
#             to exact zeros, Halverd's filters ring out: no step larger than the note's own; and
#             XoverFreq's automation moving 20 Hz to 632 Hz in the ring, about 8 ms after the end:
#             the move heard within a cycle of its point, the ring below -80 dBFS within 5 ms of
#             where it is heard (ardour_tail.lua)
#   Every Ardour case waits on the roll as Ardour reports it and on frames processed while the
#   transport rolls, not on the clock, and runs ardour7-lua under gdb: a crash or a hang leaves
#   every thread's backtrace in the case's log.
# A case whose host program is not installed exits 77 (skipped) and says which is missing; in
# CI (CI=true), where scripts/setup.sh has installed every one, that is a failure.
set -euo pipefail
plugins=$1 tool=$2 parent=$3 case=$4 script_args=("$@")
# A JACK case whose server fell behind is started once more (end_run): this is its run.
attempt=${HALVERD_ATTEMPT:-1}
unset HALVERD_ATTEMPT  # a check that this one runs makes its own runs
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
uri="https://tavikaudio.com/plugins/Halverd"
# JACK keeps what a server and its clients share in /dev/shm: its sockets, its shared memory
# and a store of its metadata (Berkeley DB, /dev/shm/jack_db-UID) that every JACK process of
# the user opens, a server as it starts, a client as it opens or closes. A client killed while
# it holds one of the store's locks leaves it locked, and only a server's clean end removes the
# store: no JACK process of the user gets past its start from then on, on that machine, in
# any later run. So a case that runs JACK runs in a mount namespace of its own, with a fresh
# tmpfs on /dev/shm that its server and all its clients share, and in a process namespace of
# its own: the script runs itself again there, as its first process. When that ends, killed
# too, the kernel kills every other process in it, so a run killed whole (as a CI's time limit
# kills one) leaves nothing running: not its JACK server, which starts a session of its own and
# so leaves the run's process group, nor a process group the run started. Where none can be
# had (a container without the right to make them, a chroot whose root is not a mount point),
# the run says so and uses the user's /dev/shm.
jack_case='' own_shm=''
case $case in jalv | lv2params | lv2announce | lockedstore | jackfaults) jack_case=yes ;; esac
if [ -n "$jack_case" ] && [ "${HALVERD_OWN_SHM:-}" = yes ] && [ "$$" -eq 1 ]; then  # run again, in the namespaces
  unset HALVERD_OWN_SHM
  mount -t tmpfs -o mode=1777 halverd-shm /dev/shm && own_shm=yes
elif [ -n "$jack_case" ]; then
  namespace=(unshare --mount --propagation private --pid --fork --kill-child --mount-proc)
  [ "$(id -u)" -eq 0 ] || namespace+=(--map-root-user)
  if "${namespace[@]}" mount -t tmpfs tmpfs /dev/shm >/dev/null 2>&1; then  # a trial, gone at once
    export HALVERD_OWN_SHM=yes
    exec "${namespace[@]}" -- "$BASH" "${BASH_SOURCE[0]}" "$@"
  fi
fi
# shellcheck source=../support/run-folder.sh
. "$here/../support/run-folder.sh"
start_run_folder "$parent" "$case"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_DATA_HOME=$work/home/data \
  XDG_STATE_HOME=$work/home/state XDG_CACHE_HOME=$work/home/cache XDG_RUNTIME_DIR=$work/home/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY
[ -z "$jack_case" ] || [ -n "$own_shm" ] ||
  echo "-- JACK runs in the user's /dev/shm: no namespaces with a /dev/shm of its own could be had"

need() {
  for program in "$@"; do
    if ! command -v "$program" >/dev/null 2>&1 && [ ! -x "$program" ]; then
      echo "skipped: $program is not installed (scripts/setup.sh installs it)"
      [ "${CI:-}" != true ] || exit 1  # CI has run the setup: a skip there would hide a fault
      exit 77
    fi
  done
}
# jack-play asks libjack for a realtime disk thread, whatever its server's mode: a user without
# the right to one (not root, or root without CAP_SYS_NICE) gets no thread ("Cannot create
# thread res = 1") and a jack-play that plays zeros for good. It runs with the build's
# jack_own_scheduling.c preloaded (HALVERD_JACK_PRELOAD, which tests/CMakeLists.txt sets),
# which makes such a thread realtime only where the server is: these servers never are.
jack_preload=${HALVERD_JACK_PRELOAD:-} jack_lsp_preload=${HALVERD_JACK_LSP_PRELOAD:-}
need_library() {  # VARIABLE TARGET
  [ -f "${!1:-}" ] || { echo "$1 names no library (${!1:-it is not set}): build $2"; exit 1; }
}
need_jack_preload() { need_library HALVERD_JACK_PRELOAD halverd_jack_own_scheduling; }
peak_db() { sox "$1" -n stat 2>&1 | awk '/Maximum amplitude/ { m = $3 } /Minimum amplitude/ { n = -$3 }
  END { p = m > n ? m : n; print (p > 0 ? 20 * log(p) / log(10) : -999) }'; }

# Every wait of a check has a bound of its own, far beyond what its step takes on a busy
# machine and well inside ctest's limit for the case (300 s): a tool that reaches one is
# stuck, and the run fails at that step, saying which step and which tool, with the threads
# of every process it started, instead of waiting, silent, until ctest kills it.
bound=60         # a step that waits for a tool: to come up, to connect, to end, to be told
# One run of jack_lsp, a JACK client, which a stuck server holds: as long as a step's wait (one
# took more than 20 s on a loaded machine, while jack-play connected).
client_bound=$bound
# A process told to end (TERM, INT), before it is killed. A JACK client's close waits for the
# server: jack-record's took 22 s on a busy machine. A run that had to kill a tool fails (its
# end may hang for good: jalv's runs the plug-in's own), so the bound is far beyond that; the
# one exception is a run whose server fell behind (end_run).
stop_bound=${HALVERD_STOP_BOUND:-60}  # (shorter in jackfaults' runs of stand-ins that ignore TERM)
# A stuck run (a wait that reached its bound, or a tool that did not end when told) collects the
# threads of every process it keeps once, all at once (gdb_bound), and then gives each process
# still there stuck_stop_bound to end, its tools first, then its server, and a killed one
# kill_bound to go. However many of its tools are stuck, it so ends within its step's wait and
# a minute more: within two thirds of ctest's limit, on a loaded machine too.
gdb_bound=20
stuck_stop_bound=10
kill_bound=10
pids=()               # the processes this run starts and keeps, stopped at its end
shown=                # set once the threads of every one of them have been shown
declare -A tool_of=() log_of=()  # each one's name and log
cleanup=end_run
# A tool starts with the default signal dispositions, whatever the run's caller ignores (one
# started with TERM ignored, by nohup or a CI's runner, would not end when told), and bash
# starts a command in the background with INT and QUIT ignored.
default_signals=(env --default-signal)

# Keeps process PID (NAME, writing LOG) to be stopped at the run's end; an id given as -PID is
# a process group.
started() { pids+=("$1"); tool_of[$1]=$2; log_of[$1]=${3:-}; }  # PID NAME [LOG]
forget() {  # PID: ended, or stopped here
  local kept=() other
  for other in "${pids[@]}"; do [ "$other" = "$1" ] || kept+=("$other"); done
  pids=("${kept[@]}")
}
# Waits, looking every 0.1 s, until each process PID (a group: -PID) has ended or SECONDS has
# reached UNTIL.
end_by() {  # UNTIL PID...
  local until=$1 pid
  shift
  for pid; do
    while kill -0 -- "$pid" 2>/dev/null && [ "$SECONDS" -lt "$until" ]; do sleep 0.1; done
  done
}
# Whether process PID (a group: -PID) has ended within SECONDS.
ends_within() { end_by "$((SECONDS + $2))" "$1"; ! kill -0 -- "$1" 2>/dev/null; }  # PID SECONDS

# "process PID", or "process group GROUP" for -GROUP.
process_name() { if [ "${1:0:1}" = - ]; then echo "process group ${1#-}"; else echo "process $1"; fi; }
# The processes of process group GROUP.
group_members() { pgrep -g "$1" || true; }
# The processes that PIDS (each a process or a group: -PID) stand for.
members() { local pid; for pid; do if [ "${pid:0:1}" = - ]; then group_members "${pid#-}"; else echo "$pid"; fi; done; }

# Every thread's backtrace of each process PID, from gdb attached to it (a stopped one too),
# into threads-NAME-PID.txt: all at once, so that the whole takes one gdb's bound at most. gdb
# reads the symbols of only the libraries that say where a JACK tool waits: JACK's, the C and
# C++ libraries, Berkeley DB (JACK's metadata store) and the plug-in. Reading every library's
# (a process of jalv.gtk3 has 137) takes several times as long, and on a loaded machine gdb
# reached its bound before it showed a thread.
threads_file() { echo "$work/threads-$(ps -o comm= -p "$1" 2>/dev/null || echo gone)-$1.txt"; }  # PID
collect_threads() {  # PID...
  local pid gdbs=()
  for pid; do
    kill -0 "$pid" 2>/dev/null || continue
    timeout -k 5 "$gdb_bound" gdb -q -batch -nx -iex 'set auto-load python-scripts off' \
      -iex 'set debuginfod enabled off' -iex 'set auto-solib-add off' -p "$pid" -ex 'set pagination off' \
      -ex 'sharedlibrary /libjack' -ex 'sharedlibrary /libc\.' -ex 'sharedlibrary /libstdc' \
      -ex 'sharedlibrary /libdb' -ex 'sharedlibrary /Halverd' -ex 'thread apply all bt' \
      </dev/null >"$(threads_file "$pid")" 2>&1 3>&- 4>&- 5>&- &
    gdbs+=($!)
  done
  for pid in "${gdbs[@]}"; do wait "$pid" || true; done
}
# The threads of process PID (NAME) as collected: the frames here, all that gdb said in the
# file (where it showed none, its last words here).
backtrace_lines() { grep -v '^BFD: \|^warning: \|^\[New LWP\|^\[Thread debugging\|^Using host libthread_db'; }
show_threads() {  # NAME PID
  local name=$1 pid=$2 file
  file=$(threads_file "$pid")
  if ! kill -0 "$pid" 2>/dev/null; then echo "-- $name (process $pid) has ended"; return; fi
  echo "-- $name (process $pid, state $(ps -o stat= -p "$pid" 2>/dev/null || echo gone)), its threads:"
  if grep -q '^Thread \|^#' "$file"; then
    grep '^Thread \|^#' "$file" | backtrace_lines | head -60 || true
  else
    echo "   (gdb showed none; it said last:)"
    tail -3 "$file"
  fi
  echo "   (all of it in $file)"
}

# The first line of LOG that tells of a fault (libjack's "Cannot create thread res = 1", "Start
# thread error", a tool's own "error" or "failed"), as LINE:TEXT; nothing where there is none.
first_error() { grep -m1 -n -iE 'error|cannot|failed|could not|unable' "$1" 2>/dev/null | cut -c1-300 || true; }  # LOG
# What holds up the chain, but process PID itself: the clients that the server (which waits for
# each, -S) names as late for a cycle or a notification, and the processes of this run that are
# stopped (state T), named.
held_up_by() {  # [PID]
  local names='' pid
  if [ -s "$work/jackd.log" ]; then
    names=$({ grep -o 'client = [^ ]* was not finished' "$work/jackd.log" | awk '{ print $3 }'
              grep -o 'ClientNotify fails name = [^ ]*' "$work/jackd.log" | awk '{ print $5 }'; } | sort -u | paste -sd ' ' || true)
  fi
  for pid in "${pids[@]}"; do
    [ "$pid" != "${1:-}" ] || continue
    [[ $(ps -o stat= -p "${pid#-}" 2>/dev/null) != T* ]] || names+=" ${tool_of[$pid]} (stopped)"
  done
  echo "${names# }"
}
# How far this run's JACK server fell behind, where its log shows a cycle of more than a second
# ("JackTimedDriver::Process XRun = N usec", N from the cycle's start: one that waited for a
# client that the machine's load held up, -S): "S s (LINE)" for the longest; status 1 where none.
fell_behind() {
  [ -s "$work/jackd.log" ] || return 1
  LC_ALL=C awk '/XRun = [0-9]+ usec/ { n = $(NF - 1) + 0; if (n > 1000000 && n > max) { max = n; line = $0 } }
    END { if (!max) exit 1; printf "%d.%d s (\"%s\", in jackd.log)\n", max / 1000000, (max % 1000000) / 100000, line }' "$work/jackd.log"
}
# How far the server had fallen behind when the run first got stuck, taken then (behind_then):
# the gdb that then shows every thread stops each client for a while, and a server that waits
# for its clients (-S) falls behind for that, not for the machine's load.
behind= behind_taken=
behind_then() { [ -n "$behind_taken" ] || { behind=$(fell_behind) || behind=; behind_taken=yes; }; }
# What a stuck run's line adds: what holds it up, and that the server fell behind; "; " first.
stuck_note() {  # PID WHAT
  local held note=''
  held=$(held_up_by "$1")
  [ -z "$held" ] || [[ $2 == *"held up by"* ]] || note+="; held up by $held"
  [ -z "$behind" ] || note+="; the JACK server fell behind by $behind"
  echo "$note"
}

# What process PID (a group: -PID), kept by this run, said last, and every thread of it (of
# each of its processes), as collected.
show_kept() {  # PID
  local pid=$1 name=${tool_of[$1]:-process} log=${log_of[$1]:-} member label first
  if [ -n "$log" ] && [ -s "$work/$log" ]; then
    # what it said first that tells of a fault, which its last lines (jack-play's are "ringbuffer
    # empty" by the thousand) may have pushed far out of sight
    first=$(first_error "$work/$log")
    [ -z "$first" ] || echo "-- $name's first error ($log, line ${first%%:*}): ${first#*:}"
    echo "-- $name said last ($work/$log):"; tail -12 "$work/$log"
  fi
  for member in $(members "$pid"); do
    label=$name
    [ "$member" = "$pid" ] || label="$(ps -o comm= -p "$member" 2>/dev/null || echo process), of $name"
    show_threads "$label" "$member"
  done
}
# Every JACK process that sees this /dev/shm shares one store of JACK's metadata (Berkeley
# DB, in /dev/shm/jack_db-UID): a server as it starts, a client as it opens or closes, each
# takes its locks, so that one that stalls holding them (stopped, traced, starved, killed) holds
# up every other; where the run has no /dev/shm of its own, that is every JACK process of the
# user on the machine, another run's too. Where a thread waits for one, the processes of this
# mount namespace that have the store open are listed, this run's or not.
metadata_holders() {
  local store maps pid here_ns
  store=/dev/shm/jack_db-$(id -u)
  here_ns=$(readlink /proc/self/ns/mnt)
  grep -qs '__db_pthread_mutex_lock\|__memp_open\|__env_open' "$work"/threads-*.txt || return 0
  echo "-- a thread above waits for JACK's metadata store ($store); the processes that have it open:"
  for maps in /proc/[0-9]*/maps; do
    pid=${maps#/proc/}; pid=${pid%/maps}
    [ "$(readlink "/proc/$pid/ns/mnt" 2>/dev/null)" = "$here_ns" ] || continue  # another /dev/shm
    grep -qs "$store/" "$maps" && ps -o pid=,stat=,etime=,args= -p "$pid" 2>/dev/null | cut -c1-160
  done
  return 0
}
# Shows what each process this run keeps said last and every thread of each (of each of its
# processes), those of PIDS first, and, where a thread waits for JACK's metadata store, which
# processes have it open: once a run, its threads collected all at once.
show_all() {  # PID...
  local pid k
  # shellcheck disable=SC2046 # one process a word
  collect_threads $(members "${pids[@]}")
  for pid; do show_kept "$pid"; done
  for (( k = ${#pids[@]} - 1; k >= 0; k-- )); do [[ " $* " == *" ${pids[k]} "* ]] || show_kept "${pids[k]}"; done
  shown=yes
  metadata_holders
}
# Fails the run at STEP, where TOOL (process PID, or a group: -PID) has reached the bound of
# its wait (WHAT it did not do): shows what each process this run keeps said last and every
# thread of each, TOOL's first, and leaves them to the run's end, which stops them all (KILL
# after TERM) and keeps its folder.
stuck() {  # STEP TOOL PID WHAT
  local step=$1 tool=$2 pid=$3 what=$4
  [ -n "${tool_of[$pid]:-}" ] || started "$pid" "$tool"
  behind_then
  echo "== stuck at $step: $tool, $(process_name "$pid"), $what$(stuck_note "$pid" "$what")"
  show_all "$pid"
  exit 1
}

# Runs COMMAND, its input empty, its output into OUT and its errors into ERR (which may be OUT),
# for at most LIMIT seconds: its exit status; one that has not ended by then is stuck at STEP.
# None of this script's FIFOs goes with it (one held open would keep their readers waiting).
bounded() {  # STEP LIMIT OUT ERR COMMAND...
  local step=$1 limit=$2 out=$3 err=$4 pid
  shift 4
  if [ "$err" = "$out" ]; then
    "${default_signals[@]}" "$@" </dev/null >"$out" 2>&1 3>&- 4>&- 5>&- &
  else
    "${default_signals[@]}" "$@" </dev/null >"$out" 2>"$err" 3>&- 4>&- 5>&- &
  fi
  pid=$!
  ends_within "$pid" "$limit" || stuck "$step" "$(basename "$1")" "$pid" "did not end within $limit s"
  wait "$pid"
}
# jack_lsp ARGS into ports.txt at STEP: status 0 where it reached the server.
# jack_lsp runs with jack_close_at_exit.c preloaded (HALVERD_JACK_LSP_PRELOAD, which
# tests/CMakeLists.txt sets): libjack's close of a client can wait for good on a lock that the
# client's notification thread held when the close stopped it (a notification that came as the
# client closed), and jack_lsp closes its client only to exit.
lsp() { LD_PRELOAD=$jack_lsp_preload bounded "$1" "$client_bound" ports.txt lsp.err jack_lsp "${@:2}"; }  # STEP ARGS...

# Tells the processes PIDS (a group: -PID) to end with SIGNAL at STEP and waits for them
# together; those that have not ended within LIMIT seconds are stuck there, and killed once
# every thread of the run has been shown (unless it has been): status 1 then.
stop_processes() {  # STEP SIGNAL LIMIT PID...
  local step=$1 signal=$2 limit=$3 pid late=()
  shift 3
  for pid; do kill -"$signal" -- "$pid" 2>/dev/null || true; done
  end_by "$((SECONDS + limit))" "$@"
  for pid; do ! kill -0 -- "$pid" 2>/dev/null || late+=("$pid"); done
  if [ ${#late[@]} -gt 0 ]; then
    behind_then
    for pid in "${late[@]}"; do
      if [ -z "$shown" ]; then
        echo "== stuck at $step: ${tool_of[$pid]:-process}, $(process_name "$pid"), did not end within $limit s of SIG$signal: killed$(stuck_note "$pid" '')"
      else
        echo "== ${tool_of[$pid]:-process} ($(process_name "$pid")) did not end within $limit s of SIG$signal: killed$(stuck_note "$pid" '')"
      fi
    done
    [ -n "$shown" ] || show_all "${late[@]}"
    for pid in "${late[@]}"; do kill -KILL -- "$pid" 2>/dev/null || true; done
    end_by "$((SECONDS + kill_bound))" "${late[@]}"
    for pid in "${late[@]}"; do
      ! kill -0 -- "$pid" 2>/dev/null || echo "== $(process_name "$pid") is still there after SIGKILL"
    done
  fi
  for pid; do
    wait "${pid#-}" 2>/dev/null || true
    forget "$pid"
  done
  [ ${#late[@]} -eq 0 ]
}
# Stops every process this run keeps, once jalv's commands and the jalv case's FIFO are closed:
# the tools, then the server (which unregisters itself when it is stopped with TERM). Each has
# stop_bound, or stuck_stop_bound in a run stuck before or by then (the server's clients may be
# stuck waiting for it). Status 1 where one had to be killed.
stop_started() {
  local status=0 pid tools=() servers=() limit=$stop_bound
  { exec 3>&- 4>&- 5>&-; } 2>/dev/null || true
  for pid in "${pids[@]}"; do
    if [ "${tool_of[$pid]}" = jackd ]; then servers+=("$pid"); else tools+=("$pid"); fi
  done
  [ -z "$shown" ] || limit=$stuck_stop_bound
  [ ${#tools[@]} -eq 0 ] || stop_processes "the run's end" TERM "$limit" "${tools[@]}" || status=1
  [ -z "$shown" ] || limit=$stuck_stop_bound
  [ ${#servers[@]} -eq 0 ] || stop_processes "the JACK server's end" TERM "$limit" "${servers[@]}" || status=1
  return "$status"
}

# The run's end (run-folder.sh's cleanup, given the run's status): stops every process the run
# keeps. A JACK case's first run that failed where its server fell behind by more than a second
# (fell_behind: the machine's load, not the plug-in) is started once more, whole, with a new
# server (in a namespace, on a fresh /dev/shm, so that nothing the first run killed has left
# JACK's store locked), and that run decides. This is the one exception to a run that had to
# kill a tool failing, and the run says so; its own files are kept.
end_run() {  # STATUS
  local status=$1 stopped=0
  stop_started || stopped=1
  behind_then
  if [ -n "$jack_case" ] && [ "$attempt" -eq 1 ] && { [ "$status" -eq 1 ] || [ "$stopped" -ne 0 ]; } && [ -n "$behind" ]; then
    echo "== $case: its JACK server fell behind by $behind: the machine's load; the case is started" \
      "once more, with a new server, and that run decides (this run's files are kept: ${folders[*]})"
    exec 6>&-
    cd /
    trap - INT TERM  # (an ignored signal would stay ignored in the next run)
    [ -z "$own_shm" ] || export HALVERD_OWN_SHM=yes
    export HALVERD_ATTEMPT=2
    exec "$BASH" "$here/host_checks.sh" "${script_args[@]}"
  fi
  return "$stopped"
}

# A JACK server (dummy driver, 48 kHz) for this run, with any further server options given.
# It starts a session of its own, which a kill of the run's process group misses: it is killed
# when the run's script ends, however that ends (where the run has no process namespace of its
# own, nothing else would end it).
start_jack() {
  need_library HALVERD_JACK_LSP_PRELOAD halverd_jack_close_at_exit
  export JACK_NO_AUDIO_RESERVATION=1 JACK_NO_START_SERVER=1
  local n candidate pid until why=()
  server=
  for n in 1 2 3; do
    candidate="halverd-$case-$n"  # a case of its own: two cases may run at once
    # In a /dev/shm of the run's own no name can clash. In the user's, JACK keeps at most eight
    # servers in its registry and reclaims an entry whose server died only when a server of the
    # same name starts again: a few fixed names per case, the first free one taken, keep a
    # killed run from using up the registry (a name per process would). A run of this case in
    # this build tree holds the name's lock (descriptor 6, which its server is not given) for as
    # long as it may use the name.
    if [ -z "$own_shm" ]; then
      exec 6>"$parent/jack-$n.lock"
      if ! flock -n 6; then
        exec 6>&-
        why+=("$candidate: another run of this case in this build tree holds its lock")
        continue
      fi
      if JACK_DEFAULT_SERVER=$candidate lsp "the JACK server's start (is $candidate in use?)"; then
        exec 6>&-
        why+=("$candidate: a server of that name answers (a run elsewhere)")
        continue
      fi
    fi
    setpriv --pdeathsig KILL "${default_signals[@]}" jackd -n "$candidate" --no-realtime "$@" -d dummy -r 48000 -p 512 \
      >jackd.log 2>&1 3>&- 4>&- 5>&- 6>&- &
    pid=$!
    started "$pid" jackd jackd.log
    until=$((SECONDS + bound))
    until JACK_DEFAULT_SERVER=$candidate lsp "the JACK server's start"; do
      kill -0 "$pid" 2>/dev/null || break
      [ "$SECONDS" -lt "$until" ] || stuck "the JACK server's start" jackd "$pid" "did not answer within $bound s"
      sleep 0.1
    done
    # ours only while our server runs: a server of that name started a moment before by a run
    # elsewhere answers too, and ours has given up
    if kill -0 "$pid" 2>/dev/null && JACK_DEFAULT_SERVER=$candidate lsp "the JACK server's start"; then
      server=$candidate
      break
    fi
    stop_processes "the JACK server's start" TERM "$stop_bound" "$pid" || exit 1  # killed: see stop_started
    exec 6>&-
    mv jackd.log "jackd-$n.log"
    why+=("$candidate: its server gave up; it said (jackd-$n.log):"$'\n'"$(tail -20 "jackd-$n.log")")
  done
  [ -n "$server" ] || { echo "the JACK server did not start:"; printf '%s\n' "${why[@]}"; exit 1; }
  export JACK_DEFAULT_SERVER=$server
}

# Whether TOOL (process PID, a group: -PID), whose LOG holds what libjack said, is to be started
# again: libjack's own "Start thread error" says that a JACK client's thread did not start in
# time, so that the client never became active (jalv, jalv.gtk3) or gave up (jack-play,
# jack-record). That is the machine's load, not a fault of the plug-in: the run says so, stops
# TOOL, keeps its log aside and starts it again, twice at most. A TOOL that has to be killed
# fails the run all the same (see stop_started). libjack's "Cannot create thread" says that no
# thread could be made at all (one asked for with a scheduling that the user has no right to):
# no start again gives one, and the run fails at once, saying so.
declare -A again_of=()
start_again() {  # TOOL PID LOG
  local tool=$1 pid=$2 log=$3 n=${again_of[$1]:-0} line
  if line=$(grep -m1 -n 'Cannot create thread' "$log" 2>/dev/null); then
    behind_then
    echo "== $tool failed: libjack could not make a thread of it (\"${line#*:}\", $log, line ${line%%:*})"
    show_all "$pid"
    exit 1
  fi
  grep -qs 'Start thread error' "$log" && [ "$n" -lt 2 ] || return 1
  again_of[$tool]=$((n + 1))
  echo "-- libjack could not start a thread of $tool in time (\"Start thread error\", in ${log%.log}-$((n + 1)).log):" \
    "the machine's load; $tool is started again"
  stop_processes "$tool's start" TERM "$stop_bound" "$pid" || exit 1
  mv "$log" "${log%.log}-$((n + 1)).log"
}

# jalv running Halverd as the JACK client "halverd", with any further options given. It reads
# commands from its standard input: a FIFO that this script holds open (descriptor 3) keeps it
# running; closing it ends jalv. It is opened for reading too, so that the open never waits
# for jalv to open its end, and no other process is given it. jalv writes its output line by
# line (stdbuf), and reads commands once its JACK client is active: its answer to the first
# shows that its start has ended.
start_jalv() {
  local until
  mkfifo jalv.in
  exec 3<>jalv.in
  while :; do
    LV2_PATH="$plugins/lv2" "${default_signals[@]}" stdbuf -oL jalv -x -n halverd "$@" "$uri" <jalv.in >jalv.log 2>&1 3>&- 4>&- 5>&- &
    jalv=$!
    started "$jalv" jalv jalv.log
    until=$((SECONDS + bound))
    until lsp "jalv's start (its ports)" && grep -q '^halverd:audio_out_2$' ports.txt; do
      kill -0 "$jalv" 2>/dev/null || { echo "jalv ended before its ports came up:"; tail -20 jalv.log; exit 1; }
      [ "$SECONDS" -lt "$until" ] || stuck "jalv's start" jalv "$jalv" "did not show its ports within $bound s"
      sleep 0.1
    done
    echo help >&3
    until grep -q '^Commands:$' jalv.log; do
      kill -0 "$jalv" 2>/dev/null || { echo "jalv ended before it read a command:"; tail -20 jalv.log; exit 1; }
      [ "$SECONDS" -lt "$until" ] || stuck "jalv's start" jalv "$jalv" "did not read a command within $bound s"
      sleep 0.1
    done
    start_again jalv "$jalv" jalv.log || break
  done
}

# Ardour (ardour7-lua, headless on its dummy backend) given the bundles under test: it finds LV2
# bundles in ~/.lv2 and VST3 bundles in ~/.vst3, the latter once its scanner has cached them.
setup_ardour() {
  local scanner=/usr/lib/ardour7/ardour-vst3-scanner
  need ardour7-lua /usr/lib/ardour7/luasession "$scanner" gdb
  mkdir -p "$HOME/.lv2" "$HOME/.vst3"
  ln -s "$plugins/lv2/Halverd.lv2" "$HOME/.lv2/Halverd.lv2"
  ln -s "$plugins/vst3/Halverd.vst3" "$HOME/.vst3/Halverd.vst3"
  LD_LIBRARY_PATH=/usr/lib/ardour7 bounded "the VST3 scan" "$bound" scan.log scan.log "$scanner" -f "$HOME/.vst3/Halverd.vst3" ||
    { tail -20 scan.log; exit 1; }
  # Ardour skips a VST3 whose binary is newer than its cache entry: the entry this scan made
  # must be there and no older than the binary.
  local entries=("$XDG_CACHE_HOME"/ardour7/vst/*.v3i)
  [ -e "${entries[0]}" ] || { echo "the VST3 scan cached nothing"; tail -20 scan.log; exit 1; }
  [ ! "$plugins/vst3/Halverd.vst3/Contents/x86_64-linux/Halverd.so" -nt "${entries[0]}" ] ||
    { echo "the VST3 scan cache is older than the binary"; exit 1; }
}

# ardour7-lua running SCRIPT (from this folder) with the settings given, into LOG; status 1
# when it fails. ardour7-lua ends with status 0 when a script fails: the script's last word,
# LAST, counts. It runs under gdb, which costs little until something goes wrong: a crash, or a
# hang that the time limit interrupts, leaves every thread's backtrace in the log, and the
# stopped thread's is shown here. The limit is far beyond what a process takes on a busy
# machine, so that it only ever stops a hang; ctest's limit for a case (tests/CMakeLists.txt)
# allows each of its processes this one.
ardour_limit=300
run_ardour() {  # SCRIPT LAST LOG [NAME=VALUE...]
  local script=$1 last=$2 log=$3 status=0
  shift 3
  echo "== ${log%.log}"
  # Debian's ardour7-lua is a shell script that sets these and runs luasession; gdb runs
  # luasession itself. Library symbols are read only once it stops (reading them for every
  # library at start would slow each run by seconds).
  env "$@" HALVERD_SCRIPTS="$here" timeout -s INT -k 30 "$ardour_limit" gdb -q -batch -nx -return-child-result \
    -ex 'set pagination off' -ex 'set print thread-events off' -ex 'set startup-with-shell off' \
    -ex 'set auto-solib-add off' \
    -ex 'set environment LD_LIBRARY_PATH /usr/lib/ardour7' -ex 'set environment ARDOUR_DATA_PATH /usr/share/ardour7' \
    -ex 'set environment ARDOUR_CONFIG_PATH /etc/ardour7' -ex 'set environment ARDOUR_DLL_PATH /usr/lib/ardour7' \
    -ex 'set environment VAMP_PATH /usr/lib/ardour7/vamp' -ex 'handle SIGPIPE nostop noprint pass' \
    -ex run -ex sharedlibrary -ex bt -ex 'thread apply all bt' \
    --args /usr/lib/ardour7/luasession "$here/$script" >"$log" 2>&1 </dev/null || status=$?
  # the script's own lines, up to where gdb stopped it if it did
  sed '/received signal/q' "$log" |
    grep -vE '^\[WARNING\]: Falling back|^\[Inferior 1 .* exited|^\[Thread debugging|^Using host libthread_db|^No stack\.$|received signal' |
    tail -25
  [ "$status" -ne 124 ] || echo "ardour7-lua did not end within $ardour_limit s"
  if grep -q 'received signal' "$log"; then
    echo "ardour7-lua stopped: $(grep -m1 'received signal' "$log")"
    echo "its backtrace (every thread's is in $PWD/$log):"
    # from the signal up to the first thread of the list of all threads
    sed -n '/received signal/,/^Thread [0-9]* (/p' "$log" | grep -v '^Thread [0-9]* (' | backtrace_lines | head -60
    return 1
  fi
  [ "$status" -eq 0 ] || { echo "ardour7-lua ended with status $status"; return 1; }
  grep -qx "$last" "$log" || { echo "the script did not run to its end"; return 1; }
}

# ardour_NAME.lua once per format, each in an Ardour of its own with the capture script at
# hand: "ardour NAME: ok" is each run's last word.
capture_per_format() {  # NAME
  local name=$1 kind failed=
  setup_ardour
  mkdir -p "$XDG_CONFIG_HOME/ardour7/scripts"
  cp "$here/ardour_capture.lua" "$XDG_CONFIG_HOME/ardour7/scripts/"
  for kind in LV2 VST3; do
    run_ardour "ardour_$name.lua" "ardour $name: ok" "ardour-$name-$kind.log" \
      HALVERD_KIND=$kind HALVERD_SESSION="$work/session-$kind" || failed+=" $kind"
  done
  [ -z "$failed" ] || { echo "failed:$failed"; exit 1; }
}

case $case in
vst3scan)
  scanner=/usr/lib/ardour7/ardour-vst3-scanner
  need "$scanner"
  LD_LIBRARY_PATH=/usr/lib/ardour7 bounded "the VST3 scan" "$bound" scan.log scan.log "$scanner" -v "$plugins/vst3/Halverd.vst3"
  grep -o '<VST3Info [^>]*>' scan.log | tee info.txt
  grep -q 'name="Halverd"' info.txt
  grep -q 'n_inputs="2"' info.txt
  grep -q 'n_outputs="2"' info.txt
  grep -q 'category="Fx|EQ"' info.txt
  ;;
relative)
  scanner=/usr/lib/ardour7/ardour-vst3-scanner
  need "$scanner"
  mkdir -p "$XDG_DATA_HOME/Halverd/-1/Settings"
  : >"$XDG_DATA_HOME/Halverd/-1/Settings/do_trace.txt"  # the instance traces where it looked
  cd "$(dirname "$plugins")"
  LD_LIBRARY_PATH=/usr/lib/ardour7 bounded "the VST3 scan" "$bound" "$work/scan.log" "$work/scan.log" \
    "$scanner" -v "$(basename "$plugins")/vst3/Halverd.vst3"
  cd "$work"
  grep -o '<VST3Info [^>]*>' scan.log | tee info.txt
  grep -q 'name="Halverd"' info.txt
  bundle=$(cd "$plugins/vst3/Halverd.vst3/Contents/x86_64-linux" && pwd -P)
  grep "BinaryLocation" scan.log || true
  ! grep -q "No GUIBoot found" scan.log || { echo "the product was not found"; exit 1; }
  grep -q "BinaryLocation: $bundle/" scan.log || { echo "binary folder is not $bundle/"; exit 1; }
  ;;
version)
  scanner=/usr/lib/ardour7/ardour-vst3-scanner
  need "$scanner"
  bounded "the render tool's version" "$bound" version.txt version.err "$tool" --version || { cat version.err; exit 1; }
  version=$(awk '{ print $2; exit }' version.txt)
  [[ $version =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] || { cat version.txt; echo "--version gives no version"; exit 1; }
  minor=${BASH_REMATCH[2]} micro=${BASH_REMATCH[3]}
  mkdir -p "$XDG_DATA_HOME/Halverd/-1/Settings"
  : >"$XDG_DATA_HOME/Halverd/-1/Settings/do_trace.txt"  # the scan's instance traces its boot
  LD_LIBRARY_PATH=/usr/lib/ardour7 bounded "the VST3 scan" "$bound" scan.log scan.log "$scanner" -v "$plugins/vst3/Halverd.vst3"
  vst3=$(grep -o '<VST3Info [^>]*>' scan.log | grep -oP ' version="\K[^"]*' || true)
  binary=$(grep -oP 'BinaryVersion: \K[^\r\s]*' scan.log | sort -u || true)
  ttl=$plugins/lv2/Halverd.lv2/dsp.ttl
  lv2=$(grep -oP 'doap:revision "\K[^"]*' "$ttl" || true)
  lv2minor=$(grep -oP '^\s*lv2:minorVersion \K[0-9]+' "$ttl" || true)
  lv2micro=$(grep -oP '^\s*lv2:microVersion \K[0-9]+' "$ttl" || true)
  echo "halverd-render --version: $version"
  echo "VST3 in Ardour's scan: $vst3; BinaryVersion traced: $binary"
  echo "LV2 dsp.ttl: release $lv2, minor version $lv2minor, micro version $lv2micro"
  [ "$vst3" = "$version" ] || { echo "the VST3 says ${vst3:-nothing}"; exit 1; }
  [ "$binary" = "$version" ] || { echo "the engine says ${binary:-nothing}"; exit 1; }
  [ "$lv2" = "$version" ] || { echo "the LV2 says ${lv2:-nothing}"; exit 1; }
  [ "$lv2minor" = "$((10#$minor))" ] && [ "$lv2micro" = "$((10#$micro))" ] ||
    { echo "the LV2's minor and micro version are not $minor and $micro"; exit 1; }
  ;;
lv2info)
  need lv2info lv2_validate
  LV2_PATH="$plugins/lv2" bounded "lilv's view" "$bound" info.log info.log lv2info "$uri" || { cat info.log; exit 1; }
  grep -E "Name:|Has latency:" info.log | head -3
  grep -q "Name: *Halverd" info.log
  grep -q "Has latency: *yes" info.log
  ! grep -q "Author Email" info.log  # the maker gives none; an empty address showed dsp.ttl
  # The class as dsp.ttl states it (lilv names it only where LV2's core bundle is installed).
  grep -qP '^\ta lv2:EQPlugin , lv2:Plugin , doap:Project ;$' "$plugins/lv2/Halverd.lv2/dsp.ttl"
  # The plug-in's description against LV2's own schemas. (ui.ttl is left out: JUCE's UI
  # description lists a feature as extension data and the other way round.)
  bounded "the validation" "$bound" validate.log validate.log \
    lv2_validate "$plugins/lv2/Halverd.lv2/manifest.ttl" "$plugins/lv2/Halverd.lv2/dsp.ttl" ||
    { grep -A3 '^error' validate.log; exit 1; }
  ! grep -q '^error' validate.log || { grep -A3 '^error' validate.log; exit 1; }
  grep -q 'doap:description "Two-band tilt and gain: a first-order crossover with Low, High and Output levels"' \
    "$plugins/lv2/Halverd.lv2/dsp.ttl"
  ;;
install)
  scanner=/usr/lib/ardour7/ardour-vst3-scanner
  need lv2info "$scanner" sox
  prefix=$work/prefix
  bounded "the install" "$bound" install.log install.log cmake --install "$(dirname "$plugins")" --prefix "$prefix" ||
    { cat install.log; exit 1; }
  for path in lib/vst3/Halverd.vst3/Contents/x86_64-linux/Halverd.so \
      lib/vst3/Halverd.vst3/Contents/x86_64-linux/installData/installData_app/Params.csv \
      lib/lv2/Halverd.lv2/Halverd.so lib/lv2/Halverd.lv2/manifest.ttl lib/lv2/Halverd.lv2/dsp.ttl \
      lib/lv2/Halverd.lv2/installData/installData_app/AudioBoot.lua \
      lib/halverd/halverd-render lib/halverd/installData/installData_app/Boot.lua bin/halverd-render; do
    [ -e "$prefix/$path" ] || { echo "not installed: $path"; exit 1; }
  done
  LV2_PATH="$prefix/lib/lv2" bounded "lilv's view" "$bound" info.log info.log lv2info "$uri" || { cat info.log; exit 1; }
  grep -q "Bundle: *file://$prefix/lib/lv2/Halverd.lv2/" info.log || { cat info.log; exit 1; }
  grep -q "Has latency: *yes" info.log
  LD_LIBRARY_PATH=/usr/lib/ardour7 bounded "the VST3 scan" "$bound" scan.log scan.log "$scanner" -v "$prefix/lib/vst3/Halverd.vst3"
  grep -o '<VST3Info [^>]*>' scan.log | tee info.txt
  grep -q 'name="Halverd"' info.txt
  grep -q 'n_outputs="2"' info.txt
  sox -n -r 48000 -c 2 -b 24 in.wav synth 0.5 sine 440 gain -6
  # by its absolute path, the way a desktop or another program starts it
  bounded "the render" "$bound" render.txt render.log "$prefix/bin/halverd-render" --in in.wav --out out.wav --param Low=-6dB ||
    { cat render.log; exit 1; }
  grep "^latency: 64 samples" render.txt
  ;;
jalv)
  need jackd jalv jack-play jack-record jack_lsp sox soxi /usr/bin/python3
  need_jack_preload
  sox -n -r 48000 -c 2 -b 16 in.wav synth 2 sine 440 sine 660 gain -7 fade 0.01 2 0.01
  bounded "the render" "$bound" render.txt render.log "$tool" --in in.wav --out rendered.wav --format wav:float ||
    { echo "the render tool failed:"; cat render.log; exit 1; }
  # The recording must hold the render whole and nothing else (compare_recording.py), which
  # refuses what a live run can lose or add: recordings made from the render that hold only its
  # first 0.41 s, a period of zeros, the render twice, or begin or end within it.
  /usr/bin/python3 "$here/compare_recording.py" --damaged rendered.wav >damaged.txt ||
    { cat damaged.txt; echo "the comparison takes a damaged recording for whole"; exit 1; }
  # The server waits for every client in each cycle (-S): one late for its deadline on a busy
  # machine delays the cycle. Without it the server runs the cycle without that client, and its
  # period is lost (jack-record misses it, or what jack-play took from its ring goes nowhere).
  start_jack -S
  start_jalv
  # jack-play reads its file in a disk thread that fills a ring, which its JACK callback empties
  # from its activation on, before it is connected; where the ring is empty it plays zeros; and
  # at the file's end it stops, dropping what its ring still holds. So it plays a FIFO, opened
  # on the header alone, and is given the audio only once it is connected to jalv and the
  # recorder to jalv's outputs: the tone followed by more silence than its ring holds. Its disk
  # thread's first read fills the ring with the whole tone at once (a read from a FIFO returns
  # when it has all it asked for), later reads bring only silence, and what the ring holds at
  # the end is silence: a stall of that thread delays the tone, or plays zeros for silence.
  ring=131072  # 2.7 s, more than the tone
  sox in.wav played.wav pad 0 3
  [ "$(head -c 40 played.wav | tail -c 4)" = data ] || { echo "played.wav has a header other than 44 bytes"; exit 1; }
  mkfifo play.fifo
  exec 4<>play.fifo  # opened for reading too, so that this open waits for no reader
  start_play() {  # (again: the one before has read the header, which tells it its ports)
    head -c 44 played.wav >&4
    # (without this script's end of the FIFO: held by jack-play, it would never see the file end)
    JACK_PLAY_CONNECT_TO='halverd:audio_in_%d' LD_PRELOAD=$jack_preload "${default_signals[@]}" jack-play -b "$ring" play.fifo >play.log 2>&1 3>&- 4<&- &
    play=$!
    started "$play" jack-play play.log
  }
  start_play
  # Waits until both of jalv's PORTS are connected to TOOL's ports NAMED (its process in the
  # variable PID, which START starts again where libjack could not start TOOL's thread); else
  # says whether it ended first, with its LOG, and fails.
  await_connected() {  # TOOL START PID PORTS NAMED WHAT LOG
    local tool=$1 start=$2 pid=$3 ports=$4 named=$5 what=$6 log=$7 until=$((SECONDS + bound))
    local step="connecting $1 to jalv's $6"
    connected() { lsp "$step" -c "$ports" && [ "$(grep -c "^ .*$tool[^:]*:${named}_[12]\$" ports.txt)" = 2 ]; }
    until connected; do
      if start_again "$tool" "${!pid}" "$log"; then
        "$start"
        until=$((SECONDS + bound))
        continue
      fi
      kill -0 "${!pid}" 2>/dev/null || { echo "$tool ended before it connected to jalv's $what:"; cat "$log"; exit 1; }
      [ "$SECONDS" -lt "$until" ] || stuck "$step" "$tool" "${!pid}" "did not connect within $bound s"
      sleep 0.1
    done
  }
  await_connected jack-play start_play play halverd:audio_in out inputs play.log
  exec 5>play.fifo 4<&-  # jack-play, the FIFO's only reader now, stopping ends what writes to it
  # jack-record records until it is stopped, once what it recorded is seen to hold the tone
  # whole: a stall of either tool before the tone only delays that. Its bound (-t, counted in
  # the frames it writes) ends only a run whose recording never does. Its disk thread empties a
  # ring that its JACK callback fills, and the recorder halts ("overflow error") when the ring
  # is full: 4,096 frames (85 ms) by default, a stall that a loaded machine gives. This ring
  # holds 10.9 s, so a stall of its disk thread up to that long only delays the writing.
  start_record() {
    "${default_signals[@]}" jack-record -b 524288 -p 'halverd:audio_out_%d' -t 40 recorded.wav >record.log 2>&1 3>&- 5>&- &
    record=$!
    started "$record" jack-record record.log
  }
  start_record
  # The tone is played once both of jalv's outputs are connected to the recorder, written in
  # two parts: first a ring's worth, which jack-play's disk thread takes in its first read (its
  # whole ring but a frame), so that where that write ends the tone starts to play: what
  # jack-play says from there on is what happened from the tone's start (before it, its ring
  # runs empty by design); then the rest. A write ends once jack-play has taken it but for what
  # the FIFO holds: where one does not, a tool in the chain has stopped, and the server (-S)
  # waits for it. The tone's way, from its write to a recording that holds it, has one bound
  # (tone_until): a chain that a stopped tool holds up may still crawl (the server waits for a
  # late client only so long), and a bound of each step's own would add up.
  await_connected jack-record start_record record halverd:audio_out in outputs record.log
  await_write() {  # WHAT TOOL PID: the write of WHAT by TOOL (process PID), until it has ended
    end_by "$tone_until" "$3"
    ! kill -0 "$3" 2>/dev/null ||
      stuck "$1" "$2 (writing $1 into jack-play's FIFO)" "$3" "did not end within $bound s of the tone's start: jack-play stopped taking its file"
    wait "$3" || { echo "the write of $1 into jack-play's FIFO failed: jack-play stopped reading it:"; cat play.log; exit 1; }
  }
  tone_until=$((SECONDS + bound))
  dd if=played.wav iflag=skip_bytes,count_bytes skip=44 count="$((ring * 4))" status=none >&5 3>&- &  # 16-bit stereo
  await_write "the tone's start" dd $!
  played_before=$(wc -l <play.log)
  tail -c +"$((45 + ring * 4))" played.wav >&5 3>&- &
  exec 5>&-  # the write's end is the file's: jack-play ends
  await_write "the rest of the file" tail $!
  # jack-play ends at its file's end, having played the tone whole. jack-record is stopped once
  # that has happened and its file holds the tone's end, where the onset places it, and 0.5 s
  # after it (compare_recording.py --holds): the chain's latency, and where added audio would
  # show. When stopped it drops what its ring still holds and writes its file's header.
  held= ended= looked=
  while [ "$SECONDS" -lt "$tone_until" ]; do
    size=$(stat -c %s recorded.wav 2>/dev/null) || size=
    if ! kill -0 "$play" 2>/dev/null && [ "$size" != "$looked" ]; then  # its file has grown since the last look
      looked=$size status=0
      /usr/bin/python3 "$here/compare_recording.py" --holds rendered.wav recorded.wav >holds.txt || status=$?
      [ "$status" -ne 0 ] || { held=yes; break; }
      [ "$status" -eq 1 ] || { echo "jack-record's file cannot be read:"; cat holds.txt record.log; exit 1; }
    fi
    kill -0 "$record" 2>/dev/null || { ended=yes; break; }
    sleep 0.1
  done
  ! kill -0 "$play" 2>/dev/null || stuck "the tone's end" jack-play "$play" "did not end at its file's end"
  # A recording that has not come to hold the tone within the bound fails the run: its end then
  # has a stuck run's bound, so that a stuck server does not hold it up for two bounds.
  limit=$stop_bound
  [ -n "$held" ] || limit=$stuck_stop_bound
  kill -INT "$record" 2>/dev/null || true
  ends_within "$record" "$limit" || stuck "the recording's end" jack-record "$record" "did not end within $limit s of SIGINT"
  status=0
  wait "$play" || status=$?
  [ "$status" -eq 0 ] || { echo "jack-play failed (exit status $status):"; sort play.log | uniq -c; exit 1; }
  wait "$record" || status=$?
  forget "$play"
  forget "$record"
  [ "$status" -eq 0 ] || { echo "jack-record failed (exit status $status):"; cat record.log; exit 1; }
  soxi -s recorded.wav >/dev/null 2>&1 ||
    { echo "jack-record's file is not a WAV that sox reads:"; cat record.log; exit 1; }
  if [ -z "$held" ]; then
    [ -n "$ended" ] && echo "jack-record ended at its bound (40 s) before its file held the tone's end:" ||
      echo "jack-record's file did not come to hold the tone's end; jack-record was stopped:"
  fi
  if ! /usr/bin/python3 "$here/compare_recording.py" rendered.wav recorded.wav || [ -z "$held" ]; then
    # Which tool lost or added audio. jack-play's ring runs empty before the tone, by design, and
    # may in the silence after it: what it said from the tone's write on counts; jack-record
    # halts when its ring overflows.
    echo "the recording is not the render through jalv; what the tools said:"
    tail -n +"$((played_before + 1))" play.log >played.log
    empty=$(grep -c 'ringbuffer empty\|disk thread late' played.log || true)
    if [ "$empty" -gt 0 ]; then
      echo "jack-play's ring ran empty (it played zeros) $empty times from the tone's start on:"
    else
      echo "jack-play, from the tone's start on:"
    fi
    sort played.log | uniq -c
    echo "(and before the tone, where it plays zeros by design: $played_before lines)"
    grep -q 'overflow' record.log && echo "jack-record's ring overflowed:" || echo "jack-record:"
    cat record.log
    # The server's cycles held up for more than 0.1 s (it waits for a late client), or run
    # without a client that was late.
    awk '/was not finished/ || (/XRun = [0-9]+ usec/ && $(NF - 1) > 100000)' jackd.log >late.txt
    if [ -s late.txt ]; then
      echo "the JACK server's cycles were held up or ran without a client:"
      sort late.txt | uniq -c
    fi
    exit 1
  fi
  ;;
jackfaults)
  # How a run of the jalv check fails where a tool of it misbehaves as JACK's tools have been
  # seen to, each taking the real tool's place (bin/, first on PATH) in one run of its own:
  #   nothread   jack-play says libjack's "Cannot create thread res = 1" first (a realtime
  #              thread that the user has no right to) and then only "ringbuffer empty": the
  #              run fails at once, saying that line, not at the bound of its connection
  #   killed     jalv's first start says libjack's "Start thread error" and ignores TERM: the
  #              jalv started again does not hide the kill, and the run fails
  #   stopped    the server is stopped (SIGSTOP) before the run's end: the line that says jalv
  #              did not end says that jackd (stopped) holds it up
  #   closehang  every jack_lsp's close of its client waits for good, as libjack's can where
  #              a notification comes as it closes (jack_close_hangs.c): the run passes, its
  #              jack_lsp exiting without that close
  #   behind     jalv's first start, once its ports are up, is stopped until the server (which
  #              waits for it, -S) has fallen more than a second behind, then goes on, and
  #              ignores TERM: the run, wherever it fails, says so, and the case, started once
  #              more with a new server, passes
  # Every stand-in waits on what it sees (the ports, the server's log), not on the clock.
  need jackd jalv jack-play jack-record jack_lsp sox soxi /usr/bin/python3 gdb setpriv pgrep
  need_jack_preload
  real_jalv=$(command -v jalv) real_soxi=$(command -v soxi) real_lsp=$(command -v jack_lsp)
  need_library HALVERD_JACK_CLOSE_HANGS halverd_jack_close_hangs
  mkdir bin marks
  stand_in() {  # NAME: its script, from standard input
    { echo '#!/bin/bash'; cat; } >"bin/$1"
    chmod +x "bin/$1"
  }
  # jalv whose first start of a run (MARK there) or of the case (an absolute MARK) ignores
  # TERM; the jalv it runs ends with it (pdeathsig). STALL=no says libjack's line first, before
  # that jalv starts (so that the check sees it however late its ports come); STALL=yes holds
  # that jalv stopped, once its ports are up, until the server has fallen behind.
  jalv_stand_in() {  # MARK STALL
    stand_in jalv <<EOF_JALV
[ ! -e "$1" ] || exec "$real_jalv" "\$@"
: >"$1"
trap '' TERM
[ "$2" = yes ] || echo "Cannot start thread of the client: Start thread error"
setpriv --pdeathsig KILL "$real_jalv" "\$@" <&0 &
jalv=\$!
if [ "$2" = yes ]; then
  until LD_PRELOAD=$jack_lsp_preload "$real_lsp" 2>/dev/null | grep -qx 'halverd:audio_out_2'; do sleep 0.1; done
  kill -STOP "\$jalv"
  until grep -qE 'XRun = [0-9]{7,} usec' jackd.log; do sleep 0.1; done
  kill -CONT "\$jalv"
fi
exec sleep infinity
EOF_JALV
  }
  # case | expected status | lines its output must hold (extended regular expressions, |-free)
  cases=(
    "nothread|1|^== jack-play failed: libjack could not make a thread of it \(\"Cannot create thread res = 1\", play\.log, line 1\)\$"
    "killed|1|^== stuck at jalv's start: jalv, process [0-9]+, did not end within [0-9]+ s of SIGTERM: killed(; .*)?\$"
    "stopped|1|^== stuck at the run's end: jalv, process [0-9]+, did not end within [0-9]+ s of SIGTERM: killed; held up by (.* )?jackd \(stopped\)"
    "closehang|0|^== jalv: working in .*/runs-closehang/run\."
    "behind|0|^== .*; the JACK server fell behind by [0-9]+\.[0-9] s |^== jalv: its JACK server fell behind by .*: the machine's load; the case is started once more, with a new server, and that run decides|^== jalv: working in .*/runs-behind/run\."
  )
  failed=
  for entry in "${cases[@]}"; do
    IFS='|' read -r name expected patterns <<<"$entry"
    rm -f bin/*
    stop=10  # a stand-in that ignores TERM is killed this soon
    case $name in
    nothread)
      stand_in jack-play <<'EOF_PLAY'
echo "Cannot create thread res = 1"
for i in $(seq 40); do echo "jack-play: ringbuffer empty... zeroing data"; done
exec sleep infinity
EOF_PLAY
      ;;
    closehang)
      stand_in jack_lsp <<EOF_LSP
LD_PRELOAD="\${LD_PRELOAD:+\$LD_PRELOAD }$HALVERD_JACK_CLOSE_HANGS" exec "$real_lsp" "\$@"
EOF_LSP
      ;;
    killed) jalv_stand_in jalv-started no ;;  # in each run's folder: every run of it misbehaves
    stopped)
      stand_in soxi <<EOF_SOXI
kill -STOP \$(pgrep -x -P "\$PPID" jackd)
exec "$real_soxi" "\$@"
EOF_SOXI
      ;;
    behind)
      jalv_stand_in "$work/marks/jalv-started" yes  # the case's second run has the real jalv
      stop=$stop_bound  # that run's real tools have the whole bound
      ;;
    esac
    status=0
    PATH=$work/bin:$PATH HALVERD_STOP_BOUND=$stop bounded "the $name run" 600 "$name.log" "$name.log" \
      bash "$here/host_checks.sh" "$plugins" "$tool" "$work/runs-$name" jalv || status=$?
    problems=()
    [ "$status" -eq "$expected" ] || problems+=("its exit status is $status, not $expected")
    IFS='|' read -r -a wanted <<<"$patterns"
    for pattern in "${wanted[@]}"; do grep -qE -- "$pattern" "$name.log" || problems+=("no line matches: $pattern"); done
    if [ ${#problems[@]} -eq 0 ]; then
      echo "$name: as expected (exit status $status):"
      grep -E '^== (stuck|jalv:|jack-play failed)' "$name.log" | cut -c1-300
    else
      echo "$name: not as expected: ${problems[*]}; its output ($work/$name.log):"
      grep -E '^(==|--) ' "$name.log" | cut -c1-300 | head -40
      failed+=" $name"
    fi
  done
  [ -z "$failed" ] || { echo "failed:$failed"; exit 1; }
  ;;
runfolder)
  # A run whose folder cannot be made (under a file, here) fails and says so as a failed run
  # does, in the host checks and in the render checks, which make theirs through the same helper.
  : >file
  for check in "hosts/host_checks.sh $plugins $tool" "render/render_checks.sh $tool"; do
    status=0
    # shellcheck disable=SC2086 # the script and its first arguments are words
    bounded "the check's run" "$bound" made.txt made.txt bash "$here/../"$check "$work/file/checks" version || status=$?
    echo "${check%% *} with its folder under a file (exit status $status):"
    cat made.txt
    [ "$status" -eq 1 ] && grep -qx "== version failed: no folder for its run could be made under $work/file/checks" made.txt ||
      { echo "it does not fail saying so"; exit 1; }
  done
  ;;
nonamespace)
  # Where no namespace can be had, lockedstore is skipped and says why, in CI too; here unshare
  # fails as one that the machine denies does.
  mkdir bin
  printf '#!/bin/sh\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n' >bin/unshare
  chmod +x bin/unshare
  status=0
  CI=true PATH=$work/bin:$PATH bounded "the check's run" "$bound" made.txt made.txt \
    bash "$here/host_checks.sh" "$plugins" "$tool" "$work/runs" lockedstore || status=$?
  echo "lockedstore where unshare is denied, in CI (exit status $status):"
  cat made.txt
  [ "$status" -eq 77 ] && grep -qx "skipped: the store would have to be locked in the user's own /dev/shm" made.txt &&
    grep -q "^-- JACK runs in the user's /dev/shm" made.txt || { echo "it is not skipped, saying so"; exit 1; }
  ;;
lv2params)
  need jackd jalv jack_lsp
  params=(Low High Output XoverFreq)  # the default product's host parameters, in host order
  # Each "plug:SYMBOL" subject that is "a lv2:Parameter": one each, distinct, valid symbols.
  awk '/^plug:/ { s = substr($1, 6) } /^\ta lv2:Parameter/ { print s }' \
    "$plugins/lv2/Halverd.lv2/dsp.ttl" >symbols.txt
  echo "parameters in dsp.ttl: $(tr '\n' ' ' <symbols.txt)"
  [ "$(cat symbols.txt)" = "$(printf '%s\n' "${params[@]}")" ] || { echo "expected: ${params[*]}"; exit 1; }
  ! grep -qvE '^[A-Za-z_][A-Za-z0-9_]*$' symbols.txt
  # jalv names a parameter control after the end of its URI ("Halverd:Low" gives Halverd_Low).
  folder=$XDG_DATA_HOME/Halverd/-1/Settings
  mkdir -p "$folder"
  (IFS='|'; printf '%s' "${params[*]}") >"$folder/model_trace_monitor.txt"
  values=(0.125 0.375 0.625 0.875)
  # jalv sets parameter controls only from its command line, and passes them on only when
  # it "shows a UI": -s with a UI that does not exist gives that without opening a window.
  settings=(-s -U urn:halverd:no-ui)
  for i in "${!params[@]}"; do settings+=(-c "Halverd_${params[i]}=${values[i]}"); done
  start_jack
  start_jalv "${settings[@]}"
  echo controls >&3
  until=$((SECONDS + bound))
  for i in "${!params[@]}"; do
    until grep -q "setParam $i: ${params[i]} to ${values[i]}" jalv.log || [ "$SECONDS" -ge "$until" ]; do sleep 0.1; done
  done
  exec 3>&-  # jalv ends, and its buffered output reaches the log (slowly on a loaded machine)
  ends_within "$jalv" "$bound" || stuck "jalv's end (its input closed)" jalv "$jalv" "did not end within $bound s"
  forget "$jalv"
  wait "$jalv" || true
  grep -E "^Halverd_|setParam [0-9]+: " jalv.log || true
  for i in "${!params[@]}"; do
    grep -q "^Halverd_${params[i]} = " jalv.log || { echo "jalv shows no control for ${params[i]}"; exit 1; }
    grep -q "setParam $i: ${params[i]} to ${values[i]}0* " jalv.log \
      || { echo "setting ${params[i]} did not move its object"; tail -20 jalv.log; exit 1; }
  done
  # no parameter moved another's object: every write names the object of its own index
  grep -oE 'setParam [0-9]+: [A-Za-z_]+' jalv.log | while read -r _ index name; do
    [ "${params[${index%:}]:-}" = "$name" ] || { echo "parameter ${index%:} moved $name"; exit 1; }
  done
  ;;
lockedstore)
  if [ -z "$own_shm" ]; then
    # a right that the machine does not give, not a program that scripts/setup.sh installs: a
    # skip in CI too
    echo "skipped: the store would have to be locked in the user's own /dev/shm"
    exit 77
  fi
  need jackd jalv jack-play jack-record jack_lsp sox soxi /usr/bin/python3 gdb setsid
  # This run's /dev/shm stands for the user's: its store of JACK's metadata, made by a client
  # (jack_lsp, which finds no server), is left locked as a client killed in its open leaves it
  # (the next jack_lsp, under gdb, killed where it first lets go of one of the store's mutexes,
  # as it joins the store, before it looks for a server) ...
  store=/dev/shm/jack_db-$(id -u)
  JACK_NO_START_SERVER=1 bounded "the store's making" "$client_bound" made.log made.log jack_lsp || true
  [ -e "$store" ] || { echo "jack_lsp made no store ($store):"; cat made.log; exit 1; }
  JACK_NO_START_SERVER=1 bounded "the store's lock" "$bound" lock.log lock.log \
    gdb -q -batch -nx -iex 'set auto-load python-scripts off' -ex 'set breakpoint pending on' \
    -ex 'break __db_pthread_mutex_unlock' -ex run -ex bt -ex kill --args jack_lsp || true
  if ! grep -q ' in __env_open ' lock.log || ! grep -q '^\[Inferior 1 (process [0-9]*) killed\]' lock.log; then
    echo "jack_lsp was not killed in the store's open:"; cat lock.log; exit 1
  fi
  # ... and the next client stays in its open, waiting for that mutex.
  JACK_NO_START_SERVER=1 "${default_signals[@]}" jack_lsp >waiter.log 2>&1 </dev/null 3>&- 4>&- 5>&- &
  waiter=$!
  started "$waiter" jack_lsp waiter.log
  until=$((SECONDS + bound))
  until timeout -k 5 "$bound" gdb -q -batch -nx -iex 'set auto-load python-scripts off' -p "$waiter" \
      -ex 'thread apply all bt' </dev/null >waiter.txt 2>&1 3>&- 4>&- 5>&- || true
      grep -q '__db_pthread_mutex_lock' waiter.txt; do
    kill -0 "$waiter" 2>/dev/null || { echo "the store is not locked: a jack_lsp went through its open:"; cat waiter.log; exit 1; }
    [ "$SECONDS" -lt "$until" ] || stuck "the store's lock" jack_lsp "$waiter" "was not seen waiting for the store within $bound s"
    sleep 0.1
  done
  echo "$store is locked: a jack_lsp waits in its open"
  stop_processes "the store's lock" TERM "$stop_bound" "$waiter"
  # The LV2 checks that run JACK pass beside it, side by side, each in a process group of its
  # own, which the run's end stops whole; a failed one keeps its folder in this run's.
  declare -A check_of=()
  for check in jalv lv2params; do
    "${default_signals[@]}" setsid bash "$here/host_checks.sh" "$plugins" "$tool" "$work/runs" "$check" \
      </dev/null >"run-$check.log" 2>&1 3>&- 4>&- 5>&- &
    started "-$!" "the $check check" "run-$check.log"
    check_of[$!]=$check
  done
  failed=
  for pid in "${!check_of[@]}"; do
    ends_within "-$pid" 180 || stuck "the checks beside the locked store" "the ${check_of[$pid]} check" "-$pid" "did not end within 180 s"
    status=0
    wait "$pid" || status=$?
    forget "-$pid"
    if [ "$status" -eq 0 ]; then
      echo "the ${check_of[$pid]} check passed beside the locked store"
    else
      echo "the ${check_of[$pid]} check failed beside the locked store (exit status $status):"
      grep -m1 '^== stuck at ' "run-${check_of[$pid]}.log" || true  # its step, far above its end
      tail -40 "run-${check_of[$pid]}.log"
      failed=yes
    fi
  done
  rm -rf "$store"  # this run's alone: its /dev/shm goes with its last process anyway
  [ -z "$failed" ] || exit 1
  ;;
lv2announce)
  need jackd jalv.gtk3 jack_lsp xvfb-run stdbuf setsid
  start_jack
  # jalv.gtk3 and its X server run in a process group of their own (setsid), which the run's
  # end stops whole. jalv.gtk3 writes its output line by line (stdbuf), so that its dump shows
  # each message as it passes, and is stopped (SIGINT, to it alone: it then ends cleanly) once
  # it has been told every value, which a loaded machine may take long to come to.
  start_gtk() {
    LV2_PATH="$plugins/lv2" "${default_signals[@]}" setsid xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
      bash -c 'echo $$ >jalv.pid && exec stdbuf -oL "$@"' jalv.gtk3 jalv.gtk3 -g -d -x -n halverd "$uri" \
      >jalv.log 2>&1 </dev/null 3>&- &
    group=$!
    started "-$group" "xvfb-run with jalv.gtk3" jalv.log
  }
  start_gtk
  # Each message is a block of lines: the plug-in's patch:Set blocks, one line each; and one
  # of 0.5 for each parameter.
  announced() {
    awk '/^## Plugin => UI/ { on = 1; text = ""; next } /^$/ { if (on) print text; on = 0; next }
         on { text = text " " $0 }' jalv.log | grep 'a patch:Set' >announced.txt || true
    for name in Low High Output XoverFreq; do
      grep -qE "patch:property <$uri:$name> ;[[:space:]]+patch:value \"0\.5\"\^\^xsd:float" announced.txt || return 1
    done
  }
  until=$((SECONDS + bound))
  until announced; do
    if start_again jalv.gtk3 "-$group" jalv.log; then
      start_gtk
      until=$((SECONDS + bound))
      continue
    fi
    kill -0 "$group" 2>/dev/null || { echo "jalv.gtk3 ended before it was told every value:"; tail -20 jalv.log; exit 1; }
    [ "$SECONDS" -lt "$until" ] ||
      stuck "the announcement" "xvfb-run with jalv.gtk3" "-$group" "was not told every parameter's value within $bound s"
    sleep 0.1
  done
  cat announced.txt
  kill -INT "$(cat jalv.pid)"
  ends_within "-$group" "$stop_bound" ||
    stuck "jalv.gtk3's end" "xvfb-run with jalv.gtk3" "-$group" "did not end within $stop_bound s of SIGINT to jalv.gtk3"
  forget "-$group"
  wait "$group" || true
  ;;
symbols)
  need nm
  for so in "$plugins/vst3/Halverd.vst3/Contents/x86_64-linux/Halverd.so" "$plugins/lv2/Halverd.lv2/Halverd.so"; do
    nm -D --undefined-only "$so" | awk '{ print $NF }' >imports.txt
    nm -D --defined-only "$so" | awk '{ print $NF }' | sort >exports.txt
    echo "$so: $(wc -l <imports.txt) imports; exports: $(tr '\n' ' ' <exports.txt)"
    ! grep -E '^(lua|luaL|luaopen)_' imports.txt exports.txt || { echo "Lua symbols cross the bundle's edge"; exit 1; }
    ! grep -vxE 'GetPluginFactory|ModuleEntry|ModuleExit|lv2_descriptor|lv2ui_descriptor' exports.txt ||
      { echo "more than the entry points is exported"; exit 1; }
  done
  ;;
ardour)
  setup_ardour
  for kind in LV2 VST3; do
    for stage in create reload; do
      run_ardour ardour_session.lua "ardour session: ok" "ardour-$kind-$stage.log" \
        HALVERD_KIND=$kind HALVERD_SESSION="$work/session-$kind" HALVERD_STAGE=$stage || exit 1
    done
  done
  run_ardour ardour_session.lua "ardour session: ok" ardour-both-create.log \
    HALVERD_KIND=both HALVERD_SESSION="$work/session-both" HALVERD_STAGE=create || exit 1
  # Nothing went wrong and tracing is off: no process above, the one holding both formats
  # included, leaves a log
  logs="$XDG_STATE_HOME/Halverd Logs"
  if [ -n "$(ls -A "$logs" 2>/dev/null)" ]; then
    echo "logs left where nothing went wrong:"; ls -l "$logs"; cat "$logs"/* | head -40; exit 1
  fi
  ;;
ardourbypass)
  setup_ardour
  mkdir -p "$XDG_CONFIG_HOME/ardour7/scripts"
  cp "$here/ardour_capture.lua" "$XDG_CONFIG_HOME/ardour7/scripts/"
  # one process each: ardour7-lua 7.3 hangs closing a second session, and a block size is set
  # only before its engine starts
  failed=
  for kind in LV2 VST3; do
    for block in 1024 64; do
      run_ardour ardour_bypass.lua "ardour bypass: ok" "ardour-bypass-$kind-$block.log" \
        HALVERD_KIND=$kind HALVERD_BLOCK=$block HALVERD_SESSION="$work/session-$kind-$block" || failed+=" $kind-$block"
    done
  done
  [ -z "$failed" ] || { echo "failed:$failed"; exit 1; }
  ;;
ardourrestart)
  capture_per_format restart
  ;;
ardourtail)
  capture_per_format tail
  ;;
*)
  echo "unknown case $case"; exit 2 ;;
esac
# Every process the run started ends when told to (jalv when its input closes or at a TERM).
stop_started || exit 1

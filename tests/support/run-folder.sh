# Sourced by a check script (bash): a run of one case works in a folder of its own under a
# parent folder (run.XXXXXX), so that runs of one case side by side in one build tree meet
# nowhere. The folder is removed when the run passes or is skipped (77) and kept with its files
# when it fails, which the run's last line says. A case may add folders of its own elsewhere
# to folders (kept or removed with it) and name in cleanup a function that stops what it
# started, called first at the end with the run's exit status.

# Makes the run's folder under PARENT, sets work to it and goes there; a run that cannot make
# it fails, and says so as a failed run does.
start_run_folder() {  # PARENT CASE
  run_parent=$1 run_case=$2
  if ! mkdir -p "$run_parent" || ! work=$(mktemp -d "$run_parent/run.XXXXXX"); then
    echo "== $run_case failed: no folder for its run could be made under $run_parent"
    exit 1
  fi
  echo "== $run_case: working in $work"
  folders=("$work")
  cleanup=
  trap finish_run_folder EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  cd "$work"
}

# The run's end (its EXIT trap) goes through whatever fails in it and says how the run ended:
# a failing cleanup fails a run that would have passed, and a second signal (a caller may signal
# the process and then its group) is ignored rather than ending the run half-cleaned.
finish_run_folder() {
  local status=$? cleaned=0
  set +e
  trap '' INT TERM
  [ -z "$cleanup" ] || "$cleanup" "$status" || cleaned=$?
  if [ "$cleaned" -ne 0 ] && { [ "$status" -eq 0 ] || [ "$status" -eq 77 ]; }; then status=1; fi
  cd "$run_parent" || cd /
  if [ "$status" -eq 0 ] || [ "$status" -eq 77 ]; then
    rm -rf "${folders[@]}"
  else
    echo "== $run_case failed: its files are kept: ${folders[*]}"
  fi
  exit "$status"
}

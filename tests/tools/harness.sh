# What the tool's shell tests share (sourced): a scratch folder $dir, the background servers
# they start (append their pids to fakes) stopped and the folder removed on exit, and fail,
# which reports a failed check and counts it in $failures.
dir=$(mktemp -d)
fakes=()
cleanup() {
  for pid in "${fakes[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

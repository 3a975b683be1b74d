# What build.sh, test.sh and self-check.sh share, sourced by them: one line
# per step on standard output, each step's own output in a log under build/,
# and the end of that log shown when the step fails.

# The project's top folder; the scripts run from there.
extlib_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$extlib_root"
mkdir -p build

# step LOG WHAT COMMAND...: says WHAT, runs COMMAND with its output in LOG,
# and on failure shows the log's last lines and fails.
step() {
  local log=$1 what=$2
  shift 2
  echo "== $what"
  if ! "$@" >"$log" 2>&1; then
    echo "-- the last lines of $log:"
    tail -n 25 "$log"
    echo "$what failed: see $log" >&2
    return 1
  fi
}

# setup: installs what the build and the tests need and is missing, a line
# for each installation (machinery/tools/setup-debian.sh).
setup() {
  machinery/tools/setup-debian.sh
}

# build_presets [-DNAME=VALUE...] PRESET...: configures and builds each
# preset (machinery/tools/build-presets.sh).
build_presets() {
  machinery/tools/build-presets.sh "$@"
}

# test_presets [CTEST OPTION...] -- PRESET...: runs each preset's tests,
# one line each, then names every failed test with its preset and ends
# with the totals; fails if any test failed.
test_presets() {
  local options=() preset log summary total bad passed=0 failed=0 failures=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    options+=("$1")
    shift
  done
  shift
  for preset in "$@"; do
    log="build/$preset.ctest.log"
    ctest --preset "$preset" -j "$(nproc)" "${options[@]}" >"$log" 2>&1 || true
    summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
    if [ -z "$summary" ]; then
      echo "== testing $preset: no test ran (see $log)"
      tail -n 5 "$log"
      failures+=("$preset: no test ran")
      failed=$((failed + 1))
      continue
    fi
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
    bad=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$summary")
    echo "== testing $preset: $((total - bad)) passed, $bad failed"
    passed=$((passed + total - bad))
    failed=$((failed + bad))
    while read -r name; do
      failures+=("$preset: $name (its output: $log)")
    done < <(sed -nE 's/^\s+[0-9]+ - (\S+) \(.*\)$/\1/p' "$log")
  done
  if [ ${#failures[@]} -gt 0 ]; then
    echo "failed:"
    printf '  %s\n' "${failures[@]}"
  fi
  echo "total: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

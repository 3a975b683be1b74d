#!/usr/bin/env bash
# Builds every preset and runs every test: the verifier on the three
# deliverables, and the tests natively, under Wine and under qemu-user.
# usage: ./test.sh
set -euo pipefail
cd "$(dirname "$0")"
machinery/tools/setup-debian.sh

deliverables=(linux-x86_64 windows-x86_64 macos-arm64)
test_only=(linux-aarch64 native asan tsan fuzz)
machinery/tools/build-presets.sh "${deliverables[@]}" "${test_only[@]}"

passed=0
failed=0
for preset in "${deliverables[@]}" "${test_only[@]}"; do
  echo "== testing $preset"
  log="build/$preset.ctest.log"
  status=0
  ctest --preset "$preset" -j "$(nproc)" 2>&1 | tee "$log" || status=$?
  summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$summary" ]; then
    echo "test.sh: ctest for $preset ran no tests" >&2
    failed=$((failed + 1))
    continue
  fi
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
  bad=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$summary")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  [ "$status" -eq 0 ] || [ "$bad" -gt 0 ] || failed=$((failed + 1))
done
echo "total: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

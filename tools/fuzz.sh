#!/usr/bin/env bash
# Runs every libFuzzer target of BUILD (default build-fuzz) for SECONDS in
# all (default 90), shared evenly, on a fresh copy of the seed corpus and the
# committed crash fixtures. Prints one line per target: executions per second,
# edges covered, seconds run without a finding. Exits non-zero on a finding;
# the crashing input is kept under BUILD/fuzz-findings/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build-fuzz}
seconds=${SECONDS_TOTAL:-90}
# A fixed seed makes a run repeatable: the same binary and corpus explore the
# same inputs in the same order, so CI fails on what a developer can replay.
# FUZZ_SEED=0 lets libFuzzer pick one.
seed=${FUZZ_SEED:-1}

targets=()
for path in "$build"/fuzz/*_fuzz; do
  [ -x "$path" ] && targets+=("$(basename "$path")")
done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets in $build/fuzz (run make fuzz)" >&2; exit 1; }
per=$(( seconds / ${#targets[@]} ))
[ "$per" -ge 1 ] || per=1

work="$build/fuzz-run"
rm -rf "$work"
/usr/bin/python3 fuzz/make_seeds.py "$work/corpus"
mkdir -p "$build/fuzz-findings" "$work/tmp"
export TMPDIR="$PWD/$work/tmp"

status=0
printf '%-16s %10s %8s %8s  %s\n' target exec/s edges seconds result
for target in "${targets[@]}"; do
  corpus="$work/corpus/$target"
  mkdir -p "$corpus"
  # Inputs that once broke a reader stay in the corpus for good.
  if [ -d "fuzz/regressions/$target" ]; then cp fuzz/regressions/"$target"/* "$corpus"/ 2>/dev/null || true; fi
  dict=()
  [ -f "fuzz/dict/$target.dict" ] && dict=(-dict="fuzz/dict/$target.dict")
  findings="$build/fuzz-findings/$target"
  mkdir -p "$findings"
  log="$work/$target.log"
  start=$(date +%s)
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$build/fuzz/$target" "${dict[@]}" -seed="$seed" -max_total_time="$per" -timeout=10 -rss_limit_mb=2048 \
      -malloc_limit_mb=1024 -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/" \
      "$corpus" >"$log" 2>&1; then
    result=clean
  else
    result="FINDING (see $log and $findings)"
    status=1
  fi
  ran=$(( $(date +%s) - start ))
  execs=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  edges=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  printf '%-16s %10s %8s %8s  %s\n' "$target" "${execs:-?}" "${edges:-?}" "$ran" "$result"
done
exit $status

#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang and runs each for a bounded
# time: scripts/fuzz.sh [SECONDS] (default 30 per target). Prints per target
# the executions, the coverage (cov/ft from libFuzzer's final stats) and the
# findings; exits non-zero if any target found something. Findings are kept
# in build/fuzz/findings/ (reproduce: build/fuzz/fuzz/<target>_fuzz FILE, with
# KICKSTAGE_FUZZ_ECHO=1 to see the console); the growing corpus in
# build/fuzz/corpus/.
set -euo pipefail

seconds=${1:-30}
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz
generator=$(command -v ninja >/dev/null && echo Ninja || echo "Unix Makefiles")

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G "$generator" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DKICKSTAGE_FUZZ=ON >/dev/null
fi
cmake --build "$build" --target kickstage_fuzz -j "${KICKSTAGE_JOBS:-$(nproc)}" >"$build/fuzz-build.log" 2>&1 || {
  tail -40 "$build/fuzz-build.log" >&2
  echo "fuzz: build failed (log: $build/fuzz-build.log)" >&2
  exit 1
}

targets=(cmdline attrs kernel_options elf dt image_reader)
findings=0
mkdir -p "$build/findings" "$build/logs"
printf '%-16s %12s %8s %8s %9s\n' target executions cov ft findings
for t in "${targets[@]}"; do
  bin=$build/fuzz/${t}_fuzz
  if [ ! -x "$bin" ]; then
    printf '%-16s %12s\n' "$t" "not built"
    findings=$((findings + 1))
    continue
  fi
  work=$build/corpus/$t
  mkdir -p "$work"
  seeds=()
  for d in "$root/fuzz/corpus/$t" "$build/fuzz/seeds/$t"; do
    [ -d "$d" ] && seeds+=("$d")
  done
  log=$build/logs/$t.log
  before=$(find "$build/findings" -name "$t-*" | wc -l)
  status=0
  dict=()
  [ -f "$root/fuzz/$t.dict" ] && dict=(-dict="$root/fuzz/$t.dict")
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "${dict[@]}" \
    -artifact_prefix="$build/findings/$t-" "$work" "${seeds[@]}" >"$log" 2>&1 || status=$?
  after=$(find "$build/findings" -name "$t-*" | wc -l)
  found=$((after - before))
  if [ "$status" -ne 0 ] && [ "$found" -eq 0 ]; then
    found=1  # stopped without leaving an input: count it, the log says why
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  printf '%-16s %12s %8s %8s %9s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$found"
  if [ "$found" -ne 0 ]; then
    findings=$((findings + found))
    echo "  $t: see $log" >&2
    grep -E 'ERROR|SUMMARY|kickstage fuzz fault|runtime error' "$log" | head -5 | sed 's/^/    /' >&2 || true
  fi
done

if [ "$findings" -ne 0 ]; then
  echo "fuzz: $findings finding(s); inputs in $build/findings" >&2
  exit 1
fi
echo "fuzz: no findings (${seconds} s per target)"

#!/usr/bin/env bash
# tools/fuzz.sh [seconds] [target...]
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer, coverage on all of the program's code) in
# build/fuzz and runs each for the given time (default 60 s), several at once.
# Prints one line per target (executions, coverage, corpus, findings) and exits
# non-zero when any target found something; the inputs of findings are left in
# build/fuzz/fuzz/run/<target>/ (copy each into fuzz/regress/<target>/ once its
# cause is fixed).
# Environment: ZORV_FUZZ_JOBS (targets at once; default the cores, at most 6),
# ZORV_FUZZ_RSS_MB (2048), ZORV_FUZZ_MALLOC_MB (512), ZORV_FUZZ_TIMEOUT (10 s per input).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
wanted=("$@")

# clang and its sanitizer and libFuzzer runtimes (Debian's packages).
if ! command -v clang++-14 >/dev/null || ! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "fuzz: installing clang-14 and libclang-rt-14-dev"
  apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-14 libclang-rt-14-dev >/dev/null
fi

build=$here/build/fuzz
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang-14 CXX=clang++-14 cmake -S "$here" -B "$build" -G Ninja "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_SANITIZE=ON -DZORV_TESTS=ON -DZORV_FUZZ=ON \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cores=$(nproc)
jobs=${ZORV_FUZZ_JOBS:-$(( cores < 6 ? cores : 6 ))}
ninja -C "$build" -l "$(( cores + 2 ))" fuzz >"$build/fuzz-build.log" 2>&1 || { tail -30 "$build/fuzz-build.log"; exit 1; }

# A smaller quarantine than the default 256 MiB: several fuzzers share the machine.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=64}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
runs=$build/fuzz/run

# A timeout input that runs within the limit when tried again alone was slow
# only because the machine was busy: it is set aside (in unconfirmed/), and
# the run goes on. Answers whether the input was set aside.
unconfirmed_timeout() {
  local program=$1 input=$2 dir=$3
  case $(basename "$input") in timeout-*) ;; *) return 1 ;; esac
  "$program" -timeout="${ZORV_FUZZ_TIMEOUT:-10}" -rss_limit_mb="${ZORV_FUZZ_RSS_MB:-2048}" \
    -malloc_limit_mb="${ZORV_FUZZ_MALLOC_MB:-512}" "$input" >/dev/null 2>&1 || return 1
  mkdir -p "$dir/unconfirmed" && mv "$input" "$dir/unconfirmed/"
}

# Runs one target for the given time: its own corpus grows from the seeds and
# the regression inputs; artifacts (crash-, leak-, oom-, timeout-) are
# findings. A fuzzer stopped by an unconfirmed timeout is started again for
# the time that is left.
run_target() {
  local name=$1 program=$2 seeds=$3 regress=$4 dict=$5 maxlen=$6
  local dir=$runs/$name
  mkdir -p "$dir/corpus" "$dir/artifacts"
  rm -rf "$dir"/artifacts/* "$dir/unconfirmed" "$dir/log"
  local inputs=("$dir/corpus" "$seeds")
  [ -d "$regress" ] && inputs+=("$regress")
  local end=$(( $(date +%s) + seconds )) left execs=0 done_runs=0 part
  while left=$(( end - $(date +%s) )); [ "$left" -gt 0 ]; do
    local args=(-max_total_time="$left" -rss_limit_mb="${ZORV_FUZZ_RSS_MB:-2048}"
      -malloc_limit_mb="${ZORV_FUZZ_MALLOC_MB:-512}" -timeout="${ZORV_FUZZ_TIMEOUT:-10}"
      -max_len="$maxlen" -print_final_stats=1 -artifact_prefix="$dir/artifacts/")
    [ "$dict" != - ] && args+=(-dict="$dict")
    (cd "$dir" && "$program" "${args[@]}" "${inputs[@]}" >"$dir/log.part" 2>&1) || true
    cat "$dir/log.part" >>"$dir/log"
    part=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$dir/log.part" | tail -1 | grep -o '[0-9]*$' || true)
    execs=$(( execs + ${part:-0} ))
    grep -q 'Done [0-9]* runs' "$dir/log.part" && done_runs=1
    local artifact retry=0
    for artifact in "$dir"/artifacts/timeout-*; do
      [ -e "$artifact" ] && unconfirmed_timeout "$program" "$artifact" "$dir" && retry=1
    done
    [ "$retry" -eq 1 ] || break
  done
  rm -f "$dir/log.part"
  local cov ft corpus findings
  cov=$(grep -o 'cov: [0-9]*' "$dir/log" | tail -1 | grep -o '[0-9]*$' || true)
  ft=$(grep -o 'ft: [0-9]*' "$dir/log" | tail -1 | grep -o '[0-9]*$' || true)
  corpus=$(find "$dir/corpus" -type f | wc -l)
  # slow-unit- inputs are only reported (on a busy machine any input may be slow).
  findings=$(find "$dir/artifacts" -type f ! -name 'slow-unit-*' | wc -l)
  local note=""
  if [ "$findings" -eq 0 ] && [ "$done_runs" -eq 0 ]; then
    note="  (stopped before its time without a finding: killed from outside? see its log)"
  fi
  [ -d "$dir/unconfirmed" ] && note="$note  ($(find "$dir/unconfirmed" -type f | wc -l) timeouts of a busy machine set aside)"
  printf '%-22s %10s execs  cov %-6s ft %-7s corpus %-6s findings %s%s\n' \
    "$name" "$execs" "${cov:-0}" "${ft:-0}" "$corpus" "$findings" "$note"
  if [ "$findings" -eq 0 ] && [ "$done_runs" -eq 1 ]; then echo 0 >"$dir/findings"; else echo 1 >"$dir/findings"; fi
  [ "$findings" -eq 0 ] || { sed -n '/ERROR\|runtime error\|SUMMARY/p' "$dir/log" | head -5; ls "$dir"/artifacts/* 2>/dev/null; echo "  log: $dir/log"; }
}

mkdir -p "$runs"
ran=()
while read -r name program seeds regress dict maxlen; do
  [ -n "$name" ] || continue
  if [ ${#wanted[@]} -gt 0 ] && [[ ! " ${wanted[*]} " == *" $name "* ]]; then continue; fi
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  rm -f "$runs/$name/findings"
  run_target "$name" "$program" "$seeds" "$regress" "$dict" "$maxlen" &
  ran+=("$name")
done <"$build/fuzz/targets.txt"
wait
[ ${#ran[@]} -gt 0 ] || { echo "fuzz: no target matched" >&2; exit 2; }
status=0
for name in "${ran[@]}"; do
  [ "$(cat "$runs/$name/findings" 2>/dev/null || echo 1)" = 0 ] || status=1
done
[ "$status" -eq 0 ] && echo "fuzz: ${#ran[@]} targets, no finding" || echo "fuzz: findings (or runs cut short) above"
exit "$status"

#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz (libraries instrumented, with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs each for FUZZ_SECONDS seconds
# (default 20) from a corpus seeded with valid inputs. Fails when a target finds a crash;
# the crashing input is left in build/fuzz/findings/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
seconds=${FUZZ_SECONDS:-20}
jobs=${FUZZ_JOBS:-$(nproc)}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKDX_BUILD_FUZZERS=ON -DKDX_BUILD_TESTS=OFF -DKDX_BUILD_SERVER=OFF -DKDX_BUILD_TOOLS=OFF \
  -DKDX_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
targets=(fuzz_envelope fuzz_message fuzz_dataset_stream fuzz_frames)
cmake --build "$build" -j "$jobs" --target "${targets[@]}" fuzz_seeds

corpus=$build/corpus
"$build/fuzz/fuzz_seeds" "$corpus"
status=0
for t in "${targets[@]}"; do
  mkdir -p "$corpus/$t" "$build/findings/$t"
  seeds=()
  [ -d "fuzz/corpus/$t" ] && seeds+=("fuzz/corpus/$t")
  echo "== $t (${seconds}s)"
  if ! "$build/fuzz/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/findings/$t/" "$corpus/$t" "${seeds[@]}" 2>"$build/$t.log"; then
    echo "!! $t found a crash; see $build/$t.log and $build/findings/$t/"
    tail -40 "$build/$t.log"
    status=1
  else
    grep -E "^stat::(number_of_executed_units|new_units_added)" "$build/$t.log" || true
  fi
done
exit $status

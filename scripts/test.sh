#!/usr/bin/env bash
# Builds everything and runs every test: the suite in a release build, again under
# AddressSanitizer and UndefinedBehaviorSanitizer, and each fuzz target for a short while.
# Installs what it needs and starts a private PostgreSQL cluster for the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/setup.sh

source scripts/pg.sh start
trap 'bash "$root/scripts/pg.sh" stop "$KDX_TEST_PG_DIR"' EXIT

echo "== release build and tests"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKDX_BUILD_BENCHMARKS=ON
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 600

echo "== sanitizer build and tests"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKDX_SANITIZE=address,undefined
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 900

if [ -f fuzz/run.sh ]; then
  echo "== fuzz targets"
  bash fuzz/run.sh
fi
echo "== all tests passed"

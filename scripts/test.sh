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

echo "== release build (warnings are errors) and tests"
# The README's Release configuration, so that a warning GCC gives only at -O3 fails here.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKDX_BUILD_BENCHMARKS=ON \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build/release -j "$jobs"
# The PostgreSQL cases (named ".../pg") share one database: they run one at a time.
ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 600 -E '/pg'
ctest --test-dir build/release --output-on-failure -j 1 --timeout 600 -R '/pg'

echo "== sanitizer build and tests"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKDX_SANITIZE=address,undefined
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 900 -E '/pg'
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j 1 --timeout 900 -R '/pg'

if [ -f fuzz/run.sh ]; then
  echo "== fuzz targets"
  bash fuzz/run.sh
fi
echo "== example host built against the installed package"
prefix=$(mktemp -d)
cmake --install build/release --prefix "$prefix" >/dev/null
cmake -S examples/hello -B build/hello -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
cmake --build build/hello
build/hello/hello --help
"$prefix/bin/kdx-dataservice" --listen 127.0.0.1:0 --data-dir "$prefix" >"$prefix/service.out" 2>/dev/null &
svc=$!
for _ in $(seq 100); do grep -q '^listening on ' "$prefix/service.out" && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$prefix/service.out")
example_ok=1
build/hello/hello "$url" demo "select id, name from customers" && build/hello/hello_c "$url" || example_ok=0
# With a key the service does not hold, hello_c fails and names the cause: the service's
# refusal, HTTP 400.
wrong=$(KDX_KEY_TEXT=00112233445566778899aabbccddeeff build/hello/hello_c "$url" 2>&1) && example_ok=0
echo "$wrong"
grep -q '^cause: .*(HTTP 400)$' <<<"$wrong" || example_ok=0
kill "$svc"; wait "$svc" || true
rm -rf "$prefix"
[ "$example_ok" = 1 ]

echo "== all tests passed"

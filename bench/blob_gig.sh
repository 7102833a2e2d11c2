#!/usr/bin/env bash
# Uploads a field of about 1 GiB through the contract layer and reads it back
# byte-identical (not part of the test suite). The largest value a field holds is
# 999,934,464 bytes on SQLite and 1 GiB - 64 KiB on PostgreSQL (docs/service.md), so
# the default is 999,000,000 bytes.
#   bench/blob_gig.sh [BUILD_DIR] [--bytes N] [--pg postgresql://...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
[ $# -gt 0 ] && shift
# The program is built with the benchmarks (bench/CMakeLists.txt).
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKDX_BUILD_BENCHMARKS=ON >/dev/null
else
  cmake "$build" -DKDX_BUILD_BENCHMARKS=ON >/dev/null
fi
ninja -C "$build" kdx-blob-gig >/dev/null
"$build/bench/kdx-blob-gig" --dir "${TMPDIR:-/tmp}/kdx-blob-gig-$$" "$@"

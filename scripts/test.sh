#!/usr/bin/env bash
# Sets up, builds and runs every test: the full suite, a short run of each fuzz target, then the
# unit and integration tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)
root=$(pwd)

./scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$jobs"

# Fuzz targets, each from a scratch folder so findings never land in the tree.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DTWK_FUZZ=ON \
  -DTWK_BUILD_TESTS=OFF >/dev/null
ninja -C build-fuzz fuzz_config_yaml fuzz_hosts_block fuzz_http_request fuzz_list_block
for target in config_yaml hosts_block http_request list_block; do
  scratch=$(mktemp -d)
  cp fuzz/corpus/$target/* "$scratch/"
  (cd "$scratch" && timeout -s KILL 120 "$root/build-fuzz/fuzz/fuzz_$target" \
    -max_total_time="${TWK_FUZZ_SECONDS:-30}" -timeout=10 -rss_limit_mb=2048 . >fuzz.log 2>&1) ||
    { tail -40 "$scratch/fuzz.log"; echo "fuzz_$target failed"; exit 1; }
  echo "fuzz_$target: $(grep -Eo 'Done [0-9]+ runs' "$scratch/fuzz.log")"
  rm -rf "$scratch"
done

# The desktop module is left out here: WebKitGTK under ASan is impractical (its own allocator and
# JIT, multi-process), so the window tests run in the plain build only.
./scripts/build.sh build-asan -DTWK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DTWK_DESKTOP=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -R '^(unit|integration)'

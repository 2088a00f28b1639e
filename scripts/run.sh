#!/usr/bin/env bash
# Builds MAVOLIN and starts the recorder. Extra arguments go to the program
# (for example --selftest DIR).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/deps.sh" run
cmake -S "$root" -B "$root/build-app" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMAVOLIN_BUILD_TESTS=OFF -DMAVOLIN_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build-app" -j"$(nproc)" --target mavolin
exec "$root/build-app/app/mavolin" "$@"

#!/usr/bin/env bash
# Sets up, builds and runs tarnwick. Without arguments it runs the server role on port 9898;
# any arguments are passed to tarnwick instead (for example: -m client -u <list address>).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh build
if [ "$#" -eq 0 ]; then set -- -m server; fi
exec ./build/tarnwick "$@"

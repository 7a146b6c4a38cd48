#!/usr/bin/env bash
# Installs what Trovix needs, builds it and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash .ci/install-deps
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target trovix
exec build/src/ui/trovix "$@"

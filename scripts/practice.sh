#!/usr/bin/env bash
# Installs what Trovix needs, builds the practice program and starts it: the
# real window against a practice shop that runs inside it. No real order.
set -euo pipefail
cd "$(dirname "$0")/.."
bash .ci/install-deps
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target trovix-practice
exec build/src/ui/trovix-practice "$@"

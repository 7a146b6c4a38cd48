#!/usr/bin/env bash
# Installs what Trovix needs and is missing, builds the practice program and
# starts it: the real window against a practice shop that runs inside it. No
# real order.
set -euo pipefail
SELF=$(realpath "$0")
cd "$(dirname "$SELF")/.."
scripts/install-missing.sh build run
. scripts/as-user.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target trovix-practice
exec build/src/ui/trovix-practice "$@"

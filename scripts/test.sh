#!/usr/bin/env bash
# Installs what building and testing Trovix needs and is missing, builds it
# and runs every test.
set -euo pipefail
SELF=$(realpath "$0")
cd "$(dirname "$SELF")/.."
scripts/install-missing.sh build run test
. scripts/as-user.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVIX_BUILD_TESTS=ON
cmake --build build
cd build
exec ../scripts/with-keyring.sh ctest --output-on-failure --no-tests=error

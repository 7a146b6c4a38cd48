#!/usr/bin/env bash
# Installs what Trovix needs, builds it and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash .ci/install-deps
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVIX_BUILD_TESTS=ON
cmake --build build
cd build
exec ../scripts/with-keyring.sh ctest --output-on-failure --no-tests=error

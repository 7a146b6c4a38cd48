#!/usr/bin/env bash
# Installs what building and testing Trovix needs and is missing, builds it
# and runs every test, as many at once as the machine has cores (each test
# brings its own D-Bus session and keyring: tests/CMakeLists.txt).
#
# Usage: scripts/test.sh [CMAKE_OPTION...]   (CI passes -DTROVIX_WERROR=ON)
set -euo pipefail
SELF=$(realpath "$0")
cd "$(dirname "$SELF")/.."
scripts/install-missing.sh build run test
. scripts/as-user.sh
# Warnings stay warnings unless the caller asks otherwise: the build folder
# keeps what the last run set, and a local run must not inherit CI's choice.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVIX_BUILD_TESTS=ON -DTROVIX_WERROR=OFF "$@"
cmake --build build
cd build
exec ctest --output-on-failure --no-tests=error -j"$(nproc)"

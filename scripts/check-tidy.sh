#!/usr/bin/env bash
# Runs clang-tidy 14 with the committed .clang-tidy on every source file of
# src/ (and the program's headers they include), as each is compiled in a
# build folder's compile_commands.json, and fails on any finding. CI runs it
# after scripts/test.sh has built build/.
#
# Usage: scripts/check-tidy.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$(realpath "$0")")/.."
scripts/install-missing.sh build check
root=$PWD
build=$(realpath -m "${1:-build}")

# The compile commands are made at configure time; a build folder that was
# never configured gets the same one scripts/test.sh makes.
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVIX_BUILD_TESTS=ON >/dev/null
fi
mapfile -t files < <(sed -n 's/^  "file": "\(.*\)"$/\1/p' "$build/compile_commands.json" | grep "^$root/src/" | sort -u)
if [ ${#files[@]} -eq 0 ]; then
  echo "tidy: $build/compile_commands.json names no file of src/" >&2
  exit 1
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# One clang-tidy per file on every core; each writes its own log, so that the
# findings of two files never interleave. A file's log is kept only when
# clang-tidy failed on it.
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -I{} sh -c '
  log="$2/$(echo "$1" | tr / _).log"
  clang-tidy-14 -p "$3" --quiet "$1" >"$log" 2>&1 && rm -f "$log"; exit 0' sh {} "$logs" "$build"

failed=("$logs"/*.log)
if [ -e "${failed[0]}" ]; then
  # clang-tidy's own tally lines ("N warnings generated.") say nothing of where.
  grep -hv 'warnings\? generated\.$\|warnings\? treated as errors$' "${failed[@]}" || true
  # A header's finding shows once for every file that includes it.
  findings=$(grep -h ': \(warning\|error\): ' "${failed[@]}" | sed "s|^$root/||" | sort -u || true)
  if [ -z "$findings" ]; then
    echo "tidy: clang-tidy failed on ${#failed[@]} of ${#files[@]} file(s) without a finding (above)" >&2
  else
    echo "tidy: $(wc -l <<<"$findings") finding(s) in ${#failed[@]} of ${#files[@]} file(s):" >&2
    echo "$findings" >&2
  fi
  exit 1
fi
echo "tidy: ${#files[@]} file(s) of src/, no finding"

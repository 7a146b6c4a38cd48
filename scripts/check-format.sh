#!/usr/bin/env bash
# Fails when a C++ file of the tree differs from what clang-format 14 makes of
# it with the committed .clang-format, and shows the difference. CI runs it.
# To format a file: clang-format-14 -i FILE
#
# Usage: scripts/check-format.sh [FILE...]   (default: every .cpp and .h of the tree)
set -euo pipefail
cd "$(dirname "$(realpath "$0")")/.."
scripts/install-missing.sh check

if [ $# -gt 0 ]; then
  files=("$@")
elif git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # New files not yet added count too; a file deleted but not yet staged does not.
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' |
    while read -r file; do [ -f "$file" ] && echo "$file"; done)
else
  mapfile -t files < <(find src tests bench -name '*.cpp' -o -name '*.h' | sort)
fi

drifting=()
for file in "${files[@]}"; do
  if ! clang-format-14 --style=file "$file" | diff -u --label "$file" --label "$file (formatted)" "$file" -; then
    drifting+=("$file")
  fi
done

if [ ${#drifting[@]} -gt 0 ]; then
  echo "format: ${#drifting[@]} of ${#files[@]} file(s) differ from .clang-format: ${drifting[*]}" >&2
  exit 1
fi
echo "format: ${#files[@]} file(s) as .clang-format has them"

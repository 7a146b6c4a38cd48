#!/usr/bin/env bash
# Installs those of the named Debian packages that are not installed yet, with
# apt-get (through sudo when not root). When every one is there it does
# nothing at all: no network, no password.
#
# Usage: scripts/install-missing.sh [--lists] NAME...
#   NAME     a package, or a set: build (what building needs), run (what the
#            programs need when they run), test (what the tests need besides),
#            check (the format and tidy checks: scripts/check-*.sh)
#   --lists  also fetch apt's package lists when there are none, for a caller
#            that resolves packages itself (apt-get install --simulate)
set -euo pipefail

build=(cmake ninja-build g++ pkg-config qt6-base-dev libcurl4-openssl-dev libxml2-dev nlohmann-json3-dev
  qtkeychain-qt6-dev libssl-dev libqrencode-dev)
# QtKeychain opens libsecret by name, libcurl reads the system's trusted roots,
# and the window's Chinese text needs a font that has it.
run=(libsecret-1-0 ca-certificates fonts-wqy-microhei qt6-translations-l10n)
# A private D-Bus session with a real, unlocked Secret Service (scripts/with-keyring.sh).
test=(dbus gnome-keyring)
# clang-format and clang-tidy of one version, as what they accept changes between versions.
check=(clang-format-14 clang-tidy-14)

lists=false
wanted=()
for name in "$@"; do
  case $name in
  --lists) lists=true ;;
  build) wanted+=("${build[@]}") ;;
  run) wanted+=("${run[@]}") ;;
  test) wanted+=("${test[@]}") ;;
  check) wanted+=("${check[@]}") ;;
  *) wanted+=("$name") ;;
  esac
done

missing=()
for package in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)
  [ "${status:0:2}" = ii ] || missing+=("$package")
done
no_lists=false
if $lists && ! compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; then
  no_lists=true
fi
[ ${#missing[@]} -gt 0 ] || $no_lists || exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
"${as_root[@]}" apt-get update -qq
[ ${#missing[@]} -gt 0 ] || exit 0
echo "Installing: ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

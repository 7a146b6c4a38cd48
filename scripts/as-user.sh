# shellcheck shell=bash
# Sourced by the scripts that build: run under sudo, they have installed what
# was missing as root and go on as the user who called sudo, so that build/
# and the program's files are that user's; a build/ left by an earlier run as
# another user is named instead of half-used.
# Expects SELF (the calling script, absolute) and the script's arguments.
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  exec runuser -u "$SUDO_USER" -- "$SELF" "$@"
fi
if [ -e build ] && [ ! -w build ]; then
  echo "build/ belongs to $(stat -c %U build), not to $(id -un): remove it, or: sudo chown -R $(id -un): build" >&2
  exit 1
fi

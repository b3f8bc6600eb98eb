#!/usr/bin/env bash
# Runs one Windows test executable under Wine with the build folder's private prefix.
#   run_under_wine.sh PREFIX_DIR EXE [ARGS...]
# The program sees no display unless KR_WINE_KEEP_DISPLAY=1 (a windowed run on Xvfb).
# The prefix is created once (serialised by a lock, since ctest runs tests in parallel).
# Exit code 77 (reported by ctest as skipped) when Wine is installed but cannot start
# here; a missing Wine is an error, since scripts/setup installs it.
set -uo pipefail
prefix="$1"; shift
exe="$1"; shift

wine=""
for w in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$w" >/dev/null 2>&1; then wine="$(command -v "$w")"; break; fi
done
if [ -z "$wine" ]; then
  echo "run_under_wine: Wine is missing (package wine64); run scripts/setup" >&2
  exit 1
fi

export WINEPREFIX="$prefix" WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko installer dialogs while the prefix is created.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
[ "${KR_WINE_KEEP_DISPLAY:-}" = 1 ] || unset DISPLAY WAYLAND_DISPLAY

mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [ ! -f "$prefix/.kr-ready" ]; then
    rm -rf "$prefix"
    if ! timeout 300 "$wine" wineboot -i >"$prefix.log" 2>&1 || [ ! -d "$prefix/drive_c/windows/system32" ]; then
      echo "run_under_wine: Wine cannot create a prefix here (see $prefix.log); skipping" >&2
      exit 77
    fi
    timeout 60 "${wine%/*}/wineserver" -w 2>/dev/null || true
    touch "$prefix/.kr-ready"
  fi
) 9>"$prefix.lock" || exit $?

exec "$wine" "$exe" "$@"

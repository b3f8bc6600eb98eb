#!/usr/bin/env bash
# Screenshots of the Windows program under Wine on a virtual display: the directory picker
# and, after it moved the payload, the main window (docs/screenshots/*_wine.png).
#
#   tests/windows_program/screens.sh LINUX_BUILD_DIR [OUT_DIR]
#
# Needs the package scripts/build-windows made (LINUX_BUILD_DIR/windows-program/package) and
# the Wine prefix the windows-program test created beside it. The picker is driven by the
# program's own test hook KR_TEST_PICK_DIRECTORY (it answers the folder dialog and confirms).
# Each window is taken once it has been mapped and has stayed unchanged for a moment.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?Linux build folder}" && pwd)"
out="${2:-$root/docs/screenshots}"
pkg="$build/windows-program/package"
[ -f "$pkg/ossel_installer.exe" ] || { echo "screens: run scripts/build-windows first" >&2; exit 1; }
command -v xvfb-run >/dev/null || { echo "screens: xvfb-run is required" >&2; exit 1; }
mkdir -p "$out"
work="$(mktemp -d /tmp/kr_wine_screens.XXXXXX)"
trap 'rm -rf "$work"' EXIT
cp -r "$pkg" "$work/payload"
mkdir -p "$work/target"

cat >"$work/shoot.sh" <<'EOF'
#!/usr/bin/env bash
# Inside the virtual display: start the program, take the picker, then the main window.
set -uo pipefail
exe="$1"; target="$2"; out="$3"
wine="$(command -v wine64 || command -v /usr/lib/wine/wine64 || command -v wine)"
# The installer's biggest mapped top-level window: its id. (Wine keeps unmapped windows of
# the program at the top level too, some larger than the one shown.)
window_of() {
  local id
  for id in $(xwininfo -root -tree 2>/dev/null | grep -i 'ossel_installer' | grep -v '1x1+' |
      awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+x[0-9]+\+/) { split($i, g, /[x+]/); print g[1] * g[2], $1 } }' |
      sort -rn | cut -d' ' -f2); do
    if xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'; then echo "$id"; return; fi
  done
}
# Waits until a window is there and two grabs a second apart are equal, then keeps it.
take() {
  local name="$1" id="" previous="" current
  for _ in $(seq 1 120); do
    id="$(window_of)"
    if [ -n "$id" ]; then
      import -window "$id" "$out/.${name}.png" 2>/dev/null || true
      current="$(md5sum "$out/.${name}.png" 2>/dev/null | cut -d' ' -f1)"
      [ -n "$current" ] && [ "$current" = "$previous" ] && { mv "$out/.${name}.png" "$out/${name}.png"; echo "$id"; return 0; }
      previous="$current"
    fi
    sleep 1
  done
  return 1
}
"$wine" "$exe" &
pid=$!
picker="$(take picker_wine)" || { echo "screens: no picker window" >&2; kill "$pid"; exit 1; }
kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
"${wine%/*}/wineserver" -k 2>/dev/null || true
KR_TEST_PICK_DIRECTORY="Z:${target//\//\\}" "$wine" "$exe" &
pid=$!
# The picker goes away once the payload has moved; the main window follows.
for _ in $(seq 1 120); do
  id="$(window_of)"
  [ -n "$id" ] && xwininfo -id "$id" 2>/dev/null | grep -q 'Width: *[0-9]\{4\}\|Width: *[89][0-9][0-9]' && break
  sleep 1
done
take main_wine >/dev/null || { echo "screens: no main window" >&2; kill "$pid"; exit 1; }
kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
"${wine%/*}/wineserver" -k 2>/dev/null || true
EOF
chmod +x "$work/shoot.sh"

export WINEPREFIX="$build/windows-program/wine-prefix" WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" LC_ALL=C.UTF-8
[ -f "$WINEPREFIX/.kr-ready" ] || { echo "screens: run the windows-program test once first (it makes the Wine prefix)" >&2; exit 1; }
xvfb-run -a -s "-screen 0 1280x900x24" "$work/shoot.sh" "$work/payload/ossel_installer.exe" "$work/target" "$work"
cp "$work/picker_wine.png" "$work/main_wine.png" "$out/"
echo "screens: $out/picker_wine.png $out/main_wine.png"

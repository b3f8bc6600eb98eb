#!/usr/bin/env bash
# The whole Windows program under Wine against the offline demo (label windows-program).
#
#   tests/windows_program/run_demo_install.sh LINUX_BUILD_DIR
#
# 1. scripts/build-windows with the library prefix cached (exit 77, a skip, when it is not:
#    a cold prefix takes the better part of an hour) builds the program and its package.
# 2. The demo mirrors start on Linux (tests/tools/kr_demo_mirrors of LINUX_BUILD_DIR); this
#    script adds what a Windows install fetches from them: the uv archive with the cross-built
#    uv stand-in, the standalone-Python archive with the Python stand-in, the launcher archive
#    with the launcher stand-in, all as .exe files; and lays out a payload folder from the
#    package plus the demo's settings, with its install_manifest.json.
# 3. Under Wine (a prefix private to the build folder), it checks:
#    - ossel_installer.com --help prints the usage and exits 0;
#    - cmd finds the console companion for "ossel_installer", waits for it and reads its exit
#      status (wrong arguments: 2, with the message on the console);
#    - a Chinese argument reaches the program as UTF-8 (it comes back in the error message);
#    - the unattended install into an empty folder exits 0: payload moved, code fetched by
#      libgit2 over HTTPS from the demo server (trusting the demo's CA through
#      KR_EXTRA_CA_FILE), uv, Python and venv, dependencies, launcher; the launcher release
#      verified against its signed sums (signed again with the Windows stand-in in it) and the
#      environment archives against their pins; the working copy is at the branch tip and
#      `git fsck`-clean when checked from Linux;
#    - a second run reports the code up to date;
#    - on a virtual display, the windowed start: the picker moves a payload into the folder the
#      test hook gives, the installer window paints its first frame, and the program ends with 0.
# Prints the wall time of the install; KR_WINE_INSTALL_SECONDS_FILE, when set, receives it.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?Linux build folder}" && pwd)"
out="$build/windows-program"
pkg="$out/package"
state="$out/demo"
prefix="$out/wine-prefix"
wine_run="$root/tests/windows/run_under_wine.sh"
failures=0

check() {  # check DESCRIPTION CONDITION...
  local what="$1"; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
contains() { grep -qF -- "$2" <<<"$1"; }

if ! KR_BUILD_DIR="$build" "$root/scripts/build-windows" --check-cached; then
  echo "windows-program: the library prefix is not cached; run scripts/build-windows first" >&2
  exit 77
fi
KR_BUILD_DIR="$build" "$root/scripts/build-windows" || exit 1
[ -x "$build/bin/kr_demo_mirrors" ] || { echo "windows-program: $build/bin/kr_demo_mirrors is not built" >&2; exit 1; }
win_path() { echo "Z:${1//\//\\}"; }

# --- the demo, with what a Windows install fetches ------------------------------------------
"$build/bin/kr_demo_mirrors" stop "$state" >/dev/null 2>&1 || true
rm -rf "$state"
eval "$("$build/bin/kr_demo_mirrors" start "$state")" || { echo "windows-program: the demo did not start" >&2; exit 1; }
trap '"$build/bin/kr_demo_mirrors" stop "$state" >/dev/null 2>&1 || true' EXIT
python_version="$(sed -n 's/^python_version: *//p' "$state/payload/config/project.yml" | tr -d "'\"")"
[ -n "$python_version" ] || { echo "windows-program: no python_version in the demo's project.yml" >&2; exit 1; }
programs="$out/build/programs"
python3 - "$state/www" "$programs" "$python_version" <<'PY' || exit 1
import os, sys, zipfile
www, programs, version = sys.argv[1:4]
def pack(path, entries):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)
def read(name):
    with open(os.path.join(programs, name), "rb") as f:
        return f.read()
env = os.path.join(www, "env", "Ossel")
pack(os.path.join(env, "uv-x86_64-pc-windows-msvc.zip"), [("uv.exe", read("fake_uv.exe"))])
folder = "cpython-%s-windows-x86_64-none/" % version
pack(os.path.join(env, "cpython-%s.zip" % version),
     [(folder + "python.exe", read("fake_python.exe")), (folder + "version.txt", version + "\n")])
# The launcher stand-in reads its version from the last line of its own file.
launcher = read("fake_launcher.exe") + b"\nKR_FAKE_LAUNCHER_VERSION=v2.5.1\n"
release = os.path.join(www, "release", "Ossel", "latest", "download")
pack(os.path.join(release, "Ossel-Launcher.zip"), [("Korvane-Launcher.exe", launcher)])
PY

# The demo signs its launcher release and pins its environment archives: sign the release
# again with the Windows launcher in it, and pin the Windows archives beside the Linux ones.
release="$state/www/release/Ossel/latest/download"
release_version="$(sed -n 's/^version //p' "$release/SHA256SUMS")"
"$root/scripts/release-sign" sign "$state/release-key" "$release" "$release_version" >/dev/null || exit 1
env_dir="$state/www/env/Ossel"
win_pins="$("$root/scripts/release-sign" pin "$env_dir/uv-x86_64-pc-windows-msvc.zip" \
  "$env_dir/cpython-$python_version.zip" | grep '^    ')" || exit 1

payload="$state/winpayload"
rm -rf "$payload"
cp -r "$pkg" "$payload"
cp -r "$state/payload/config" "$payload/config"
python3 - "$payload/config/repository.yml" "$win_pins" <<'PY' || exit 1
import sys
path, pins = sys.argv[1], sys.argv[2]
lines = open(path, encoding="utf-8").read().splitlines()
at = lines.index("  env_archives:")
lines[at + 1:at + 1] = pins.splitlines()
open(path, "w", encoding="utf-8").write("\n".join(lines) + "\n")
PY
# The package carries the product's module manifest; an installer built for the demo project
# carries the demo's, so the compatibility check before the code update compares like with like.
manifest_path="$(git --git-dir="$state/repos/Ossel.git" show main:config/project.yml | sed -n 's/^manifest_path: *//p' | tr -d "'\"")"
if [ -n "$manifest_path" ]; then
  git --git-dir="$state/repos/Ossel.git" show "main:$manifest_path" >"$payload/module_manifest.txt" \
    || { echo "windows-program: the demo repository has no $manifest_path" >&2; exit 1; }
else
  rm -f "$payload/module_manifest.txt"
fi
(
  cd "$payload"
  files=(README.txt assets/ui/logo.ico docs/first_steps.txt config/project.yml config/repository.yml)
  {
    echo '{"files": ['
    for i in "${!files[@]}"; do
      f="${files[$i]}"; sep=','; (( i == ${#files[@]} - 1 )) && sep=''
      printf '  {"path": "%s", "size": %s, "sha256": "%s"}%s\n' "$f" "$(stat -c %s "$f")" \
        "$(sha256sum "$f" | cut -d' ' -f1)" "$sep"
    done
    echo ']}'
  } >install_manifest.json
)

# The windowed start below needs a payload of its own: the unattended install moves this one.
gui_payload="$state/gui-payload"
rm -rf "$gui_payload"
cp -r "$payload" "$gui_payload"

export LC_ALL=C.UTF-8
export KR_EXTRA_CA_FILE
KR_EXTRA_CA_FILE="$(win_path "$state/ca.pem")"
companion="$payload/ossel_installer.com"

# --- the console faces ----------------------------------------------------------------------
help_out="$("$wine_run" "$prefix" "$companion" --help 2>&1)"; rc=$?
[ $rc = 77 ] && exit 77
check "--help exits 0" test "$rc" = 0
check "--help prints the usage" contains "$help_out" "--headless --dir DIR"

cmd_out="$("$wine_run" "$prefix" cmd /c "cd /d $(win_path "$payload") && ossel_installer --headless --bogus" 2>&1)"; rc=$?
check "cmd waits for 'ossel_installer' and reads its status 2 for wrong arguments (got $rc)" test "$rc" = 2
check "the wrong-argument message reaches cmd's console" contains "$cmd_out" "--bogus"

utf_out="$("$wine_run" "$prefix" "$companion" --headless --dir 'Z:\tmp\x' --lang zh 安装目录 2>&1)"; rc=$?
check "a Chinese argument arrives as UTF-8 (status $rc)" contains "$utf_out" "安装目录"

# --- the unattended install --------------------------------------------------------------------
install="$state/install"
rm -rf "$install"
started=$(date +%s%N)
first="$("$wine_run" "$prefix" "$companion" --headless --dir "$(win_path "$install")" --lang zh 2>&1)"; rc=$?
elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
seconds="$((elapsed_ms / 1000)).$(printf '%03d' $((elapsed_ms % 1000)))"
echo "$first" >"$out/first_install.log"
echo "windows-program: unattended demo install under Wine: ${seconds} s (status $rc)"
[ -n "${KR_WINE_INSTALL_SECONDS_FILE:-}" ] && echo "$seconds" >"$KR_WINE_INSTALL_SECONDS_FILE"
check "the unattended install exits 0 (see $out/first_install.log)" test "$rc" = 0
for step in "[代码版本]" "[UV]" "[Python 虚拟环境]" "[运行环境]" "[启动器]" "安装完成"; do
  check "the install reports $step" contains "$first" "$step"
done
check "the launcher release was verified against its signed sums" contains "$first" "Ossel-Launcher.zip 已通过签名校验"
check "the uv archive matched its pin" contains "$first" "uv-x86_64-pc-windows-msvc.zip 已通过 SHA-256 校验"
check "the Python archive matched its pin" contains "$first" "cpython-$python_version.zip 已通过 SHA-256 校验"
check "no download went unverified" bash -c '! grep -q "未经校验" "$1"' _ "$out/first_install.log"
check "the payload moved into the install folder" test -f "$install/install_manifest.json" -a -f "$install/docs/first_steps.txt"
check "the demo's repository file moved out of the payload" test ! -e "$payload/config/repository.yml"
tip="$(git --git-dir="$state/repos/Ossel.git" rev-parse refs/heads/main 2>/dev/null)"
check "the working copy is at main's tip" test "$(git -C "$install" rev-parse HEAD 2>/dev/null)" = "$tip"
check "git fsck of the working copy is clean" git -C "$install" fsck --no-progress
check "nothing changed in the working copy" test -z "$(git -C "$install" status --porcelain 2>/dev/null)"
for f in .install/uv/uv.exe .venv/Scripts/python.exe .venv/Scripts/pythonw.exe Korvane-Launcher.exe env.bat; do
  check "$f is installed" test -f "$install/$f"
done
py_out="$("$wine_run" "$prefix" "$install/.venv/Scripts/python.exe" --version 2>&1)"
check "the venv's python answers with the project's version" contains "$py_out" "Python $python_version"

# --- once more: up to date ----------------------------------------------------------------------
second="$("$wine_run" "$prefix" "$companion" --headless --dir "$(win_path "$install")" --lang zh --force 2>&1)"; rc=$?
echo "$second" >"$out/second_install.log"
check "the second run exits 0 (see $out/second_install.log)" test "$rc" = 0
check "the second run finds the code up to date" contains "$second" "当前已是最新版本"

# --- the windows: the picker moves the payload, then the installer window shows ---------------
# On a virtual display; the program's test hooks answer the picker with the folder and end the
# program after the installer window's first frame.
if command -v xvfb-run >/dev/null; then
  gui_target="$state/gui-install"
  rm -rf "$gui_target"
  mkdir -p "$gui_target"
  gui_out="$(KR_TEST_PICK_DIRECTORY="$(win_path "$gui_target")" KR_TEST_FIRST_FRAME=main KR_WINE_KEEP_DISPLAY=1 \
    timeout 180 xvfb-run -a -s "-screen 0 1280x900x24" "$wine_run" "$prefix" "$gui_payload/ossel_installer.exe" 2>&1)"; rc=$?
  # a crashed run leaves its debugger behind
  wine="$(command -v wine64 || command -v /usr/lib/wine/wine64 || command -v wine)"
  WINEPREFIX="$prefix" "${wine%/*}/wineserver" -k 2>/dev/null || true
  echo "$gui_out" >"$out/gui_start.log"
  check "the windowed start paints the installer window (see $out/gui_start.log)" contains "$gui_out" "main_first_frame_realtime_ns="
  check "the windowed start ends with status 0 (got $rc)" test "$rc" = 0
  check "the picker moved the payload" test -f "$gui_target/install_manifest.json"
else
  echo "windows-program: xvfb-run is missing, the windowed start is not tried"
fi

echo "windows-program: $failures failure(s)"
[ $failures = 0 ]

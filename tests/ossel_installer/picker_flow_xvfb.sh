#!/usr/bin/env bash
# The real installer under Xvfb: started from an installer folder with a payload, its picker
# driven to an empty directory (KR_TEST_PICK_DIRECTORY answers the folder dialog and confirms),
# checked from outside: the payload moved with the manifest's hashes, the installer folder kept
# only the program and its resources, and the main window appeared.
#   picker_flow_xvfb.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?build folder}" && pwd)"
root="$(cd "$(dirname "$0")/../.." && pwd)"
command -v xvfb-run >/dev/null || { echo "xvfb-run is required" >&2; exit 1; }
command -v xwininfo >/dev/null || { echo "xwininfo (x11-utils) is required" >&2; exit 1; }

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
installer="$tmp/installer"
target="$tmp/target"
mkdir -p "$target"
"$root/scripts/payload-folder" "$build" "$installer" >/dev/null
cp "$installer/install_manifest.json" "$tmp/manifest.json"

# Closing the picker without a directory ends the program with status 0 and creates nothing.
session=()
command -v dbus-run-session >/dev/null && session=(dbus-run-session --)
mkdir -p "$tmp/cwd"
cancel_rc=0
(cd "$tmp/cwd" && KR_TEST_FIRST_FRAME=picker QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x900x24" \
  "${session[@]}" "$installer/ossel_installer" >"$tmp/cancel.log" 2>&1) || cancel_rc=$?
grep -q '^picker_first_frame_realtime_ns=' "$tmp/cancel.log" || { cat "$tmp/cancel.log" >&2; echo "FAIL: the picker did not paint" >&2; exit 1; }
[[ $cancel_rc -eq 0 ]] || { echo "FAIL: closing the picker exited with $cancel_rc" >&2; exit 1; }
for d in "$tmp/cwd" "$installer" "$target"; do
  for name in config .log .install .venv; do
    [[ ! -e "$d/$name" ]] || { echo "FAIL: $d/$name created without a directory" >&2; exit 1; }
  done
done
[[ -f "$installer/install_manifest.json" ]] || { echo "FAIL: the payload moved without a directory" >&2; exit 1; }

inner="$tmp/inner.sh"
cat >"$inner" <<'INNER'
set -uo pipefail
installer="$1"; target="$2"; log="$3"
KR_TEST_PICK_DIRECTORY="$target" "$installer/ossel_installer" >"$log" 2>&1 &
pid=$!
seen=""
for _ in $(seq 1 300); do
  if xwininfo -root -tree 2>/dev/null | grep -Eq '"Ossel.?[Ii]nstaller"'; then seen=yes; break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
[[ -n "$seen" ]] && echo "main window appeared"
INNER

out="$(QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x900x24" "${session[@]}" bash "$inner" "$installer" "$target" "$tmp/run.log" 2>/dev/null)"

fail() { echo "FAIL: $*" >&2; echo "--- installer output" >&2; cat "$tmp/run.log" >&2; exit 1; }
grep -q "main window appeared" <<<"$out" || fail "the main window did not appear"

# every payload file arrived with the manifest's size and hash, and left the installer folder
python3 - "$tmp/manifest.json" "$target" "$installer" <<'PY' || fail "payload check"
import hashlib, json, os, sys
manifest, target, installer = sys.argv[1:]
files = json.load(open(manifest, encoding="utf-8"))["files"]
assert len(files) >= 3, files
for entry in files:
    dst = os.path.join(target, entry["path"])
    data = open(dst, "rb").read()
    assert len(data) == entry["size"], (dst, len(data))
    assert hashlib.sha256(data).hexdigest() == entry["sha256"], dst
    # the program and its resources are copied and stay with the running program
    kept = entry["path"] == "ossel_installer" or entry["path"].startswith("resources/")
    assert kept == os.path.exists(os.path.join(installer, entry["path"])), "installer folder: " + entry["path"]
assert any(e["path"].startswith("resources/assets/text/output/en/") for e in files), "no catalogue in the payload"
assert os.path.exists(os.path.join(target, "resources", "assets", "ui", "logo.ico"))
assert os.path.exists(os.path.join(target, "install_manifest.json"))
assert not os.path.exists(os.path.join(installer, "install_manifest.json"))
left = sorted(os.listdir(installer))
assert left == ["ossel_installer", "resources"], left
PY
# the work directory became the program's: its settings folder was created there
[[ -d "$target/config" ]] || fail "no settings folder in the work directory"
# A configuration error in the repository file ends the program with a message box that names it.
bad="$tmp/bad"
mkdir -p "$bad/config"
printf 'regions: 5\n' >"$bad/config/repository.yml"
"$root/scripts/payload-folder" "$build" "$tmp/installer2" >/dev/null
cat >"$tmp/bad.sh" <<'BAD'
set -uo pipefail
KR_TEST_PICK_DIRECTORY="$2" "$1/ossel_installer" >"$3" 2>&1 &
pid=$!
for _ in $(seq 1 300); do
  if xwininfo -root -tree 2>/dev/null | grep -Eq '"(安装器启动失败|The installer could not start)"'; then echo "error box shown"; break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit 0
BAD
out="$(QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x900x24" "${session[@]}" bash "$tmp/bad.sh" "$tmp/installer2" "$bad" "$tmp/bad.log" 2>/dev/null)"
grep -q "error box shown" <<<"$out" || { cat "$tmp/bad.log" >&2; echo "FAIL: no error box for a broken repository file" >&2; exit 1; }
grep -q "安装器启动失败: " "$tmp/bad.log" || { cat "$tmp/bad.log" >&2; echo "FAIL: the error was not logged" >&2; exit 1; }

echo "picker flow: payload moved and verified, main window shown; a broken repository file shows an error box"

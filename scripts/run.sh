#!/usr/bin/env bash
# Builds the program (optimised) and runs it.
#   scripts/run.sh [--window]
#       the demo: makes two small releases of the launcher, its signed demo client
#       component and some data (the second changes part of the first), signed with the
#       release key the build embeds, and serves them and a configuration service from
#       nginx on 127.0.0.1. It installs the first with the patch command, then starts the
#       installed launcher: the configuration service names the second release, so the
#       launcher updates itself with its progress screen, restarts and hands over to the
#       component; its next start finds itself current. Last it shows a component altered
#       after signing refused. The launcher's window is headless and its frames are
#       written as PNG files; with --window and a display (DISPLAY) it is a real window.
#   scripts/run.sh <manifest URL> <install folder> <public key file> [options]
#       patches an install from a real release (scripts/run.sh --help lists the options).
#   scripts/run.sh patch|info|help [arguments...]
#       runs that command of the program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"

build="${VELL_BUILD_DIR:-$root/build/release}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELL_BUILD_TESTS=OFF >/dev/null
demo=0
window=0
if [[ $# -eq 0 ]]; then
  demo=1
elif [[ $# -eq 1 && "$1" == "--window" ]]; then
  demo=1
  window=1
fi
targets=(VellClientServices)
[[ $demo -eq 1 ]] && targets+=(vell_make_release Corvane)
cmake --build "$build" -j "${VELL_JOBS:-$(nproc)}" --target "${targets[@]}"
program="$build/launcher/VellClientServices"

if [[ $demo -eq 0 ]]; then
  case "$1" in
    patch | info | help) exec "$program" "$@" ;;
    *) exec "$program" patch "$@" ;;
  esac
fi

# The demo. Everything but the install and its application data lives in a temporary
# folder that goes at the end, with the nginx that serves it, also when a step fails.
demo="$build/demo"
install="$demo/install"
appdata="$demo/appdata"
data="$appdata/metadata"
frames="$demo/frames"
work=$(mktemp -d "${TMPDIR:-/tmp}/vell-demo.XXXXXX")
nginx_pid=""
cleanup() {
  if [[ -n "$nginx_pid" ]]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== Making two releases, signed with the build's release key"
# The launcher accepts manifests signed with the key that the build made and whose
# public part it embeds (cmake/VellReleaseSigning.cmake); the patch command is given
# that public part.
key="$build/release-signing/release.key"
openssl pkey -in "$key" -pubout -out "$work/public.pem"
# Release 1: a program, its data files and a text; release 2 changes a tenth of it: two
# data files rewritten, a stretch inside the program, one file gone and one new.
/usr/bin/python3 - "$work/release1" "$work/release2" <<'PYTHON'
import os, random, sys
def write(root, path, data, mode=0o644):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)
    os.chmod(full, mode)
rng = random.Random(21)
# Data with four bits of entropy a byte, which compresses to about half, as game data does.
letters = bytes(ord("a") + (b & 15) for b in range(256))
def content(size):
    return rng.randbytes(size).translate(letters)
program = bytearray(rng.randbytes(4 << 20))
levels = {f"data/level{i:02}.dat": content(192 << 10) for i in range(1, 25)}
for root, version in ((sys.argv[1], 1), (sys.argv[2], 2)):
    if version == 2:
        program[1 << 20:(1 << 20) + (256 << 10)] = rng.randbytes(256 << 10)
        levels["data/level03.dat"] = content(192 << 10)
        levels["data/level17.dat"] = content(200 << 10)
        del levels["data/level24.dat"]
        levels["data/level25.dat"] = content(192 << 10)
    write(root, "bin/demo-game", bytes(program), 0o755)
    for path, data in levels.items():
        write(root, path, data)
    write(root, "README.txt", f"Demo release {version}\n".encode())
PYTHON
# Both releases carry the launcher (without its debugging data) and the demo client
# component with its signature, made and signed by the build. Release 2's launcher is a
# new one too: it carries a tail that the program does not read.
for release in "$work/release1" "$work/release2"; do
  strip -o "$release/VellClientServices" "$program"
  cp "$build/launcher/Corvane.so" "$build/launcher/Corvane.so.sig" "$release/"
done
printf '\nrelease 2\n' >>"$work/release2/VellClientServices"
make_release() {  # <files> <output> <first bundle ID>; prints the manifest's path below <output>
  "$build/tools/vell_make_release" --key "$key" --first-bundle-id "$3" "$1" "$2"
}
manifest1=$(make_release "$work/release1" "$work/www/release1" 1)
manifest2=$(make_release "$work/release2" "$work/www/release2" 100000)

echo "== Serving them and a configuration service from nginx on 127.0.0.1"
# Release 2's bundles come at a limited rate, so that the update lasts long enough for
# the launcher to show its progress screen (it does after five seconds).
mkdir -p "$work/nginx/tmp"
for attempt in 1 2 3; do
  port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 256; }
http {
  log_format fetched '\$uri \$body_bytes_sent';
  access_log $work/nginx/access.log fetched;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    location /release2/bundles/ { limit_rate 32k; }
    location = /api/v1/config/public { default_type application/json; }
  }
}
CONF
  /usr/sbin/nginx -p "$work/nginx/" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  nginx_pid=$!
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$nginx_pid" 2>/dev/null && break
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
done
[[ -n "$nginx_pid" ]] || { cat "$work/nginx/error.log" >&2; echo "nginx did not start" >&2; exit 1; }
url="http://127.0.0.1:$port"
# The configuration service's answer: release 2 is current.
mkdir -p "$work/www/api/v1/config"
cat >"$work/www/api/v1/config/public" <<JSON
{"anvelo.self_update.http_cookie": "demo=1",
 "anvelo.self_update.manifest_url": "$url/release2/$manifest2",
 "anvelo.self_update.level": "2"}
JSON
# The bytes nginx has sent of release 2 so far.
fetched() { awk '$1 ~ /^\/release2\// { sum += $2 } END { print sum + 0 }' "$work/nginx/access.log"; }

rm -rf "$install" "$appdata" "$frames"
mkdir -p "$data/install" "$frames"
echo
echo "== Installing release 1 into $install"
# Its patch database and manifest go where the launcher's self-update keeps them:
# <data root>/<install folder name>/<install folder name>.db and .manifest.
"$program" patch "$url/release1/$manifest1" "$install" "$work/public.pem" \
  --database "$data/install/install.db" --manifest-file "$data/install/install.manifest"

# The launcher keeps its data and logs in the application-data folders; for the demo
# they lie in the demo's folder.
export VELL_SHELL_FOLDER_LOCAL_APPDATA="$appdata/local"
export VELL_SHELL_FOLDER_COMMON_APPDATA="$appdata/common"
export CORVANE_REPORT_FILE="$work/corvane-report.txt"
logs="$VELL_SHELL_FOLDER_LOCAL_APPDATA/Vell Games/install/Logs/Launcher"
if [[ $window -eq 1 && -n "${DISPLAY:-}" ]]; then
  unset VELL_UI_HEADLESS VELL_UI_FRAMES
  shown="in a window"
else
  [[ $window -eq 1 ]] && echo "(DISPLAY is not set: the window stays headless)"
  export VELL_UI_HEADLESS=1 VELL_UI_FRAMES="$frames"
  shown="headless; its frames go to $frames"
fi
launcher_options=(--data-root="$data" --client-config-url="$url" --locale=en_US)

# Waits until the component has entered Run `count` times in all and every launcher that
# wrote a log has ended (a restarted launcher is no child of this script).
wait_for_launchers() {  # <count>
  local entered running name pid
  for _ in $(seq 1200); do
    entered=$(grep -c '^entered ' "$CORVANE_REPORT_FILE" 2>/dev/null || true)
    running=0
    for log in "$logs"/*.log; do
      name=$(basename "$log")
      pid=${name#*_}
      pid=${pid%%_*}
      [[ -d /proc/$pid ]] && running=1
    done
    [[ ${entered:-0} -ge $1 && $running -eq 0 ]] && return 0
    sleep 0.1
  done
  echo "The launcher did not hand over in time; its logs are in $logs" >&2
  exit 1
}
# What the newest launcher log records of the component's Run.
component_result() { grep -h -o 'Result: -\?[0-9]*' "$(ls -t "$logs"/*.log | head -1)" | tail -1; }

echo
echo "== Starting the installed launcher ($shown)"
echo "   The configuration service names release 2: the launcher updates itself through the"
echo "   patcher, restarts, checks the signature of Corvane.so and hands over to its Run"
before=$(fetched)
started=$(date +%s.%N)
code=0
"$install/VellClientServices" "${launcher_options[@]}" -- --demo-argument 2>"$work/launcher.log" || code=$?
[[ $code -eq 0 ]] || { cat "$work/launcher.log" >&2; exit 1; }
wait_for_launchers 1
ended=$(date +%s.%N)
echo "The updating launcher exited with code $code; the restarted one handed over ($(component_result))"
if grep -q 'Progress screen initialized.' "$logs"/*.log; then echo "The progress screen was shown during the update"; fi
/usr/bin/python3 - "$before" "$(fetched)" "$started" "$ended" <<'PYTHON'
import sys
before, after, started, ended = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
print(f"Self-update: fetched {(after - before) / 1048576:.2f} MiB of release 2; "
      f"{ended - started:.1f} s from the start to the hand-over")
PYTHON
[[ -n "${VELL_UI_FRAMES:-}" ]] && echo "$(ls "$frames" | wc -l) frames of the window are in $frames"

echo
echo "== Starting it again: it finds itself current and hands over without fetching a bundle"
before=$(fetched)
code=0
"$install/VellClientServices" "${launcher_options[@]}" 2>"$work/launcher.log" || code=$?
[[ $code -eq 0 ]] || { cat "$work/launcher.log" >&2; exit 1; }
wait_for_launchers 2
echo "The launcher exited with code $code ($(component_result)); bytes fetched: $(($(fetched) - before))"

echo
echo "== A component altered after signing is refused before anything of it is loaded"
# A copy of the install with its metadata, as current as the original; one byte of the
# component is changed in place and its time kept, so that the install still verifies
# and only the signature can tell.
cp -a "$install" "$work/altered"
mkdir -p "$data/altered"
for suffix in db manifest ok level; do
  cp -a "$data/install/install.$suffix" "$data/altered/altered.$suffix"
done
printf 'x' | dd of="$work/altered/Corvane.so" bs=1 seek=4096 conv=notrunc status=none
touch -r "$install/Corvane.so" "$work/altered/Corvane.so"
code=0
"$work/altered/VellClientServices" "${launcher_options[@]}" 2>"$work/altered.log" || code=$?
grep -o 'Description: .*' "$work/altered.log" || true
echo "The launcher exited with code $code, without a line from the component"
rm -rf "$data/altered"
[[ $code -eq 253 ]] || { cat "$work/altered.log" >&2; exit 1; }
echo
echo "The install is in $install (its patch database in $data/install, the launcher's logs in $logs)."

# The uninstaller. The demo ends by uninstalling a product through the uninstaller flow:
# release 1, installed by the patch command into a games folder and recorded as the
# installer and the client record a product (its product settings file, a desktop
# shortcut, its uninstall key and its member of the installs registry), is uninstalled by
# the installed launcher started with --uninstall-product and --uninstall-patchline. Its
# window is headless here and waits for a user on its finished or error screen, so the
# demo ends each run once that screen is up. A second uninstall finds nothing to remove.
demo_uninstall() {
  local games="$demo/games"
  local product="$games/Vell Games/Demo Game"
  local places="$demo/appdata"
  local data="$VELL_SHELL_FOLDER_COMMON_APPDATA/Vell Games/Metadata"
  local registry="$VELL_SHELL_FOLDER_COMMON_APPDATA/Vell Games/VellClientInstalls.json"
  export VELL_SHELL_FOLDER_USER_DESKTOP="$places/desktop" VELL_SHELL_FOLDER_COMMON_DESKTOP="$places/desktop"
  export VELL_SHELL_FOLDER_USER_PROGRAMS="$places/menu" VELL_SHELL_FOLDER_COMMON_PROGRAMS="$places/menu"
  export VELL_REGISTRY_USER_FILE="$places/registry/user" VELL_REGISTRY_MACHINE_FILE="$places/registry/machine"
  rm -rf "$games" "$places/desktop" "$places/menu" "$places/registry" "$data/demo.live" "$registry"

  echo
  echo "== Installing the demo product (release 1) into $product"
  "$program" patch "$url/release1/$manifest1" "$product" "$work/public.pem" \
    --database "$work/product.patchdb" --manifest-file "$work/product.manifest"
  /usr/bin/python3 - "$games" "$product" "$data" "$registry" "$install/VellClientServices" <<'PY'
import json, os, sys
games, product, data, registry, client = sys.argv[1:]
def escape(text):  # the key store's escaping of '%', '=' and control bytes
    return "".join(f"%{ord(c):02X}" if ord(c) < 0x20 or c in "%=\x7f" else c for c in text)
def quoted(text):
    return "'" + text.replace("'", "''") + "'"
os.makedirs(f"{data}/demo.live", exist_ok=True)
with open(f"{data}/demo.live/demo.live.product_settings.yaml", "w", newline="") as f:
    f.write(f"product_install_root: {quoted(games)}\r\nproduct_install_full_path: {quoted(product)}\r\n"
            "shortcut_name: 'Demo Game.lnk'\r\n")
desktop = os.environ["VELL_SHELL_FOLDER_USER_DESKTOP"]
os.makedirs(desktop, exist_ok=True)
with open(f"{desktop}/Demo Game.desktop", "w") as f:
    f.write(f"[Desktop Entry]\nType=Application\nName=Demo Game\n"
            f"Exec=\"{client}\" --launch-product=demo --launch-patchline=live\n")
store = os.environ["VELL_REGISTRY_USER_FILE"]
os.makedirs(os.path.dirname(store), exist_ok=True)
with open(store, "w") as f:
    key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vell Game demo.live"
    f.write(f"key {escape(key)}\nvalue InstallLocation={escape(product)}\n"
            f"value UninstallString={escape(client + ' --uninstall-product=demo --uninstall-patchline=live')}\n")
with open(registry, "w", newline="") as f:
    f.write(json.dumps({"associated_client": {product + "/": client}}, indent=4).replace("\n", "\r\n"))
PY
  local files
  files=$(find "$product" -type f | wc -l)
  echo "Recorded it: $files files, its settings file, a desktop shortcut, an uninstall key and an installs registry member"

  # Runs the uninstaller until its log holds $1, then ends it; the run's log file.
  run_uninstaller() {
    VELL_UI_HEADLESS=1 "$install/VellClientServices" --locale=en_US \
      --uninstall-product=demo --uninstall-patchline=live >>"$work/uninstall.log" 2>&1 &
    local pid=$! log=""
    for _ in $(seq 600); do
      log=$(ls "$logs"/*_"${pid}"_Launcher.log 2>/dev/null | head -n 1 || true)
      [[ -n "$log" ]] && grep -qF "$1" "$log" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    if [[ -z "$log" ]] || ! grep -qF "$1" "$log"; then
      cat "$work/uninstall.log" >&2
      echo "The uninstaller did not get to: $1" >&2
      return 1
    fi
    echo "$log"
  }

  echo
  echo "== Uninstalling it through the uninstaller flow (launcher started with --uninstall-product=demo"
  echo "   --uninstall-patchline=live; its headless window is ended once the finished screen is up)"
  local log
  log=$(run_uninstaller "Finished screen initialized.")
  grep -oE "(Removing (shortcut|associated client|product and metadata|entries in directory)|Product uninstall was successful|Uninstall of product).*" "$log" |
    sed 's/^/  log: /'
  gone() {  # <what> <path>
    if [[ -e "$2" || -L "$2" ]]; then echo "  still there: $1"; else echo "  removed: $1"; fi
  }
  echo "What was removed:"
  gone "the product folder ($files files) $product" "$product"
  gone "its emptied parent folder $games/Vell Games" "$games/Vell Games"
  gone "its metadata folder and settings file $data/demo.live" "$data/demo.live"
  gone "its shortcut $VELL_SHELL_FOLDER_USER_DESKTOP/Demo Game.desktop" "$VELL_SHELL_FOLDER_USER_DESKTOP/Demo Game.desktop"
  if grep -q "Vell Game demo.live" "$VELL_REGISTRY_USER_FILE"; then
    echo "  still there: its uninstall key"
  else
    echo "  removed: its uninstall key \"Vell Game demo.live\""
  fi
  if grep -qF "$product/" "$registry"; then
    echo "  still there: its installs registry member"
  else
    echo "  removed: its member of $registry"
  fi
  [[ -d "$games" ]] && echo "Kept: the install root $games"

  echo
  echo "== Uninstalling it a second time"
  log=$(run_uninstaller "could not find product install root or product install path")
  echo "The uninstaller cannot find the product (its error screen: COULD NOT FIND PRODUCT):"
  grep -oE "Error uninstalling: could not find product.*" "$log" | head -n 1 | sed 's/^/  log: /'
}
demo_uninstall

#!/usr/bin/env bash
# Builds the program (optimised) and runs it.
#   scripts/run.sh [--window]
#       the demo, the product from end to end: makes two small releases of the launcher,
#       its signed demo client component and some data (the second changes part of the
#       first), signed with the release key the build embeds, and serves them and a
#       configuration service from nginx on 127.0.0.1. The executable, alone in a folder,
#       runs as the installer and installs release 1 into a scratch install root; the
#       installed client starts and its component records the demo product. Release 2 is
#       published: the installed launcher updates itself with its progress screen,
#       restarts and hands over. Last the uninstaller removes the product. The window is
#       headless and its frames are written as PNG files; with --window and a display
#       (DISPLAY) it is a real window.
#   scripts/run.sh <manifest URL> <install folder> <public key file> [options]
#       patches an install from a real release (scripts/run.sh --help lists the options).
#   scripts/run.sh patch|info|help [arguments...]
#       runs that command of the program.
set -Eeuo pipefail
# A command that fails where the script does not expect it ends the script; this names
# it (a failure inside a command substitution is named by the command that used it).
trap 'status=$?; [[ $BASH_SUBSHELL -ne 0 ]] || echo "scripts/run.sh: line $LINENO: $BASH_COMMAND: exit code $status" >&2' ERR
root=$(cd "$(dirname "$0")/.." && pwd)
# What the build and the demo make is written by this user alone: a launcher run as root
# refuses to run from a folder that other accounts may write.
umask 022
"$root/scripts/deps.sh" run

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

# The demo. Everything but the install root, the application data and the frames lives
# in a temporary folder that goes at the end, with the nginx that serves it, also when a
# step fails.
demo="$build/demo"
drive="$demo/drive"        # the scratch install root's drive: the installer's default root
appdata="$demo/appdata"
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

summary=()  # one line per step: what it did, its time and its exit code
now() { date +%s.%N; }
seconds() { /usr/bin/python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.1f}')" "$1" "$2"; }
mib() { /usr/bin/python3 -c "import sys; print(f'{int(sys.argv[1]) / 1048576:.2f}')" "$1"; }

echo "== Making two releases, signed with the build's release key"
started=$(now)
# The launcher accepts manifests signed with the key that the build made and whose
# public part it embeds (cmake/VellReleaseSigning.cmake); the code-signing CA and signer
# that sign the component are the build's too (cmake/VellCodeSigning.cmake).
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
# The bytes each release is, and the bytes release 2 changes (its files that differ
# from release 1's, and the ones it adds).
read -r size1 changed2 < <(/usr/bin/python3 - "$work/release1" "$work/release2" <<'PYTHON'
import filecmp, os, sys
def files(root):
    return {os.path.relpath(os.path.join(d, f), root): os.path.join(d, f)
            for d, _, names in os.walk(root) for f in names}
one, two = files(sys.argv[1]), files(sys.argv[2])
size1 = sum(os.path.getsize(p) for p in one.values())
changed = sum(os.path.getsize(p) for k, p in two.items() if k not in one or not filecmp.cmp(p, one[k], shallow=False))
print(size1, changed)
PYTHON
)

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
summary+=("releases: 2 made by the release tool (exit codes 0) and served by nginx on port $port, $(seconds "$started" "$(now)") s")
# The configuration service's answer names the current release: release 1 for now.
publish() {  # <manifest path below the web root>
  mkdir -p "$work/www/api/v1/config"
  cat >"$work/www/api/v1/config/public" <<JSON
{"anvelo.self_update.http_cookie": "demo=1",
 "anvelo.self_update.manifest_url": "$url/$1",
 "anvelo.self_update.level": "1"}
JSON
}
publish "release1/$manifest1"
# The bytes nginx has sent of a release so far.
fetched() { awk -v release="/$1/" 'index($1, release) == 1 { sum += $2 } END { print sum + 0 }' "$work/nginx/access.log"; }

rm -rf "$drive" "$appdata" "$frames"
# The install root is this user's own from the start (0755): the installer keeps the rights
# of a folder that stands, where one it made itself it would give to the shared group, and
# a launcher run as root runs only from folders no other account may write.
mkdir -p "$drive/Vell Games" "$frames"
chmod 755 "$drive/Vell Games"
# The program keeps its data, logs, shortcuts and keys in the folders these name; for the
# demo they all lie in the demo's folder.
export VELL_SHELL_FOLDER_LOCAL_APPDATA="$appdata/local" VELL_SHELL_FOLDER_COMMON_APPDATA="$appdata/common"
export VELL_SHELL_FOLDER_USER_DESKTOP="$appdata/desktop" VELL_SHELL_FOLDER_COMMON_DESKTOP="$appdata/desktop"
export VELL_SHELL_FOLDER_USER_PROGRAMS="$appdata/menu" VELL_SHELL_FOLDER_COMMON_PROGRAMS="$appdata/menu"
export VELL_REGISTRY_USER_FILE="$appdata/registry/user" VELL_REGISTRY_MACHINE_FILE="$appdata/registry/machine"
export SystemDrive="$drive" CORVANE_REPORT_FILE="$work/corvane-report.txt"
mkdir -p "$appdata/registry"
logs_root="$VELL_SHELL_FOLDER_LOCAL_APPDATA/Vell Games"
if [[ $window -eq 1 && -n "${DISPLAY:-}" ]]; then
  unset VELL_UI_HEADLESS VELL_UI_FRAMES
  shown="in a window"
else
  [[ $window -eq 1 ]] && echo "(DISPLAY is not set: the window stays headless)"
  export VELL_UI_HEADLESS=1 VELL_UI_FRAMES="$frames"
  shown="headless; its frames go to $frames"
fi
# No elevation prompt: the demo's folders are this user's own.
options=(--client-config-url="$url" --locale=en_US --disable-elevation)

# Waits until the component has entered Run `count` times in all and every launcher that
# wrote a log has ended (an installed or restarted launcher is no child of this script);
# entered_at is when the script first saw the component's count reached.
wait_for_launchers() {  # <count>
  local entered running name pid
  entered_at=""
  for _ in $(seq 1200); do
    entered=$(grep -c '^entered ' "$CORVANE_REPORT_FILE" 2>/dev/null || true)
    [[ -z "$entered_at" && ${entered:-0} -ge $1 ]] && entered_at=$(now)
    running=0
    for log in "$logs_root"/*/Logs/Launcher/*.log; do
      [[ -e "$log" ]] || continue
      name=$(basename "$log")
      pid=${name#*_}
      pid=${pid%%_*}
      # An ended launcher whose parent ended before it stays a zombie until the system
      # reaps it; it counts as ended.
      grep -qsE '^State:[[:space:]]+[^Z[:space:]]' "/proc/$pid/status" && running=1
    done
    [[ ${entered:-0} -ge $1 && $running -eq 0 ]] && return 0
    sleep 0.1
  done
  echo "The launcher did not hand over in time; its logs are in $logs_root/*/Logs/Launcher" >&2
  exit 1
}
# The result of the component's `n`-th run, as the launcher that ran it logged it: the
# component reports each entry into Run with its process's id, the launcher's log file is
# named after that id ("<time>_<id>_Launcher.log"), and it ends with "Result: <value>".
# Sets `result`; a run that left no result, or another than 0, fails the step named.
component_result() {  # <n> <step>
  local pid log=""
  pid=$(awk -v n="$1" '$1 == "entered" && ++seen == n { print $3 }' "$CORVANE_REPORT_FILE" 2>/dev/null || true)
  if [[ -z "$pid" ]]; then
    echo "$2: the component's report ($CORVANE_REPORT_FILE) has no entry $1 into Run" >&2
    exit 1
  fi
  for candidate in "$logs_root"/*/Logs/Launcher/*_"$pid"_Launcher.log; do
    [[ -e "$candidate" ]] && log=$candidate
  done
  if [[ -z "$log" ]]; then
    echo "$2: no log of the launcher $pid that ran the component is in $logs_root/*/Logs/Launcher" >&2
    exit 1
  fi
  result=$(grep -o 'Result: -\?[0-9]*' "$log" | tail -1 || true)
  if [[ "$result" != "Result: 0" ]]; then
    echo "$2: the launcher $pid logged ${result:-no result} for its component (its log: $log)" >&2
    exit 1
  fi
}

echo
echo "== Running the executable alone as the installer ($shown)"
echo "   It installs release 1 into $drive/Vell Games with --skip-to-install (its progress"
echo "   screen, no intro), records the product \"demo\" and starts the installed client"
mkdir -p "$work/installer"
cp "$work/release1/VellClientServices" "$work/installer/"
client="$drive/Vell Games/Vell Client"
started=$(now)
code=0
"$work/installer/VellClientServices" "${options[@]}" --skip-to-install >"$work/installer.out" 2>"$work/installer.log" || code=$?
ended=$(now)
if [[ $code -ne 0 ]]; then
  cat "$work/installer.log" >&2
  echo "The installer failed with exit code $code (its standard error is above)" >&2
  exit 1
fi
summary+=("installer: fetched $(mib "$(fetched release1)") MiB for a release of $(mib "$size1") MiB, $(seconds "$started" "$ended") s, exit code $code")
echo "The installer exited with code $code; the client is in $client"

echo
echo "== The installed client starts, finds itself current and hands over; its component records the product"
started=$(now)
wait_for_launchers 1
ended=$(now)
grep -o '^Corvane: installed and recorded.*' "$work/installer.out" || true
component_result 1 "The installed client"
summary+=("installed client: handed over to its component $(seconds "$started" "$entered_at") s after the installer ended, ended after $(seconds "$started" "$ended") s ($result)")
echo "The installed client handed over ($result); the product's records:"
for record in "$drive/Vell Games/Demo Game" "$appdata/common/Vell Games/Metadata/demo.live" \
  "$VELL_SHELL_FOLDER_USER_DESKTOP/Demo Game.desktop" "$appdata/common/Vell Games/VellClientInstalls.json"; do
  [[ -e "$record" ]] && echo "  $record"
done
grep -q "Vell Game demo.live" "$VELL_REGISTRY_USER_FILE" && echo "  the uninstall key \"Vell Game demo.live\""

echo
echo "== Publishing release 2: the installed launcher updates itself, restarts and hands over"
publish "release2/$manifest2"
started=$(now)
code=0
"$client/VellClientServices" "${options[@]}" -- --demo-argument 2>"$work/launcher.log" || code=$?
if [[ $code -ne 0 ]]; then
  cat "$work/launcher.log" >&2
  echo "The updating launcher failed with exit code $code (its standard error is above)" >&2
  exit 1
fi
wait_for_launchers 2
ended=$(now)
if grep -q 'Progress screen initialized.' "$logs_root"/*/Logs/Launcher/*.log; then
  echo "The progress screen was shown during the update"
fi
component_result 2 "The restarted launcher"
summary+=("self-update: fetched $(mib "$(fetched release2)") MiB for $(mib "$changed2") MiB of changed files, $(seconds "$started" "$ended") s to the hand-over, exit code $code ($result)")
echo "The updating launcher exited with code $code; the restarted one handed over ($result)"

# The uninstaller removes what the component recorded. Its window waits for a user on
# its finished screen; the demo plays that user through the launcher's test interface
# (a port of its own, and a token on the uninstaller's standard input that admits the one
# connection the demo makes): it waits for the finished screen and clicks its button.
echo
echo "== Uninstalling the product (the installed launcher with --uninstall-product=demo --uninstall-patchline=live)"
test_port=$(/usr/bin/python3 -c "import socket; s = socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])")
test_token=$(openssl rand -hex 16)
started=$(now)
VELL_UI_HEADLESS=1 "$client/VellClientServices" --locale=en_US --launcher-test-port="$test_port" \
  --uninstall-product=demo --uninstall-patchline=live >>"$work/uninstall.log" 2>&1 <<<"token=$test_token"$'\n' &
uninstaller=$!
clicked=0
/usr/bin/python3 - "$test_port" "$test_token" "$uninstaller" <<'PYTHON' || clicked=$?
import base64, http.client, json, os, sys, time
port, token, pid = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
headers = {"Authorization": "Basic " + base64.b64encode(f"vell:{token}".encode()).decode()}
deadline = time.monotonic() + 60
connection = None
while time.monotonic() < deadline:
    try:
        os.kill(pid, 0)  # the uninstaller still runs
    except ProcessLookupError:
        sys.exit(1)
    try:
        if connection is None:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        connection.request("GET", "/screen_manager/current_screen", headers=headers)
        reply = connection.getresponse()
        body = reply.read()
        if reply.status == 200 and json.loads(body) == "FinishedScreen":
            # The finished screen's button (its rectangle is 76, 384 to 316, 448).
            connection.request("PUT", "/screen_manager/simulate_click?x=196&y=416", headers=headers)
            reply = connection.getresponse()
            sys.exit(0 if json.loads(reply.read()) is True else 2)
    except (ConnectionError, OSError):
        connection = None
    time.sleep(0.1)
sys.exit(1)
PYTHON
for _ in $(seq 300); do kill -0 "$uninstaller" 2>/dev/null || break; sleep 0.1; done
kill "$uninstaller" 2>/dev/null || true
code=0
wait "$uninstaller" || code=$?
ended=$(now)
if [[ $clicked -ne 0 || $code -ne 0 ]]; then
  cat "$work/uninstall.log" >&2
  echo "The uninstaller did not end on its finished screen (exit code $code)" >&2
  exit 1
fi
summary+=("uninstaller: finished screen, its button clicked, $(seconds "$started" "$ended") s, exit code $code")
echo "The uninstaller showed its finished screen; its button ended it with exit code $code"
gone() {  # <what> <path>
  if [[ -e "$1" || -L "$1" ]]; then echo "  still there: $1"; else echo "  removed: $1"; fi
}
echo "What was removed:"
gone "$drive/Vell Games/Demo Game"
gone "$appdata/common/Vell Games/Metadata/demo.live"
gone "$VELL_SHELL_FOLDER_USER_DESKTOP/Demo Game.desktop"
if grep -q "Vell Game demo.live" "$VELL_REGISTRY_USER_FILE"; then
  echo "  still there: the uninstall key"
else
  echo "  removed: the uninstall key \"Vell Game demo.live\""
fi
[[ -d "$client" ]] && echo "Kept: the client in $client"
# Every window of the demo, the uninstaller's too, wrote its frames there.
if [[ -n "${VELL_UI_FRAMES:-}" ]]; then
  echo "$(find "$frames" -maxdepth 1 -type f -name 'frame-*.png' | wc -l) frames of the windows are in $frames"
fi

echo
echo "== Summary"
for line in "${summary[@]}"; do echo "  $line"; done
echo "The launchers' logs are in $logs_root/*/Logs/Launcher."

#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages of the named sets, skipping what is already
# there. Usage: scripts/deps.sh [run|test|bench|fuzz]... (no set: test)
#   run    what the program's build and the demo need (scripts/run.sh)
#   test   run's, and what the test build and the tests need (scripts/test.sh): the test
#          libraries, clang (the test build checks the thread-safety annotations with it),
#          ccache, the servers the tests talk to, and the node programs below
#   bench  test's, and the peers the benchmarks compare against (scripts/bench.sh)
#   fuzz   run's, and the clang tool chain of the fuzz targets (scripts/fuzz.sh)
# The node programs that tests and benchmarks talk to: the npm packages of
# tests/npm/package.json, exactly as its lock file names them, go into $VELL_NPM_PEERS
# (outside the source tree; node and npm come from Debian when they are missing).
#
# Packages are installed without their services: one that ships a service (nginx-light
# brings nginx's) would enable it and, under systemd, start it, while the program, the
# demo and the tests start the servers they need themselves. While apt-get runs, a
# policy-rc.d that refuses every start stands at /usr/sbin/policy-rc.d (one the machine
# had is put back afterwards), and the services of the packages it installed are
# disabled again once it is done.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
npm_peers="${VELL_NPM_PEERS:-$HOME/.cache/vell-npm-peers}"

run=(
  cmake ninja-build g++ pkg-config
  libssl-dev libcurl4-openssl-dev libnghttp2-dev libuv1-dev libsqlite3-dev
  libyaml-dev zlib1g-dev libzstd-dev liblz4-dev libxxhash-dev
  rapidjson-dev libflatbuffers-dev flatbuffers-compiler libc-ares-dev
  libfreetype-dev libpng-dev libx11-dev unicode-data python3 fonts-dejavu-core fonts-dejavu-extra
  openssl ca-certificates xdg-utils nginx-light curl
)
test=(
  clang ccache libgtest-dev libgmock-dev libxtst-dev xvfb dnsmasq-base osslsigncode sqlite3 zstd btrfs-progs xfsprogs
  python3-websockets python3-wsproto python3-h11
)
# Libraries and tools used only by the benchmarks, as the peers they are measured against.
bench=(
  libbenchmark-dev libfmt-dev libspdlog-dev nlohmann-json3-dev libmsgpack-cxx-dev libyaml-cpp-dev casync wrk strace
)
fuzz=(clang libclang-rt-14-dev)

[[ $# -gt 0 ]] || set -- test
wanted=("${run[@]}")
npm=0
for set in "$@"; do
  case "$set" in
    run) ;;
    test) wanted+=("${test[@]}"); npm=1 ;;
    bench) wanted+=("${test[@]}" "${bench[@]}"); npm=1 ;;
    fuzz) wanted+=("${fuzz[@]}") ;;
    *) echo "deps.sh: unknown package set '$set' (run, test, bench or fuzz)" >&2; exit 2 ;;
  esac
done

install_npm_peers() {
  [[ $npm -eq 1 ]] || return 0
  local lock="$root/tests/npm/package-lock.json"
  cmp -s "$lock" "$npm_peers/.installed-lock" && return 0
  mkdir -p "$npm_peers"
  cp "$root/tests/npm/package.json" "$lock" "$npm_peers/"
  (cd "$npm_peers" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$lock" "$npm_peers/.installed-lock"
}

declare -A present=()
while read -r pkg status; do
  [[ "$status" == "install ok installed" ]] && present[$pkg]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for pkg in "${wanted[@]}"; do
  [[ -n "${present[$pkg]:-}" ]] || missing+=("$pkg")
done
if [[ $npm -eq 1 ]]; then
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi
if [[ ${#missing[@]} -eq 0 ]]; then
  install_npm_peers
  exit 0
fi
# A set names a package twice where sets share it.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "deps.sh: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi

installed_packages() {
  LC_ALL=C dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 2>/dev/null | awk '$1 == "ii" { print $2 }' | LC_ALL=C sort
}

# No service starts while apt-get runs (invoke-rc.d and deb-systemd-invoke ask this).
# A run that was stopped may have left its own policy, or the machine's saved beside it.
policy="${DPKG_ROOT:-}/usr/sbin/policy-rc.d"
saved="$policy.deps-sh-saved"
refusal=$'#!/bin/sh\n# scripts/deps.sh is installing packages: no service starts.\nexit 101\n'
restore_policy() {
  "${sudo[@]}" rm -f "$policy"
  if [[ -e "$saved" || -L "$saved" ]]; then "${sudo[@]}" mv "$saved" "$policy"; fi
}
if [[ ! -e "$saved" && ! -L "$saved" ]] && [[ -e "$policy" || -L "$policy" ]] &&
  ! cmp -s "$policy" <(printf '%s' "$refusal"); then
  "${sudo[@]}" mv "$policy" "$saved"
fi
trap restore_policy EXIT
printf '%s' "$refusal" | "${sudo[@]}" tee "$policy" >/dev/null
"${sudo[@]}" chmod 755 "$policy"

echo "deps.sh: installing ${missing[*]}"
before=$(installed_packages)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

# The services of the packages just installed (dependencies too) are disabled again:
# their systemd units and their init scripts.
for pkg in $(LC_ALL=C comm -13 <(echo "$before") <(installed_packages)); do
  while read -r path; do
    case "$path" in
      /lib/systemd/system/*@.* | /usr/lib/systemd/system/*@.*) ;;  # templates are never enabled themselves
      /lib/systemd/system/*.service | /lib/systemd/system/*.socket | /lib/systemd/system/*.timer | \
        /usr/lib/systemd/system/*.service | /usr/lib/systemd/system/*.socket | /usr/lib/systemd/system/*.timer)
        if deb-systemd-helper --quiet was-enabled "${path##*/}"; then
          echo "deps.sh: disabling the service ${path##*/} of $pkg"
          "${sudo[@]}" deb-systemd-helper disable "${path##*/}"
        fi
        ;;
      /etc/init.d/*)
        "${sudo[@]}" update-rc.d "${path##*/}" disable >/dev/null 2>&1 || true
        ;;
    esac
  done < <(dpkg-query -L "$pkg" 2>/dev/null || true)
done
restore_policy
trap - EXIT
install_npm_peers

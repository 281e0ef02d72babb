#!/usr/bin/env bash
# Installs, with apt-get, every Debian package the build and the tests need, skipping
# what is already there (clang among them: the test build checks the thread-safety
# annotations with it). `scripts/deps.sh bench` also installs the peers the benchmarks
# compare against; `scripts/deps.sh fuzz` the rest of the clang tool chain for the fuzz
# targets.
# Then the node programs tests and benchmarks talk to: the npm packages of
# tests/npm/package.json, exactly as its lock file names them, go into $VELL_NPM_PEERS
# (outside the source tree; node and npm come from Debian when they are missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
npm_peers="${VELL_NPM_PEERS:-$HOME/.cache/vell-npm-peers}"

core=(
  cmake ninja-build g++ clang ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libcurl4-openssl-dev libnghttp2-dev libuv1-dev libsqlite3-dev
  libyaml-dev zlib1g-dev libzstd-dev liblz4-dev libxxhash-dev
  rapidjson-dev libflatbuffers-dev flatbuffers-compiler libc-ares-dev
  libfreetype-dev libpng-dev libx11-dev libxtst-dev xvfb unicode-data python3 fonts-dejavu-core
  fonts-dejavu-extra
  nginx-light dnsmasq-base openssl osslsigncode ca-certificates xdg-utils sqlite3 zstd curl
  python3-websockets python3-wsproto python3-h11
)
# Libraries and tools used only by the benchmarks, as the peers they are measured against.
bench=(
  libfmt-dev libspdlog-dev nlohmann-json3-dev libmsgpack-cxx-dev libyaml-cpp-dev casync wrk strace
)
fuzz=(libclang-rt-14-dev)

wanted=("${core[@]}")
for extra in "$@"; do
  case "$extra" in
    bench) wanted+=("${bench[@]}") ;;
    fuzz) wanted+=("${fuzz[@]}") ;;
    *) echo "deps.sh: unknown package set '$extra'" >&2; exit 2 ;;
  esac
done

install_npm_peers() {
  local lock="$root/tests/npm/package-lock.json"
  cmp -s "$lock" "$npm_peers/.installed-lock" && return 0
  mkdir -p "$npm_peers"
  cp "$root/tests/npm/package.json" "$lock" "$npm_peers/"
  (cd "$npm_peers" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$lock" "$npm_peers/.installed-lock"
}

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if [[ ${#missing[@]} -eq 0 ]]; then
  install_npm_peers
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "deps.sh: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
echo "deps.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_npm_peers

#!/usr/bin/env bash
# Installs every build and test dependency on a fresh Debian 12 machine.
# Idempotent: installs only what is missing.
#   scripts/setup.sh             packages, then the npm peers
#   scripts/setup.sh --packages  the Debian packages only (what the builds need)
#   scripts/setup.sh --npm       the npm peers only (what the tests need)
set -euo pipefail
what=${1:-all}
case $what in all|--packages|--npm) ;; *) echo "usage: $0 [--packages|--npm]" >&2; exit 2 ;; esac

PKGS=(
  build-essential g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev lld
  libtbb-dev libfmt-dev libmimalloc-dev libfast-float-dev
  libzstd-dev zlib1g-dev libssl-dev libargon2-dev
  libsnappy-dev liblz4-dev libbrotli-dev libicu-dev
  nodejs
  # PostgreSQL connector: client library and the test server
  postgresql-15 libpq-dev
  # MySQL / MariaDB connector: client library and the test server
  mariadb-server libmariadb-dev
  # SQL Server: FreeTDS's tsql cross-checks the TDS test peer
  freetds-bin
  # MongoDB connector
  libmongoc-dev libbson-dev
  # Object stores
  libcurl4-openssl-dev
  # Arrow IPC messages
  libflatbuffers-dev flatbuffers-compiler
)

if [ "$what" != --npm ]; then
missing=()
for p in "${PKGS[@]}"; do
  [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" == *"install ok installed"* ]] || missing+=("$p")
done

# npm ships inside some nodejs builds; Debian's own nodejs needs the npm package.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "[setup] installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "[setup] all packages present"
fi
fi
[ "$what" = --packages ] && exit 0

# npm peers used by the tests (independent implementations of file formats),
# pinned by their lockfiles.
top="$(dirname "$0")/.."
for dir in tests/peers sorvan_napi bench $(cd "$top" && ls -d tests/peers/*/ tests/servers/*/ 2>/dev/null); do
  dir="${dir%/}"
  if [ -f "$top/$dir/package-lock.json" ]; then
    if [ ! -d "$top/$dir/node_modules" ] || [ "$top/$dir/package-lock.json" -nt "$top/$dir/node_modules/.package-lock.json" ]; then
      echo "[setup] npm ci in $dir"
      (cd "$top/$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  fi
done

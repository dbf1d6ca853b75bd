#!/usr/bin/env bash
# The C install as a user gets it: `cmake --install` into an empty prefix,
# then a plain C program built there twice — with pkg-config's flags and as a
# small CMake project using find_package(Sorvan) — and run with no
# LD_LIBRARY_PATH, each finding the installed library (never the build tree's).
#
#   tests/install/c_install.sh <build dir> <cmake> <C compiler> <version>
set -euo pipefail

BUILD=$(realpath "$1")
CMAKE=$2
CC=$3
VERSION=$4
MAJOR=${VERSION%%.*}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/sorvan-c-install.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH
P=$WORK/prefix

fail() { echo "FAILED: $*"; exit 1; }

"$CMAKE" --install "$BUILD" --prefix "$P" >"$WORK/install.log" || { cat "$WORK/install.log"; fail "cmake --install"; }

# ---------------------------------------------------------------- layout
# Exactly these files and links, nothing else.
expected=$(
  {
    echo include/sorvan.h
    for h in "$HERE"/../../sorvan_cpu/include/sorvan/*.h; do echo "include/sorvan/$(basename "$h")"; done
    echo lib/libsorvan.so
    echo "lib/libsorvan.so.$MAJOR"
    echo "lib/libsorvan.so.$VERSION"
    echo lib/pkgconfig/sorvan.pc
    echo lib/cmake/Sorvan/SorvanConfig.cmake
    echo lib/cmake/Sorvan/SorvanConfigVersion.cmake
    echo lib/cmake/Sorvan/SorvanTargets.cmake
    echo lib/cmake/Sorvan/SorvanTargets-release.cmake
  } | sort
)
actual=$(cd "$P" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
# The per-configuration targets file is named after the build type.
actual=$(sed 's|SorvanTargets-[a-z]*\.cmake|SorvanTargets-release.cmake|' <<<"$actual")
[ "$actual" = "$expected" ] || fail "installed files:"$'\n'"$(diff <(echo "$expected") <(echo "$actual"))"

[ "$(readlink "$P/lib/libsorvan.so")" = "libsorvan.so.$MAJOR" ] || fail "libsorvan.so -> $(readlink "$P/lib/libsorvan.so")"
[ "$(readlink "$P/lib/libsorvan.so.$MAJOR")" = "libsorvan.so.$VERSION" ] || fail "libsorvan.so.$MAJOR -> $(readlink "$P/lib/libsorvan.so.$MAJOR")"
[ -f "$P/lib/libsorvan.so.$VERSION" ] && [ ! -L "$P/lib/libsorvan.so.$VERSION" ] || fail "libsorvan.so.$VERSION is not a file"
dynamic=$(readelf -d "$P/lib/libsorvan.so.$VERSION")
grep -q "(SONAME).*\[libsorvan.so.$MAJOR\]" <<<"$dynamic" || fail "soname: $(grep SONAME <<<"$dynamic")"
! grep -q "$BUILD" <<<"$dynamic" || fail "the installed library refers to the build tree: $(grep "$BUILD" <<<"$dynamic")"

# ---------------------------------------------------------------- pkg-config
mkdir "$WORK/pc"
flags=$(PKG_CONFIG_PATH="$P/lib/pkgconfig" pkg-config --cflags --libs sorvan)
[ "$(PKG_CONFIG_PATH="$P/lib/pkgconfig" pkg-config --modversion sorvan)" = "$VERSION" ] || fail "pkg-config --modversion"
# shellcheck disable=SC2086
"$CC" -std=c99 -Wall -Wextra -Werror -o "$WORK/pc/consumer" "$HERE/consumer/consumer.c" $flags ||
  fail "cc consumer.c $flags"
(cd "$WORK/pc" && ./consumer "$WORK/pc/data.csv") || fail "the pkg-config program"
# (ldd's whole answer first: grep -q stops reading early, and under pipefail
# the writer's broken pipe would fail the check.)
loaded=$(ldd "$WORK/pc/consumer")
grep -q "libsorvan.so.$MAJOR => $P/lib/libsorvan.so.$MAJOR" <<<"$loaded" ||
  fail "the pkg-config program does not load the installed library: $(grep sorvan <<<"$loaded")"

# ---------------------------------------------------------------- find_package
cp "$HERE/consumer/CMakeLists.txt" "$HERE/consumer/consumer.c" "$WORK/"
mkdir "$WORK/cm-src"
mv "$WORK/CMakeLists.txt" "$WORK/consumer.c" "$WORK/cm-src/"
CC="$CC" "$CMAKE" -S "$WORK/cm-src" -B "$WORK/cm-build" -DCMAKE_PREFIX_PATH="$P" >"$WORK/cm.log" 2>&1 ||
  { cat "$WORK/cm.log"; fail "configuring the find_package(Sorvan) project"; }
"$CMAKE" --build "$WORK/cm-build" >>"$WORK/cm.log" 2>&1 || { cat "$WORK/cm.log"; fail "building the find_package(Sorvan) project"; }
(cd "$WORK/cm-build" && ./consumer "$WORK/cm-build/data.csv") || fail "the find_package(Sorvan) program"
# (ldd's whole answer first: grep -q stops reading early, and under pipefail
# the writer's broken pipe would fail the check.)
loaded=$(ldd "$WORK/cm-build/consumer")
grep -q "libsorvan.so.$MAJOR => $P/lib/libsorvan.so.$MAJOR" <<<"$loaded" ||
  fail "the CMake program does not load the installed library: $(grep sorvan <<<"$loaded")"

# A version the package does not offer is refused.
sed -i 's/find_package(Sorvan [0-9.]* REQUIRED)/find_package(Sorvan 99 REQUIRED)/' "$WORK/cm-src/CMakeLists.txt"
if "$CMAKE" -S "$WORK/cm-src" -B "$WORK/cm-build99" -DCMAKE_PREFIX_PATH="$P" >"$WORK/cm99.log" 2>&1; then
  fail "find_package(Sorvan 99) succeeded"
fi

echo "C install: ok"

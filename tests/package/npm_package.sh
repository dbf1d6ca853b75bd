#!/usr/bin/env bash
# The npm package as a user gets it: packs sorvan_napi/ with a built addon,
# installs the tarball into a fresh project with no network, and runs there a
# CommonJS script, an ES module script and TypeScript compiled with
# tsc --strict (module nodenext), each loading a CSV and checking SQL results,
# with no SORVAN_NAPI_PATH set.
#
#   tests/package/npm_package.sh <sorvan_napi.node>
set -euo pipefail

ADDON=$(realpath "$1")
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
TSC=$ROOT/tests/peers/typescript/node_modules/typescript/bin/tsc
[ -f "$ADDON" ] || { echo "no addon at $ADDON"; exit 1; }
[ -f "$TSC" ] || { echo "TypeScript is not installed in tests/peers/typescript: run scripts/setup.sh"; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/sorvan-npm-package.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
# npm's cache and settings of this run stay inside the scratch folder.
export npm_config_cache=$WORK/npm-cache npm_config_userconfig=$WORK/npmrc
export npm_config_audit=false npm_config_fund=false npm_config_update_notifier=false
unset SORVAN_NAPI_PATH

fail() { echo "FAILED: $*"; exit 1; }

# ---------------------------------------------------------------- pack
# A copy of the package folder is packed (its prepack hook copies the addon in
# and its postpack hook removes it again), so the source tree is never
# changed while other tests load the package from it.
mkdir "$WORK/pkg"
(cd "$ROOT/sorvan_napi" && cp package.json index.js index.mjs index.d.ts index.d.mts pack-addon.js "$WORK/pkg/")
(cd "$WORK/pkg" && SORVAN_NAPI_PATH="$ADDON" npm pack --offline --silent --pack-destination "$WORK" >/dev/null)
TARBALL=$(ls "$WORK"/sorvan-*.tgz)
[ ! -e "$WORK/pkg/prebuilds" ] || fail "postpack left prebuilds/ in the package folder"

PLATFORM=$(node -p 'process.platform + "-" + process.arch')
expected=$(printf '%s\n' package/index.d.mts package/index.d.ts package/index.js package/index.mjs \
  package/package.json "package/prebuilds/$PLATFORM/sorvan_napi.node")
actual=$(tar tzf "$TARBALL" | grep -v '/$' | sort)
[ "$actual" = "$expected" ] || fail "tarball contents:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"
cmp -s "$ADDON" <(tar xzf "$TARBALL" -O "package/prebuilds/$PLATFORM/sorvan_napi.node") ||
  fail "the packed addon is not the built one"
echo "packed $(basename "$TARBALL"): $(echo "$actual" | wc -l) files"

# ---------------------------------------------------------------- install
APP=$WORK/app
mkdir "$APP"
cp "$HERE"/app/check.* "$HERE/app/tsconfig.json" "$APP/"
printf '{ "name": "sorvan-package-check", "version": "1.0.0", "private": true }\n' >"$APP/package.json"
printf 'region,units,price\nnorth,3,2.5\nnorth,7,1.5\nsouth,5,4\nsouth,0,9\n' >"$APP/sales.csv"
(cd "$APP" && npm install --offline --silent "$TARBALL")
[ -f "$APP/node_modules/sorvan/prebuilds/$PLATFORM/sorvan_napi.node" ] || fail "the installed package has no addon"

# ---------------------------------------------------------------- use
cd "$APP"
node check.cjs
node check.mjs
# (check.mts also holds wrong uses marked @ts-expect-error: were the
# declarations not read, those marks would be unused, which is an error.)
node "$TSC" -p tsconfig.json || fail "tsc --strict (module nodenext)"
node out/check.mjs
node out/check.cjs

# SORVAN_NAPI_PATH stays an override of the packaged addon.
out=$(SORVAN_NAPI_PATH="$WORK/none.node" node -e "require('sorvan')" 2>&1) && fail "SORVAN_NAPI_PATH was ignored"
grep -q "none.node" <<<"$out" || fail "unexpected error for a missing SORVAN_NAPI_PATH: $out"

# Without an addon for this platform the package says so (it never looks
# outside its own folder).
rm -rf "$APP/node_modules/sorvan/prebuilds"
out=$(node -e "require('sorvan')" 2>&1) && fail "loaded without an addon"
grep -q "no native addon for $PLATFORM" <<<"$out" || fail "unexpected error without an addon: $out"

echo "npm package: ok"

#!/usr/bin/env bash
# Installs what is missing, builds Release and runs the demo on a real file.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build sorvan_demo
DATA=build/demo-data
mkdir -p "$DATA"
build/examples/sorvan_demo "$DATA"

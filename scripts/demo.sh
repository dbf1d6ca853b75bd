#!/usr/bin/env bash
# Installs what is missing, builds Release and runs the demo on a real file.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build sorvan_demo sorvan_napi
DATA=build/demo-data
mkdir -p "$DATA"
# A real file to work on: 200,000 orders with ids, customers, amounts, flags
# and timestamps (reproducible: awk's rand() with a fixed seed).
if [ ! -f "$DATA/orders.csv" ]; then
  awk 'BEGIN { srand(42); print "id,customer,amount,paid,created";
    for (i = 1; i <= 200000; i++)
      printf "%d,cust_%04d,%.2f,%s,2024-%02d-%02d %02d:%02d:%02d\n", i, int(rand()*5000), rand()*1000,
        (rand() < 0.7 ? "true" : "false"), 1 + int(rand()*12), 1 + int(rand()*28), int(rand()*24), int(rand()*60), int(rand()*60) }' \
    > "$DATA/orders.csv"
fi
echo "== C host: build/examples/sorvan_demo on $DATA/orders.csv"
build/examples/sorvan_demo "$DATA/orders.csv" "$DATA"
echo
echo "== Node.js: examples/demo.js"
SORVAN_NAPI_PATH="$(pwd)/build/sorvan_napi.node" node examples/demo.js "$DATA/node"

#!/usr/bin/env bash
# Whole-process start-up: `vyn version` beside /bin/true and a hello-world program loaded with the
# same shared libraries as vyn. Prints hyperfine's table; the difference between the last two is
# vyn's own start-up work (building the command tree, the pre-run).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target vyn bench_hello >/dev/null
diff <(ldd build/bench/vyn | awk '{print $1}' | sort) \
     <(ldd build/bench/bench/bench_hello | awk '{print $1}' | sort) >/dev/null \
  || echo "note: bench_hello does not load exactly the libraries of vyn" >&2
json=$(mktemp)
trap 'rm -f "$json"' EXIT
hyperfine -N --warmup 20 --runs "${RUNS:-300}" --export-json "$json" \
  '/bin/true' 'build/bench/bench/bench_hello' 'build/bench/vyn version --no-input'
python3 - "$json" <<'PY'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
medians = {r["command"]: statistics.median(r["times"]) * 1000 for r in results}
for command, ms in medians.items():
    print(f"median {ms:7.2f} ms  {command}")
hello, vyn = list(medians.values())[1:3]
print(f"vyn - hello: {vyn - hello:+.2f} ms, ratio {vyn / hello:.2f}")
PY

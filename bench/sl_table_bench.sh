#!/usr/bin/env bash
# A query result of 100,000 rows x 8 columns (Base64 -> JSON -> text table) beside
# `base64 -d | jq -r '.data[] | @tsv'` on the same payload: medians, their ratio and peak memory.
#   bench/sl_table_bench.sh            (REPS=5, ROWS=100000 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench -j 2 --target sl_table_tool >/dev/null
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
tool=build/bench/bench/sl_table_tool
"$tool" gen "$dir/result.b64" "${ROWS:-100000}"
python3 - "$tool" "$dir/result.b64" "${REPS:-5}" <<'PY'
import os, statistics, subprocess, sys, time
tool, payload, reps = sys.argv[1], sys.argv[2], int(sys.argv[3])
runs = {
    "vyn table": [tool, "render", payload],
    "base64 -d | jq @tsv": ["bash", "-c", f"base64 -d '{payload}' | jq -r '.data[] | @tsv'"],
}
def once(argv):
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        p = subprocess.Popen(argv, stdout=null, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        elapsed = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{argv} failed with status {status}")
    return elapsed * 1000, usage.ru_maxrss / 1024  # ms, MiB (children included)
results = {}
for r in range(reps):  # interleaved, so both see the same machine load
    for name, argv in runs.items():
        results.setdefault(name, []).append(once(argv))
print(f"payload: {os.path.getsize(payload) / 2**20:.1f} MiB of Base64")
for name, rs in results.items():
    print(f"median {statistics.median(t for t, _ in rs):8.1f} ms  peak RSS {max(m for _, m in rs):7.1f} MiB  {name}")
t = {n: statistics.median(x for x, _ in rs) for n, rs in results.items()}
m = {n: max(x for _, x in rs) for n, rs in results.items()}
print(f"time:   vyn / (base64 | jq) = {t['vyn table'] / t['base64 -d | jq @tsv']:.2f}  (target <= 1.0)")
print(f"memory: vyn / (base64 | jq) = {m['vyn table'] / m['base64 -d | jq @tsv']:.2f}")
PY

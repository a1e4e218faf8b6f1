#!/usr/bin/env bash
# Packing and extraction beside Info-ZIP on the same files: prints the medians and their ratios.
#   bench/archive_bench.sh            (REPS=5 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench -j 2 --target vyn_bench >/dev/null
json=$(mktemp)
trap 'rm -f "$json"' EXIT
build/bench/bench/vyn_bench --benchmark_filter='Pack|Extract' \
  --benchmark_repetitions="${REPS:-5}" --benchmark_report_aggregates_only=true \
  --benchmark_out="$json" --benchmark_out_format=json >/dev/null
python3 - "$json" <<'PY'
import json, sys
rows = json.load(open(sys.argv[1]))["benchmarks"]
# Medians of repeated runs; a benchmark run once (the memory one) reports its single run.
med = {}
for r in rows:
    name = r["run_name"].split("/")[0]
    if r.get("aggregate_name") == "median" or (r.get("run_type") == "iteration" and name not in med):
        med[name] = r
def ms(name): return med[name]["real_time"]
for name, r in med.items():
    extra = "  ".join(f"{k}={r[k]:.1f}" for k in ("zip_MB", "peak_RSS_MB", "project_MB") if k in r)
    print(f"median {r['real_time']:9.1f} ms  {name}  {extra}")
print(f"pack:    vyn / zip -r -q              = {ms('BM_PackVyn') / ms('BM_PackInfoZip'):.2f}  (target <= 1.0)")
print(f"pack:    vyn / libzip writer          = {ms('BM_PackVyn') / ms('BM_PackLibzip'):.2f}")
print(f"pack:    libzip writer / zip -r -q    = {ms('BM_PackLibzip') / ms('BM_PackInfoZip'):.2f}")
print(f"extract: vyn (8 tasks) / unzip -o -q  = {ms('BM_ExtractVyn') / ms('BM_ExtractUnzip'):.2f}  (target <= 0.6)")
print(f"extract: vyn one by one / unzip -o -q = {ms('BM_ExtractVynSequential') / ms('BM_ExtractUnzip'):.2f}")
PY

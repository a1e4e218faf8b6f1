#!/usr/bin/env bash
# Start-up cost of the release check on an interactive run: `vyn version` in a pseudo-terminal
# with a fresh release-check cache (written just now, so no request is made) beside the same
# command with the check switched off. Both run under script(1) in a temporary HOME; the
# difference of the medians is what reading the cache and deciding costs.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target vyn >/dev/null
vyn=$PWD/build/bench/vyn

home=$(mktemp -d)
json=$(mktemp)
trap 'rm -rf "$home" "$json"' EXIT
version=$("$vyn" version --no-input | sed -n 's/^vyn Cloud CLI - \([^ ]*\).*/\1/p')
[ -n "$version" ] || version=$("$vyn" version --no-input | grep -o '[0-9][0-9.]*' | head -1)
mkdir -p "$home/.vyn"
# The latest release is the running one: no warning, the common case.
printf '{"latest":"%s","checked_at":%s}\n' "$version" "$(date +%s)" >"$home/.vyn/release-check.json"
before=$(cat "$home/.vyn/release-check.json")

# A stale cache would make a request: the host is a closed loopback port, so it would fail at
# once (and show in the figure) instead of reaching out.
cached="env HOME=$home TERM=xterm VYN_TEST_ONLY_RELEASE_API_HOST=127.0.0.1:1 script -qec '$vyn version' /dev/null"
off="env HOME=$home TERM=xterm VYN_TEST_ONLY_RELEASE_API_HOST= script -qec '$vyn version' /dev/null"
hyperfine -N --warmup 20 --runs "${RUNS:-300}" --export-json "$json" "$off" "$cached"
[ "$(cat "$home/.vyn/release-check.json")" = "$before" ] || echo "note: the cache was rewritten" >&2
python3 - "$json" <<'PY'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
off, cached = (statistics.median(r["times"]) * 1000 for r in results)
print(f"median {off:7.2f} ms  check disabled")
print(f"median {cached:7.2f} ms  fresh cache")
print(f"cache - disabled: {cached - off:+.2f} ms, ratio {cached / off:.3f}")
PY

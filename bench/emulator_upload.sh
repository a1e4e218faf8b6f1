#!/usr/bin/env bash
# A user's first try of the emulator, as whole processes: curl posting a 17 MB, 5,000-file
# project to a running `vyn-emulator` (until its 202 reply), beside the same curl posting the
# same form to a plain HTTPS sink that only reads the body (Python's server, the same kind of
# certificate). Prints each side's median wall and CPU time, their ratio and the emulator's
# throughput.
#   bench/emulator_upload.sh            (REPS=10 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench -j 2 --target vyn-emulator >/dev/null
dir=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$dir"' EXIT

python3 - "$dir/project.zip" <<'PY'
import random, string, sys, zipfile
rng = random.Random(7)
alphabet = string.ascii_letters + string.digits + "_ "
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("vyn_project.yml", "name: bench\nversion: '1.0'\n")
    for i in range(5000):
        body = "".join(rng.choice(alphabet) for _ in range(4500))
        z.writestr(f"models/g{i % 50}/m_{i}.sql", f"select\n{body}\nas x\n")
PY

build/bench/vyn-emulator --port 0 --cert "$dir/emulator.pem" --token bench-token \
  --project-id 1 --run-duration 0 >"$dir/emulator.out" 2>&1 &
pids+=($!)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$dir/sink.key" -out "$dir/sink.pem" 2>/dev/null
python3 - "$dir" >"$dir/sink.out" 2>&1 <<'PY' &
import http.server, ssl, sys
d = sys.argv[1]
class Sink(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        left = int(self.headers["Content-Length"])
        while left > 0:
            left -= len(self.rfile.read(min(left, 1 << 20)))
        body = b'{"id":"sink"}'
        self.send_response(202)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Sink)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(f"{d}/sink.pem", f"{d}/sink.key")
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
pids+=($!)

for _ in $(seq 100); do
  grep -q '^Account host:' "$dir/emulator.out" 2>/dev/null && [ -s "$dir/sink.out" ] && break
  sleep 0.1
done
emulator_port=$(sed -n 's/^Account host: 127.0.0.1:\([0-9]*\)$/\1/p' "$dir/emulator.out")
sink_port=$(head -1 "$dir/sink.out")
[ -n "$emulator_port" ] && [ -n "$sink_port" ] || { cat "$dir"/*.out; exit 1; }

form=(-F project_id=1 -F args=run -F type=cli -F project_subdir= -F "project_file=@$dir/project.zip")
python3 - "${REPS:-10}" "$(stat -c %s "$dir/project.zip")" \
  "curl -sS -o /dev/null -w %{http_code} --cacert $dir/emulator.pem -H 'Authorization: Bearer bench-token' ${form[*]} https://127.0.0.1:$emulator_port/api/private/cli/v1/invocations" \
  "curl -sS -o /dev/null -w %{http_code} --cacert $dir/sink.pem ${form[*]} https://127.0.0.1:$sink_port/sink" <<'PY'
import os, shlex, statistics, subprocess, sys, time
reps, size = int(sys.argv[1]), int(sys.argv[2])
runs = {"vyn-emulator": shlex.split(sys.argv[3]), "https sink": shlex.split(sys.argv[4])}
def once(argv):
    start = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.PIPE)
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    elapsed = time.perf_counter() - start
    if status != 0 or out != b"202":
        sys.exit(f"{argv[0]} failed: status {status}, reply {out!r}")
    return elapsed * 1000, (usage.ru_utime + usage.ru_stime) * 1000
results = {}
for _ in range(reps):  # interleaved, so both see the same machine load
    for name, argv in runs.items():
        results.setdefault(name, []).append(once(argv))
print(f"archive: {size / 1e6:.1f} MB, 5,001 files; {reps} runs each, medians")
for name, rs in results.items():
    wall = statistics.median(t for t, _ in rs)
    cpu = statistics.median(c for _, c in rs)
    print(f"{name:>13}: wall {wall:7.1f} ms  curl cpu {cpu:6.1f} ms  {size / 1e6 / (wall / 1000):6.0f} MB/s")
pairs = [a[0] / b[0] for a, b in zip(results["vyn-emulator"], results["https sink"])]
print(f"emulator / sink (wall, median of pairs) = {statistics.median(pairs):.2f}   target: emulator >= 100 MB/s")
PY

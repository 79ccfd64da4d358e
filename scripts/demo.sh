#!/usr/bin/env bash
# Builds print-agent and runs it with the sample configuration (config.example.toml), pointed at
# a demo print server on this machine. The server creates certificates for both sides, accepts
# the agent, pushes two files, which the agent verifies, acknowledges and saves in
# build/demo/received, and then keeps the connection alive. Stop with Ctrl-C.
#
#   scripts/demo.sh                    # runs until Ctrl-C
#   PA_DEMO_SECONDS=15 scripts/demo.sh # stops by itself (SIGINT) after 15 s
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target print-agent demo_server

demo=build/demo
port=${PA_DEMO_PORT:-7443}
mkdir -p "$demo"
# The sample configuration as it stands, but for the server address.
sed -e "s/^address = .*/address = \"127.0.0.1:$port\"/" config.example.toml > "$demo/config.toml"

build/dev/demo_server -dir "$demo" -port "$port" README.md config.example.toml &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
# The server is ready once it has written its certificates and listens; the agent retries anyway.
for _ in $(seq 1 100); do [ -f "$demo/certs/client.key" ] && break; sleep 0.1; done

echo "=== print-agent -config $demo/config.toml   (Ctrl-C to stop)"
if [ -n "${PA_DEMO_SECONDS:-}" ]; then
  build/dev/print-agent -config "$demo/config.toml" &
  agent=$!
  sleep "$PA_DEMO_SECONDS"
  kill -INT "$agent"
  wait "$agent" || true
else
  build/dev/print-agent -config "$demo/config.toml" || true
fi
echo "=== saved files in $demo/received:"
ls -l "$demo/received" 2>/dev/null || echo "(none)"

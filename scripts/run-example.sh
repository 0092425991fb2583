#!/usr/bin/env bash
# Sets everything up on a fresh machine, starts the local BigQuery emulator
# and runs the example against it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"
cd "$QEB_ROOT"
PY="$QEB_VENV/bin/python"
# The emulator loads DuckDB's spatial extension at start-up; install it from
# its wheel so no network is needed.
"$PY" -c "import sys; sys.path.insert(0, 'tests'); from harness.emulator import preinstall_spatial; preinstall_spatial()"

ports=$("$PY" - <<'PY'
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
)
read -r rest_port grpc_port <<<"$ports"
log=$(mktemp)
"$QEB_VENV/bin/bqemulator" start --rest-port "$rest_port" --grpc-port "$grpc_port" \
  --ephemeral --project example-project --log-level warning >"$log" 2>&1 &
emu=$!
trap 'kill $emu 2>/dev/null || true; wait $emu 2>/dev/null || true; rm -f "$log"' EXIT
for _ in $(seq 1 120); do
  if "$PY" -c "import socket; socket.create_connection(('127.0.0.1', $grpc_port), 1)" 2>/dev/null &&
     "$PY" -c "import socket; socket.create_connection(('127.0.0.1', $rest_port), 1)" 2>/dev/null; then
    break
  fi
  if ! kill -0 $emu 2>/dev/null; then cat "$log"; echo "emulator did not start" >&2; exit 1; fi
  sleep 0.5
done
export QEB_EXAMPLE_REST_URL="http://127.0.0.1:$rest_port"
export QEB_EXAMPLE_GRPC_ENDPOINT="127.0.0.1:$grpc_port"
export QEB_EXAMPLE_PROJECT=example-project
"$PY" examples/quickstart.py "$@"

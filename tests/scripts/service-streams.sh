# Sourced by tests/scripts/services.sh: starts the loopback radio station
# (tests/streams/stream_server.py) on a free port and exports its base URL as
# QV_STREAM_URL_BASE for the stream tests.

qv_start_stream_server() {
    local dir py port_file pid
    dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
    py="$(command -v python3 || true)"
    [ -n "$py" ] || py=/usr/bin/python3
    port_file="$QV_TEST_RUNTIME/stream-server.port"
    rm -f "$port_file"
    "$py" "$dir/streams/stream_server.py" --port 0 --port-file "$port_file" \
        >"$QV_TEST_RUNTIME/stream-server.log" 2>&1 &
    pid=$!
    qv_service_remember_pid "$pid"
    # The tones are encoded before the port opens: allow a few seconds.
    for _ in $(seq 200); do
        [ -s "$port_file" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    if [ -s "$port_file" ]; then
        export QV_STREAM_URL_BASE="http://127.0.0.1:$(cat "$port_file")"
        echo "stream server: $QV_STREAM_URL_BASE"
    else
        echo "stream server did not start; stream tests will be skipped" >&2
        sed 's/^/  /' "$QV_TEST_RUNTIME/stream-server.log" >&2 || true
    fi
}

qv_start_stream_server

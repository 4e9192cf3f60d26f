# Sourced by tests/scripts/services.sh: starts the loopback radio station
# (tests/streams/stream_server.py) on a free port and exports its base URL as
# QV_STREAM_URL_BASE for the stream tests. With openssl at hand it also serves
# HTTPS under a throw-away self-signed certificate (QV_STREAM_TLS_URL_BASE),
# which a client that checks certificates must refuse.

qv_start_stream_server() {
    local dir py port_file tls_port_file pid
    local -a tls_args=()
    dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
    py="$(command -v python3 || true)"
    [ -n "$py" ] || py=/usr/bin/python3
    port_file="$QV_TEST_RUNTIME/stream-server.port"
    tls_port_file="$QV_TEST_RUNTIME/stream-server.tlsport"
    rm -f "$port_file" "$tls_port_file"
    qv_service_expect streams
    qv_service_expect streams-tls
    if command -v openssl >/dev/null 2>&1 &&
        openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" \
            -addext "subjectAltName=IP:127.0.0.1" \
            -keyout "$QV_TEST_RUNTIME/stream-server.key" \
            -out "$QV_TEST_RUNTIME/stream-server.crt" >/dev/null 2>&1; then
        tls_args=(--tls-cert "$QV_TEST_RUNTIME/stream-server.crt"
            --tls-key "$QV_TEST_RUNTIME/stream-server.key" --tls-port-file "$tls_port_file")
    fi
    "$py" "$dir/streams/stream_server.py" --port 0 --port-file "$port_file" \
        "${tls_args[@]}" >"$QV_TEST_RUNTIME/stream-server.log" 2>&1 &
    pid=$!
    qv_service_remember_pid "$pid"
    # The tones are encoded before the ports open: allow a few seconds.
    for _ in $(seq 200); do
        [ -s "$port_file" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    if [ -s "$port_file" ]; then
        export QV_STREAM_URL_BASE="http://127.0.0.1:$(cat "$port_file")"
        echo "stream server: $QV_STREAM_URL_BASE"
        if [ -s "$tls_port_file" ]; then
            export QV_STREAM_TLS_URL_BASE="https://127.0.0.1:$(cat "$tls_port_file")"
            echo "stream server (self-signed HTTPS): $QV_STREAM_TLS_URL_BASE"
        else
            qv_service_failed streams-tls "no HTTPS port (openssl could not make the certificate)" \
                "$QV_TEST_RUNTIME/stream-server.log"
        fi
    else
        qv_service_failed streams "the stream server did not open its port" \
            "$QV_TEST_RUNTIME/stream-server.log"
        qv_service_failed streams-tls "the stream server did not start"
    fi
}

qv_start_stream_server

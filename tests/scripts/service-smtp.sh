# Sourced by tests/scripts/services.sh: the mail sink of the alert tests
# (tests/smtp/smtp_sink.py, on aiosmtpd) on a free loopback port. Exports QV_SMTP_PORT and
# QV_SMTP_DIR, where each message received is written as <n>.eml with its envelope.

qv_start_smtp_sink() {
    local dir="$QV_TEST_RUNTIME/smtp" pid
    qv_service_expect smtp
    mkdir -p "$dir/mail"
    rm -f "$dir/port"
    /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/../smtp/smtp_sink.py" \
        --dir "$dir/mail" --port-file "$dir/port" </dev/null >"$dir/sink.log" 2>&1 &
    pid=$!
    qv_service_remember_pid "$pid"
    for _ in $(seq 100); do
        [ -s "$dir/port" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    if [ -s "$dir/port" ]; then
        export QV_SMTP_PORT QV_SMTP_DIR="$dir/mail"
        QV_SMTP_PORT="$(cat "$dir/port")"
        echo "mail sink: smtp://127.0.0.1:$QV_SMTP_PORT (messages in $QV_SMTP_DIR)"
    else
        qv_service_failed smtp "the mail sink did not open its port" "$dir/sink.log"
    fi
}

qv_start_smtp_sink

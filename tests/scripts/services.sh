# Sourced by scripts/test.sh: starts and stops the loopback services the tests
# use. Each service writes its pid under $QV_TEST_RUNTIME and is stopped by it.

QV_SERVICE_PIDS=()
QV_SERVICE_CLEANUPS=()

qv_services_start() {
    local f
    for f in "$(dirname "${BASH_SOURCE[0]}")"/service-*.sh; do
        [ -e "$f" ] || continue
        # shellcheck disable=SC1090
        source "$f"
    done
}

qv_service_remember_pid() {
    QV_SERVICE_PIDS+=("$1")
}

# A command run once every service has been stopped (removing a throw-away user, say).
qv_service_on_stop() {
    QV_SERVICE_CLEANUPS+=("$1")
}

qv_services_stop() {
    local pid
    for pid in "${QV_SERVICE_PIDS[@]:-}"; do
        [ -n "$pid" ] || continue
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${QV_SERVICE_PIDS[@]:-}"; do
        [ -n "$pid" ] || continue
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null || true
    done
    local cmd
    for cmd in "${QV_SERVICE_CLEANUPS[@]:-}"; do
        [ -n "$cmd" ] || continue
        eval "$cmd" || true
    done
    QV_SERVICE_PIDS=()
    QV_SERVICE_CLEANUPS=()
}

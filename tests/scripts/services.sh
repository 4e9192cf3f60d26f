# Sourced by scripts/test.sh: starts and stops the loopback services the tests
# use. Each service writes its pid under $QV_TEST_RUNTIME and is stopped by it.

QV_SERVICE_PIDS=()
QV_SERVICE_CLEANUPS=()
# The services this run sets out to start, and those of them that did not come up.
# scripts/test.sh hands the first list to the tests (QV_SERVICES_REQUIRED): there a test whose
# service is missing fails instead of skipping, and the run fails when any of them is down.
QV_SERVICES_EXPECTED=()
QV_SERVICES_FAILED=()

qv_services_start() {
    local f
    for f in "$(dirname "${BASH_SOURCE[0]}")"/service-*.sh; do
        [ -e "$f" ] || continue
        # shellcheck disable=SC1090
        source "$f"
    done
}

# A service this run means to start (its tests may count on it).
qv_service_expect() {
    QV_SERVICES_EXPECTED+=("$1")
}

# A service that was expected and did not come up: says why, with the end of each log given.
qv_service_failed() { # name reason [log ...]
    local name="$1" why="$2" log
    shift 2
    QV_SERVICES_FAILED+=("$name")
    echo "service $name did not start: $why" >&2
    for log in "$@"; do
        [ -s "$log" ] || continue
        echo "--- $log (last lines)" >&2
        tail -n 40 "$log" | sed 's/^/  /' >&2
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

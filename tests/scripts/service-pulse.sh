# Sourced by services.sh: starts a private PulseAudio server that stands in for
# the sound card. Two null sinks play into nothing; their monitors, and one
# remapped source on each, are the recording devices the tests capture from.
# Exports PULSE_SERVER (the server's socket) and QV_PULSE=1 when it answers.

qv_pulse_start() {
    qv_service_expect pulse
    if ! command -v pulseaudio >/dev/null 2>&1 || ! command -v pactl >/dev/null 2>&1; then
        qv_service_failed pulse "pulseaudio or pactl is missing"
        return 0
    fi
    local base="${QV_TEST_RUNTIME:?QV_TEST_RUNTIME not set}/pulse"
    mkdir -p "$base/runtime" "$base/home" "$base/state"
    chmod 700 "$base/runtime"
    local socket="$base/native"
    rm -f "$socket"

    # The server lowers its open-file limit to 256 unless told otherwise; the
    # benchmarks load up to 64 null sinks with a recorder on each monitor.
    mkdir -p "$base/home/.config/pulse"
    echo "rlimit-nofile = 8192" >"$base/home/.config/pulse/daemon.conf"

    # A private runtime, home and state folder so that nothing of a desktop
    # session is touched, and no autospawn of a second server.
    (
        ulimit -n 8192 2>/dev/null || true
        export XDG_RUNTIME_DIR="$base/runtime"
        export HOME="$base/home"
        export PULSE_STATE_PATH="$base/state"
        export PULSE_RUNTIME_PATH="$base/runtime"
        unset PULSE_SERVER
        exec pulseaudio -n --daemonize=no --system=no --exit-idle-time=-1 --disable-shm=no \
            --disallow-exit=yes --use-pid-file=no --log-target=file:"$base/pulse.log" \
            -L "module-native-protocol-unix auth-anonymous=1 socket=$socket" \
            -L "module-null-sink sink_name=qv_sink_a rate=48000 sink_properties=device.description=QvSinkA" \
            -L "module-null-sink sink_name=qv_sink_b rate=48000 sink_properties=device.description=QvSinkB" \
            -L "module-remap-source source_name=qv_src_a master=qv_sink_a.monitor source_properties=device.description=QvSourceA" \
            -L "module-remap-source source_name=qv_src_b master=qv_sink_b.monitor source_properties=device.description=QvSourceB" \
            -L "module-always-sink"
    ) </dev/null >"$base/stdout.log" 2>&1 &
    local pid=$!
    qv_service_remember_pid "$pid"

    local ok=0
    for _ in $(seq 100); do
        if ! kill -0 "$pid" 2>/dev/null; then break; fi
        if PULSE_SERVER="unix:$socket" pactl info >/dev/null 2>&1; then ok=1; break; fi
        sleep 0.1
    done
    if [ "$ok" != 1 ]; then
        qv_service_failed pulse "the PulseAudio server did not answer" "$base/pulse.log" \
            "$base/stdout.log"
        return 0
    fi
    # A sound card renders in periods of a few milliseconds. A null sink with no client
    # asking for less renders in blocks of up to two seconds, so whatever starts playing on
    # it may be heard a second or more late, depending on what ran before. A reader asking
    # for 20 ms on each monitor keeps both sinks running at a card's pace.
    local sink
    for sink in qv_sink_a qv_sink_b; do
        PULSE_SERVER="unix:$socket" pacat --record --raw --latency-msec=20 \
            --device="$sink.monitor" --client-name="qv-card-clock" </dev/null >/dev/null 2>&1 &
        qv_service_remember_pid "$!"
    done
    PULSE_SERVER="unix:$socket" pactl set-default-sink qv_sink_a >/dev/null 2>&1 || true
    PULSE_SERVER="unix:$socket" pactl set-default-source qv_sink_a.monitor >/dev/null 2>&1 || true
    export PULSE_SERVER="unix:$socket"
    export QV_PULSE=1
}

qv_pulse_start

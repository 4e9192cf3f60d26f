#!/usr/bin/env bash
# Installs, builds and starts the recorder.
#
# The recorder runs from its own folder, build/quorvane/ (a copy of the program beside its
# settings, logs, upload queue and recordings), so that the tests in build/bin never touch
# the settings a user edits. The first run writes a demo set-up there that records at once on
# any machine: one stream deck fed by a loopback test station and one deck on the default
# recording device. Settings files that exist are never overwritten.
#
# Where no sound server answers, a private PulseAudio server with a null sink (playing a
# tone) stands in for the sound card; where there is no display, the recorder runs on a
# virtual one (Xvfb). Everything this script starts is stopped by its pid when the recorder
# exits. Ctrl+C closes the recorder like its "Salir" menu item.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
scripts/install-deps.sh
scripts/build.sh
BUILD_DIR="${QV_BUILD_DIR:-build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
BIN="$BUILD_DIR/bin"
RUN_DIR="$BUILD_DIR/quorvane"
RUNTIME="$RUN_DIR/runtime"
mkdir -p "$RUN_DIR" "$RUNTIME"

PIDS=()
cleanup() {
    local pid
    for pid in "${PIDS[@]:-}"; do
        [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    done
    for pid in "${PIDS[@]:-}"; do
        [ -n "$pid" ] || continue
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null || true
    done
}
trap cleanup EXIT

# The program; the encoders built with it are found on PATH. Audio plug-ins a user adds go
# beside the program in $RUN_DIR (the ones in build/bin are the tests' own).
install -m 755 "$BIN/Quorvane" "$RUN_DIR/Quorvane"
export PATH="$BIN:$PATH"

# --- Sound server -----------------------------------------------------------------------
probe_conf="$RUNTIME/probe-client.conf"
echo "autospawn = no" >"$probe_conf"
PRIVATE_PULSE=0
if ! PULSE_CLIENTCONFIG="$probe_conf" LC_ALL=C pactl info >/dev/null 2>&1; then
    echo "run.sh: no sound server answers; starting a private one with a null sink" >&2
    pulse="$RUNTIME/pulse"
    mkdir -p "$pulse/runtime" "$pulse/home/.config/pulse" "$pulse/state"
    chmod 700 "$pulse/runtime"
    # More open files than the server's default 256: a recorder of many decks opens a stream
    # per deck.
    echo "rlimit-nofile = 8192" >"$pulse/home/.config/pulse/daemon.conf"
    socket="$pulse/native"
    rm -f "$socket"
    (
        ulimit -n 8192 2>/dev/null || true
        export XDG_RUNTIME_DIR="$pulse/runtime" HOME="$pulse/home"
        export PULSE_STATE_PATH="$pulse/state" PULSE_RUNTIME_PATH="$pulse/runtime"
        unset PULSE_SERVER
        exec setsid pulseaudio -n --daemonize=no --system=no --exit-idle-time=-1 \
            --disable-shm=no --disallow-exit=yes --use-pid-file=no \
            --log-target=file:"$pulse/pulse.log" \
            -L "module-native-protocol-unix auth-anonymous=1 socket=$socket" \
            -L "module-null-sink sink_name=qv_demo rate=48000 sink_properties=device.description=QuorvaneDemo"
    ) </dev/null >"$pulse/stdout.log" 2>&1 &
    PIDS+=("$!")
    export PULSE_SERVER="unix:$socket"
    for _ in $(seq 100); do
        pactl info >/dev/null 2>&1 && break
        sleep 0.1
    done
    if pactl info >/dev/null 2>&1; then
        PRIVATE_PULSE=1
        pactl set-default-sink qv_demo >/dev/null 2>&1 || true
        pactl set-default-source qv_demo.monitor >/dev/null 2>&1 || true
        # A tone on the null sink, so that the device deck's meters and files show a signal.
        setsid ffmpeg -nostdin -loglevel error -re -f lavfi \
            -i "sine=frequency=660:sample_rate=48000" -af volume=0.3 \
            -f pulse -device qv_demo "Quorvane demo tone" </dev/null >/dev/null 2>&1 &
        PIDS+=("$!")
    else
        echo "run.sh: the private sound server did not start; see $pulse/pulse.log" >&2
    fi
fi

# The audio layer numbers recording devices by their sound-server names in byte order.
sources_sorted() { LC_ALL=C pactl list short sources 2>/dev/null | cut -f2 | LC_ALL=C sort; }
default_source_index() {
    local def
    def="$(LC_ALL=C pactl info 2>/dev/null | sed -n 's/^Default Source: //p')"
    sources_sorted | awk -v d="$def" '$0 == d { print NR - 1; found = 1; exit }
                                     END { if (!found) print 0 }'
}

# --- Settings: written only when absent -------------------------------------------------
REC_DIR="$RUN_DIR/Grabaciones"
DEMO_URL_RE='^URL=http://127\.0\.0\.1:[0-9]+/tone[0-9]+\.mp3$'
if [ ! -e "$RUN_DIR/Quorvane.ini" ]; then
    # The playback window ("Reproductor") opens on the demo's recordings.
    printf '[CONFIG]\r\nESTACIONES=2\r\nRUTA=%s\r\n[FTP]\r\nActivo=0\r\n' "$REC_DIR" \
        >"$RUN_DIR/Quorvane.ini.tmp"
    mv "$RUN_DIR/Quorvane.ini.tmp" "$RUN_DIR/Quorvane.ini"
fi
if [ ! -e "$RUN_DIR/ConfDecks.ini" ]; then
    mkdir -p "$REC_DIR"
    nsources="$(sources_sorted | wc -l)"
    deck() { # section station device url-flag url
        printf '[%s]\r\nCanal=0\r\nEstacion=%s\r\nRuta=%s/\r\nDispositivo=%s\r\nEntrada=0\r\n' \
            "$1" "$2" "$REC_DIR" "$3"
        printf 'Muestreo=44100\r\nBitRate=128000\r\nInicio=0\r\nFin=23\r\nPUEDESEPARAR=0\r\n'
        printf 'MinArchivo=5\r\nFormato=0\r\nGrabandoURL=%s\r\nURL=%s\r\n' "$4" "$5"
        printf 'TarjetaMonitor=0\r\nMonitorActivo=0\r\n'
    }
    {
        deck CONFIG00 DEMO-STREAM "$nsources" 1 "http://127.0.0.1:0/tone440.mp3"
        deck CONFIG01 DEMO-TARJETA "$(default_source_index)" 0 ""
    } >"$RUN_DIR/ConfDecks.ini.tmp"
    mv "$RUN_DIR/ConfDecks.ini.tmp" "$RUN_DIR/ConfDecks.ini"
fi

# --- The loopback test station, for decks that still record the demo stream -----------
if grep -Eq "$DEMO_URL_RE" <(tr -d '\r' <"$RUN_DIR/ConfDecks.ini"); then
    port_file="$RUNTIME/stream.port"
    rm -f "$port_file"
    setsid /usr/bin/python3 "$ROOT/tests/streams/stream_server.py" --port 0 \
        --port-file "$port_file" </dev/null >"$RUNTIME/stream.log" 2>&1 &
    PIDS+=("$!")
    for _ in $(seq 150); do [ -s "$port_file" ] && break; sleep 0.1; done
    if [ -s "$port_file" ]; then
        port="$(tr -dc 0-9 <"$port_file")"
        # The server takes a free port on every run; only the demo's own URL lines follow it.
        sed -E -i "s#^(URL=http://127\.0\.0\.1:)[0-9]+(/tone[0-9]+\.mp3)(\r?)\$#\1$port\2\3#" \
            "$RUN_DIR/ConfDecks.ini"
    else
        echo "run.sh: the test station did not start; see $RUNTIME/stream.log" >&2
    fi
fi

# --- Display ----------------------------------------------------------------------------
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "run.sh: no display; the recorder runs on a virtual one (Xvfb)" >&2
    display_file="$RUNTIME/xvfb.display"
    rm -f "$display_file"
    setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" \
        </dev/null >"$RUNTIME/xvfb.log" 2>&1 &
    PIDS+=("$!")
    for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
    if [ ! -s "$display_file" ]; then
        echo "run.sh: Xvfb did not start; see $RUNTIME/xvfb.log" >&2
        exit 1
    fi
    export DISPLAY=":$(tr -dc 0-9 <"$display_file")"
    echo "run.sh: recorder display is $DISPLAY" >&2
fi

# --- The recorder -----------------------------------------------------------------------
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    export XDG_RUNTIME_DIR="$RUNTIME/xdg"
    mkdir -p "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"
fi
echo "run.sh: recording into $REC_DIR (settings in $RUN_DIR)" >&2
"$RUN_DIR/Quorvane" "$@" &
QV_PID=$!
# Ctrl+C, a hang-up or a kill closes the recorder in order; the script waits for it.
trap 'kill -TERM "$QV_PID" 2>/dev/null || true' INT TERM HUP
status=0
while :; do
    if wait "$QV_PID"; then status=0; else status=$?; fi
    kill -0 "$QV_PID" 2>/dev/null || break # a wait cut short by a signal: keep waiting
done
exit "$status"

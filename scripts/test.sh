#!/usr/bin/env bash
# Installs, builds and runs every test. The services the tests use (a PulseAudio
# server as the sound card, stream, FTP and mail servers on loopback) are
# started here and stopped by their pid when the run ends.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
scripts/install-deps.sh
scripts/build.sh
BUILD_DIR="${QV_BUILD_DIR:-build}"

export QV_TEST_RUNTIME
QV_TEST_RUNTIME="$(mktemp -d /tmp/qv-test.XXXXXX)"
# shellcheck source=../tests/scripts/services.sh
source tests/scripts/services.sh
trap 'qv_services_stop; rm -rf "$QV_TEST_RUNTIME"' EXIT
qv_services_start

cd "$BUILD_DIR"
ctest --output-on-failure -j "$(nproc)" --timeout 600

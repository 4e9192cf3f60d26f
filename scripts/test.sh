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
# Every service started above, and the programs scripts/install-deps.sh installs, must be there:
# a test that finds one missing fails rather than skips (run by hand, without this, it skips).
export QV_SERVICES_REQUIRED="${QV_SERVICES_EXPECTED[*]} programs"

cd "$BUILD_DIR"
status=0
ctest --output-on-failure -j "$(nproc)" --timeout 600 || status=$?
if [ ${#QV_SERVICES_FAILED[@]} -gt 0 ]; then
    echo "These test services did not start (their logs are above): ${QV_SERVICES_FAILED[*]}" >&2
    status=1
fi
exit "$status"

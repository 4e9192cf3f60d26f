#!/usr/bin/env bash
# Starts vsftpd on loopback as the tests do (root only: it logs in a throw-away local user)
# and runs the upload benchmark against it; every argument goes to build/bin/ftp_upload.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${QV_BUILD_DIR:-build}"
export QV_TEST_RUNTIME
QV_TEST_RUNTIME="$(mktemp -d /tmp/qv-bench.XXXXXX)"
# shellcheck source=../tests/scripts/services.sh
source tests/scripts/services.sh
trap 'qv_services_stop; rm -rf "$QV_TEST_RUNTIME"' EXIT
# shellcheck source=../tests/scripts/service-ftp.sh
source tests/scripts/service-ftp.sh
"$BUILD_DIR/bin/ftp_upload" "$@"

#!/usr/bin/env bash
# Installs, builds and starts the recorder.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
BUILD_DIR="${QV_BUILD_DIR:-build}"
exec "$BUILD_DIR/bin/Quorvane" "$@"

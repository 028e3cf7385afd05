#!/usr/bin/env bash
# Configures and builds a preset: `default` (what a user builds; a newer compiler's or Qt's new
# warnings do not stop it) unless another is named, e.g. `ci` (warnings are errors).
#   scripts/build.sh [PRESET]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --parallel "$(nproc)"

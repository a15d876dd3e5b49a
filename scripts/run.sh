#!/usr/bin/env bash
# Installs what is missing (make and the compiler included), builds a release
# binary and starts the broker in the checkout folder on the defaults.
# Arguments go to make, e.g. JOBS=4.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/install-deps.sh"
cd "$here"
exec make run "$@"

#!/usr/bin/env bash
# Installs what is missing (make and the compiler included), builds the broker
# target alone (in build/release, the tree scripts/test.sh builds the tests in)
# and starts it in the checkout folder.
# Arguments go to make, e.g. JOBS=4.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/install-deps.sh"
cd "$here"
exec make run "$@"

#!/usr/bin/env bash
# Installs what is missing (make and the compiler included), builds and runs
# every test. Arguments go to make, e.g. JOBS=4.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/install-deps.sh"
cd "$here"
exec make test "$@"

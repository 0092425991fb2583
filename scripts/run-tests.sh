#!/usr/bin/env bash
# Sets everything up on a fresh machine and runs the whole test suite,
# the emulator tests included. Extra arguments go to pytest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"
cd "$QEB_ROOT"
# Run the installed package, not the source folder: pytest is called as a
# script so the checkout's root is not put on sys.path.
"$QEB_VENV/bin/pytest" -p no:cacheprovider "$@"

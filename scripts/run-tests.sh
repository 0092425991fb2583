#!/usr/bin/env bash
# Sets everything up on a fresh machine and runs the whole test suite,
# the emulator tests included. Extra arguments go to pytest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"
cd "$QEB_ROOT"
# pytest keeps the test modules it rewrote for its asserts as bytecode;
# without it every run rewrites them all again.
unset PYTHONDONTWRITEBYTECODE
# Run the installed package, not the source folder: pytest is called as a
# script so the checkout's root is not put on sys.path.
"$QEB_VENV/bin/pytest" -p no:cacheprovider "$@"

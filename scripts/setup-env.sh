# Sourced by the run scripts: makes (or reuses) the virtual environment and
# installs the companions, the package and the test tools into it.
# QEB_VENV picks the environment's folder (default .venv in the checkout).
set -euo pipefail
QEB_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QEB_VENV=${QEB_VENV:-$QEB_ROOT/.venv}
QEB_PY=${QEB_PYTHON:-python3.11}

if [ ! -x "$QEB_VENV/bin/python" ]; then
  "$QEB_PY" -m venv "$QEB_VENV"
  "$QEB_VENV/bin/python" -m pip install -q --upgrade pip
fi
PIP=("$QEB_VENV/bin/python" -m pip install -q --disable-pip-version-check)
"${PIP[@]}" "$QEB_ROOT/companions"
# CI builds with warnings as errors.
if [ "${CI:-}" = "true" ]; then export QEB_WERROR=ON; fi
"${PIP[@]}" "$QEB_ROOT[test]"

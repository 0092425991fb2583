# Sourced by the run scripts: makes (or reuses) the virtual environment and
# installs the companions, the package and the test and build tools into it.
# QEB_VENV picks the environment's folder (default .venv in the checkout).
# Nothing is installed again while the sources are unchanged since the last
# install into that environment; a change rebuilds incrementally in build/.
set -euo pipefail
QEB_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QEB_VENV=${QEB_VENV:-$QEB_ROOT/.venv}
QEB_PY=${QEB_PYTHON:-python3.11}

if [ ! -x "$QEB_VENV/bin/python" ]; then
  "$QEB_PY" -m venv "$QEB_VENV"
  "$QEB_VENV/bin/python" -m pip install -q --upgrade pip
fi
# CI builds with warnings as errors.
if [ "${CI:-}" = "true" ]; then export QEB_WERROR=ON; fi

# A digest of everything the installed packages are made from.
qeb_sources_digest() {
  (
    cd "$QEB_ROOT"
    echo "werror=${QEB_WERROR:-OFF}"
    find pyproject.toml CMakeLists.txt qem_engine_bigquery companions \
      -type f ! -name '*.so' ! -path '*/__pycache__/*' ! -path '*.egg-info/*' \
      ! -path 'companions/build/*' -print0 | sort -z | xargs -0 sha256sum
  ) | sha256sum | cut -d' ' -f1
}
QEB_STAMP="$QEB_VENV/.qeb-installed"
qeb_digest=$(qeb_sources_digest)
if [ "$(cat "$QEB_STAMP" 2>/dev/null || true)" != "$qeb_digest" ]; then
  PIP=("$QEB_VENV/bin/python" -m pip install -q --disable-pip-version-check)
  # The build tools go in first so the package builds without isolation and
  # finds the same tools, and its build folder, every time.
  mapfile -t qeb_dev < <("$QEB_VENV/bin/python" -c '
import tomllib
with open("'"$QEB_ROOT"'/pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["project"]["optional-dependencies"]["dev"]))')
  "${PIP[@]}" "${qeb_dev[@]}"
  "${PIP[@]}" "$QEB_ROOT/companions"
  "${PIP[@]}" --no-build-isolation "$QEB_ROOT[test,dev]"
  echo "$qeb_digest" >"$QEB_STAMP"
fi

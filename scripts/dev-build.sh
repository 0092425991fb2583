#!/usr/bin/env bash
# Incremental developer build: compiles the modules with CMake into
# build/dev and puts them beside the package sources, so that
#   PYTHONPATH=$PWD .venv/bin/pytest tests
# runs the work tree without reinstalling. Uses the Python it is given
# (PYTHON, default the checkout's .venv made by scripts/setup-env.sh),
# which has the build tools of the `dev` extra.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
py=${PYTHON:-$root/.venv/bin/python}
if ! "$py" -c 'import pybind11' 2>/dev/null; then
  echo "dev-build: $py has no pybind11; run 'bash scripts/setup-env.sh' first" >&2
  exit 1
fi
cmake -S "$root" -B "$root/build/dev" -DCMAKE_BUILD_TYPE=Debug -DQEB_WERROR=ON \
  -DPython_EXECUTABLE="$(command -v "$py")" \
  -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" \
  -DCMAKE_LIBRARY_OUTPUT_DIRECTORY="$root/qem_engine_bigquery" >/dev/null
cmake --build "$root/build/dev" -j "$(nproc)" "$@"

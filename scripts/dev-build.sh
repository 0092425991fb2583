#!/usr/bin/env bash
# Incremental developer build: compiles the modules with CMake into
# build/dev and puts them beside the package sources, so that
#   PYTHONPATH=$PWD pytest tests
# runs the work tree without reinstalling. Uses the Python it is given
# (PYTHON, default python3), which needs pybind11 installed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
py=${PYTHON:-python3}
cmake -S "$root" -B "$root/build/dev" -DCMAKE_BUILD_TYPE=Debug -DQEB_WERROR=ON \
  -DPython_EXECUTABLE="$(command -v "$py")" \
  -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" \
  -DCMAKE_LIBRARY_OUTPUT_DIRECTORY="$root/qem_engine_bigquery" >/dev/null
cmake --build "$root/build/dev" -j "$(nproc)" "$@"

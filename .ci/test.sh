#!/usr/bin/env bash
# Sets up a fresh virtual environment, builds and installs the package once with
# every extra asked for (one pip install: each install builds the C++ extension
# again), and runs the whole test suite.
#   TARNEX_VENV=DIR        where to create the environment (default .venv-test)
#   TARNEX_WITH_TORCH=1    first `pip install torch==2.13.0`, from whatever pip is set up to
#                          use: the CPU wheel kept among the local wheels of the project's
#                          machines, or on another Linux machine PyPI's CUDA build with its
#                          GPU libraries; then the [train] extra too (ONNX, ONNX Runtime, matplotlib), so the
#                          network and training tests run
#   TARNEX_WITH_RAY=1      the [ray] extra too, so the Ray cluster tests run
set -euo pipefail
cd "$(dirname "$0")/.."
VENV="$(realpath -m "${TARNEX_VENV:-.venv-test}")"
PYTHON="${PYTHON:-python3}"

"$PYTHON" -m venv --clear "$VENV"
if [[ "${TARNEX_WITH_TORCH:-0}" == "1" ]]; then
  "$VENV/bin/python" -m pip install --quiet "torch==2.13.0"
fi
EXTRAS="test,web"
if [[ "${TARNEX_WITH_RAY:-0}" == "1" ]]; then
  EXTRAS="test,web,ray"
fi
if [[ "${TARNEX_WITH_TORCH:-0}" == "1" ]]; then
  EXTRAS="$EXTRAS,train"
fi
"$VENV/bin/python" -m pip install --quiet ".[$EXTRAS]"
# Run from outside the source tree so the installed package is what is tested.
cd tests
exec "$VENV/bin/python" -m pytest -q -p no:cacheprovider "$@"

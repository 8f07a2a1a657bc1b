"""The module's sources refuse a free-threaded CPython build: they write
reference counts and list slots directly, which needs the interpreter lock."""

import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2] / "self_play" / "src" / "lib" / "py_ref.hpp"


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")
@pytest.mark.skipif(not SOURCE.exists(), reason="needs the source tree")
@pytest.mark.parametrize("free_threaded", [False, True])
def test_the_python_boundary_refuses_a_build_without_the_interpreter_lock(free_threaded):
    command = ["g++", "-std=c++20", "-fsyntax-only", "-x", "c++", f"-I{sysconfig.get_paths()['include']}"]
    if free_threaded:
        command.append("-DPy_GIL_DISABLED=1")
    result = subprocess.run(command + [str(SOURCE)], capture_output=True, text=True)
    if free_threaded:
        assert result.returncode != 0
        assert "free-threaded CPython builds (Py_GIL_DISABLED) are not supported" in result.stderr
    else:
        assert result.returncode == 0, result.stderr

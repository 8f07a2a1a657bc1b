"""The optional libraries (PyTorch, ONNX Runtime, Ray), imported in one place.

``optional(name)`` is the module, or None when it is not installed or fails to import;
``required(name, what)`` raises ``MissingDependency`` with the line that says how to install it.
Every module that may run without one of them imports it through here, inside the function
that needs it.
"""
from __future__ import annotations

import importlib
from types import ModuleType

__all__ = ["optional", "required", "MissingDependency", "INSTALL_HINTS", "TORCH_INSTALL_HINT",
           "ONNX_INSTALL_HINT", "RAY_INSTALL_HINT", "WEB_INSTALL_HINT"]

TORCH_INSTALL_HINT = 'pip install ".[torch]"'
ONNX_INSTALL_HINT = 'pip install ".[onnx]"'
RAY_INSTALL_HINT = 'pip install ".[ray]"'
WEB_INSTALL_HINT = 'pip install ".[web]"'
INSTALL_HINTS = {"torch": TORCH_INSTALL_HINT, "onnxruntime": ONNX_INSTALL_HINT, "ray": RAY_INSTALL_HINT,
                 "starlette": WEB_INSTALL_HINT, "uvicorn": WEB_INSTALL_HINT}
_NAMES = {"torch": "PyTorch", "onnxruntime": "ONNX Runtime", "ray": "Ray", "starlette": "Starlette",
          "uvicorn": "uvicorn"}


class MissingDependency(ImportError):
    """An optional library that a command needs is not installed; the text is one line."""


def optional(name: str) -> ModuleType | None:
    """The module, or None when it is not installed (or its installation is broken)."""
    try:
        return importlib.import_module(name)
    except Exception:  # an ImportError, or a broken installation
        return None


def required(name: str, what: str) -> ModuleType:
    """The module; MissingDependency "WHAT needs LIBRARY, which is not installed: HINT" without it."""
    module = optional(name)
    if module is None:
        raise MissingDependency(f"{what} needs {_NAMES.get(name, name)}, which is not installed: "
                                f"{INSTALL_HINTS.get(name, f'pip install {name}')}")
    return module

"""``python -m tarnex_zero ...`` is ``tarnex-zero ...``."""
from .cli import entry

if __name__ == "__main__":
    entry()

"""``python -m tarnex_zero ...`` is ``tarnex-zero ...``."""
import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())

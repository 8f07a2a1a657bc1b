"""The --help formatter of every tarnex-zero command."""
from __future__ import annotations

import argparse


class HelpFormatter(argparse.ArgumentDefaultsHelpFormatter):
    """Adds "(default: X)" only where there is one to show: not for None or an off switch's False, and
    not where the help text already says what the default is."""

    def _get_help_string(self, action):
        text = action.help or ""
        if action.default is None or action.default is False or "(default" in text or "default:" in text:
            return action.help
        return super()._get_help_string(action)

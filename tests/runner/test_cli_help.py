"""Every command's --help: each option says its default once, and only when there is one."""
import re

import pytest

from runner_helpers import cli


def _entries(text: str) -> dict[str, str]:
    """The help entries by option, each joined into one line."""
    entries: dict[str, str] = {}
    name = None
    for line in text.splitlines():
        match = re.match(r"  (-[-\w]+(?:,? [^ ].*?)?)(?:  +(.*))?$", line)
        if match and line.startswith("  -"):
            name = match.group(1).split()[0].rstrip(",")
            entries[name] = match.group(2) or ""
        elif name and line.startswith("    "):
            entries[name] += " " + line.strip()
        else:
            name = None
    return entries


@pytest.mark.parametrize("command", ["selfplay", "train", "arena", "loop", "show"])
def test_help_states_each_default_once(command):
    result = cli(command, "--help")
    assert result.returncode == 0, result.stderr
    entries = _entries(result.stdout)
    assert "-h" in entries and len(entries) > 3
    for option, text in entries.items():
        assert "(default: None)" not in text, (option, text)
        assert "(default: False)" not in text, (option, text)
        assert len(re.findall(r"\(default", text)) <= 1, (option, text)

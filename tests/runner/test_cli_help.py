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


@pytest.mark.parametrize("command", ["selfplay", "train", "arena", "loop", "show"])
def test_every_option_says_what_it_does_and_its_default(command):
    """No option is a bare name: each has a text, and one with a default value shows it."""
    import argparse

    from tarnex_zero.cli import build_parser

    (commands,) = [a for a in build_parser()._actions if isinstance(a, argparse._SubParsersAction)]
    parser = commands.choices[command]
    entries = _entries(cli(command, "--help").stdout)
    for action in parser._actions:
        if not action.option_strings or action.help == argparse.SUPPRESS:
            continue
        text = entries[action.option_strings[0]]
        assert text.strip(), (command, action.option_strings)
        if action.default not in (None, False, argparse.SUPPRESS):
            assert "default" in text, (command, action.option_strings, text)


def test_an_option_of_several_commands_looks_the_same_in_each():
    """Shared options come from one definition (cli.options): the same type, metavar and choices
    in every command that takes them."""
    import argparse

    from tarnex_zero.cli import build_parser

    parser = build_parser()
    (commands,) = [a for a in parser._actions if isinstance(a, argparse._SubParsersAction)]
    seen: dict[str, dict] = {}
    for name, sub in commands.choices.items():
        for action in sub._actions:
            for option in action.option_strings:
                seen.setdefault(option, {})[name] = (action.type, action.metavar, action.choices, action.nargs)
    shared = {option: by for option, by in seen.items() if len(by) > 1 and option not in ("-h", "--help", "--out")}
    assert {"--no-progress", "--in-flight", "--threads", "--seed", "--backend", "--workers", "--batch-size",
            "--window-min"} <= set(shared)
    for option, by in shared.items():
        assert len(set(by.values())) == 1, (option, by)

"""Options that several tarnex-zero commands take, each defined once.

An option's name, type, default (where the commands share it), metavar and choices live here;
its help text too where the commands say the same, and otherwise each command passes its own
wording (the loop's --backend, say, covers self-play and the arena, the selfplay command's only
its own games). ``command`` makes a subcommand's parser with the formatter every command uses.
"""
from __future__ import annotations

import argparse
from dataclasses import dataclass
from pathlib import Path

from ..base.ray_options import BACKENDS
from ..networks.features import FORMATS
from ..networks.shape import POLICY_HEADS
from ..play.settings import (DEFAULT_FIRST_PLAY, DEFAULT_GUMBEL_K, DEFAULT_ROOT, DEFAULT_SAMPLE_MOVES, FIRST_PLAY,
                             POLICY_TARGETS, ROOTS)
from .help import HelpFormatter

NO_PROGRESS_BAR = "no progress bar (the summary is still printed)"
NO_PROGRESS_LINE = "no progress line"
IN_FLIGHT = "games played at once"
IN_FLIGHT_BY_PIPELINE = ("games played at once (default: 16 for each pipeline, see --threads; "
                         "with --backend ray, 16 on each worker)")
SUMMARY_JSON = "also write the end-of-run summary to FILE as JSON"
RAY_ADDRESS = "the Ray cluster (auto, HOST:PORT or ray://HOST:PORT); default: Ray on this machine"


def number(text: str) -> float:
    """An option's value as a float; a one-line refusal for anything else."""
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None


def folder(text: str) -> Path:
    """An option naming a folder; an empty value (the current folder, by accident) is refused."""
    if not text.strip():
        raise argparse.ArgumentTypeError("must name a folder (an empty one would mean the current folder)")
    return Path(text)


def command(commands, name: str, *, help: str, description: str) -> argparse.ArgumentParser:
    """A subcommand's parser, with the help formatter of every command."""
    return commands.add_parser(name, help=help, description=description, formatter_class=HelpFormatter)


def no_progress(parser, help: str = NO_PROGRESS_LINE) -> None:
    parser.add_argument("--no-progress", action="store_true", help=help)


def summary_json(parser) -> None:
    parser.add_argument("--summary-json", type=Path, default=None, metavar="FILE", help=SUMMARY_JSON)


def in_flight(parser, default: int, help: str = IN_FLIGHT) -> None:
    parser.add_argument("--in-flight", type=int, default=default, metavar="N", help=help)


def game_threads(parser, help: str) -> None:
    """--threads of the commands that play games: how many search at the same moment."""
    parser.add_argument("--threads", type=int, default=None, metavar="T", help=help)


def seed(parser, default: int | None, help: str) -> None:
    parser.add_argument("--seed", type=int, default=default, help=help)


def sims(parser, default: int, help: str) -> None:
    """--sims of the arena and the loop (selfplay names it --sims-per-move, with --sims as an alias)."""
    parser.add_argument("--sims", type=int, default=default, metavar="S", help=help)


def sample_moves(parser, help: str) -> None:
    parser.add_argument("--sample-moves", type=int, default=DEFAULT_SAMPLE_MOVES, metavar="M", help=help)


def device(parser, help: str, default: str = "cpu") -> None:
    parser.add_argument("--device", default=default, help=help)


def network_shape(parser, *, blocks: int, channels: int, blocks_help: str, channels_help: str) -> None:
    """--blocks and --channels of a residual network to train."""
    parser.add_argument("--blocks", type=int, default=blocks, help=blocks_help)
    parser.add_argument("--channels", type=int, default=channels, help=channels_help)


def input_format(parser, default: int, help: str) -> None:
    """--input-format of a network to make (networks.features)."""
    parser.add_argument("--input-format", type=int, choices=FORMATS, default=default, help=help)


def network_levers(parser, *, policy_head: str, global_pool: bool) -> None:
    """--policy-head and --global-pool of a residual network to train."""
    parser.add_argument("--policy-head", choices=POLICY_HEADS, default=policy_head,
                        help="dense: 1x1 conv to 2 channels and a dense layer to the 400 logits (most of a small "
                             "network's weights); conv: 1x1 convs with a bias pooled over the board, one logit a cell")
    parser.add_argument("--global-pool", action=argparse.BooleanOptionalAction, default=global_pool,
                        help="every other residual block (the second, the fourth, ...) adds to its channels a bias "
                             "from a few channels' mean and maximum over the board "
                             f"(default: {'on' if global_pool else 'off'})")


def batch_size(parser, default: int, help: str | None = None) -> None:
    parser.add_argument("--batch-size", type=int, default=default, metavar="B", help=help)


def window(parser, *, low: int, high: int, low_help: str, high_help: str) -> None:
    """--window-min and --window-max of the training window."""
    parser.add_argument("--window-min", type=int, default=low, metavar="N", help=low_help)
    parser.add_argument("--window-max", type=int, default=high, metavar="N", help=high_help)


def first_play(parser) -> None:
    parser.add_argument("--first-play", choices=FIRST_PLAY, default=DEFAULT_FIRST_PLAY,
                        help="the value a search gives a child it has not visited: loss (0, as the self-play "
                             "module's searches do) or parent (the mean value of the node's visited children, "
                             "so that a few simulations compare several children); native games only")


def root(parser, match: bool = False) -> None:
    """--root and --gumbel-k: how a native search's root spends its simulations."""
    played = ("a match plays the best surviving action, with Gumbel noise only in the moves --sample-moves "
              "samples" if match else
              "self-play draws the Gumbel noise in the moves --sample-moves samples and then plays the best "
              "survivor without noise; train on --policy-target improved")
    parser.add_argument("--root", choices=ROOTS, default=DEFAULT_ROOT,
                        help="puct: the root selects by PUCT with Dirichlet noise (as the self-play module's "
                             "searches); gumbel: it samples --gumbel-k actions without replacement (Gumbel-top-k "
                             "over the priors' logits) and spends the simulations on them by sequential halving, "
                             f"PUCT below the root ({played}); native games only")
    parser.add_argument("--gumbel-k", type=int, default=DEFAULT_GUMBEL_K, metavar="K",
                        help="actions a Gumbel root samples (at most the legal ones)")


def playout_cap(parser) -> None:
    """--playout-cap and --fast-sims: full searches for a share of the moves, cheap ones for the rest."""
    parser.add_argument("--playout-cap", type=number, default=1.0, metavar="P",
                        help="share of the moves searched with the full simulations; the others get a cheap "
                             "search of --fast-sims without root noise, and train only the value (1: every "
                             "move is fully searched); native games only")
    parser.add_argument("--fast-sims", type=int, default=None, metavar="S",
                        help="simulations of a cheap search (default: a quarter of the full ones, at least 1)")


def precision(parser, help: str = "float: the network as trained; int8: its int8 export (train --int8) on ONNX "
                                  "Runtime, faster on most CPUs") -> None:
    parser.add_argument("--precision", choices=("float", "int8"), default="float", help=help)


def policy_target(parser, default: str) -> None:
    parser.add_argument("--policy-target", choices=POLICY_TARGETS, default=default,
                        help="the policy's training target: the root's visit fractions, or the search's improved "
                             "policy (the priors raised by the children's values; records of native games)")


def max_unreadable(parser, default: float) -> None:
    parser.add_argument("--max-unreadable", type=float, default=default, metavar="SHARE",
                        help="record files that cannot be read are skipped and counted in the summary; training "
                             "is refused when every file of a folder is unreadable or more than this share of all "
                             "files are (1: train on whatever can be read)")


def learning_rate(parser, help: str) -> None:
    parser.add_argument("--lr", type=float, default=None, help=help)


@dataclass(frozen=True)
class RayHelp:
    """How a command words the options of its Ray cluster group."""

    title: str
    backend: str
    workers: str
    cpus_per_worker: str
    address: str = RAY_ADDRESS


def ray_cluster(parser, words: RayHelp):
    """The group --backend, --address, --workers and --cpus-per-worker; returned for the options a
    command adds to it."""
    group = parser.add_argument_group(words.title)
    group.add_argument("--backend", choices=BACKENDS, default="local", help=words.backend)
    group.add_argument("--address", default=None, metavar="ADDR", help=words.address)
    group.add_argument("--workers", type=int, default=None, metavar="N", help=words.workers)
    group.add_argument("--cpus-per-worker", type=int, default=1, metavar="C", help=words.cpus_per_worker)
    return group

"""The ``tarnex-zero train`` subcommand: argument parsing and the run's lines and exit status."""
from __future__ import annotations

import argparse
import signal
import sys
from pathlib import Path

from ..base.errors import WriteFailed
from ..base.exits import EXIT_FAILED, EXIT_INTERRUPTED, EXIT_OK, EXIT_TERMINATED, EXIT_USAGE
from ..base.files import write_json
from ..base.output import program
from ..base.signals import SignalStopped, StopSignals
from ..training import OPTIMIZERS, SCHEDULES, TEACHER_TARGETS, TrainError, TrainSettings, train
from . import options as O


def add_parser(commands) -> argparse.ArgumentParser:
    d = TrainSettings(data=[], out=Path("."))
    tp = O.command(
        commands, "train",
        help="train the residual network on self-play records",
        description=(
            "Trains the residual network on the newest positions of one or more record folders (oldest "
            "first) and writes OUT/checkpoint.pt (selfplay --checkpoint plays with it), OUT/checkpoint.onnx "
            "(for --network onnx), OUT/metrics.jsonl and OUT/curves.png. The checkpoint is rewritten as "
            "training goes, so Ctrl-C or a kill loses at most the step in progress and the same command "
            "continues the run."
        ),
    )
    tp.add_argument("records", nargs="+", type=Path, metavar="RECORDS",
                    help="folders of self-play records, oldest first (the window takes the newest games)")
    tp.add_argument("--out", type=Path, required=True, default=argparse.SUPPRESS,
                    help="folder for the checkpoint, metrics and curves")
    tp.add_argument("--init", type=Path, default=None, metavar="CHECKPOINT",
                    help="start from this network instead of a random one (its shape wins over --blocks, "
                         "--channels, --policy-head and --global-pool); the name default is the network that comes "
                         "with the package")
    O.no_progress(tp, O.NO_PROGRESS_BAR)
    O.summary_json(tp)
    net = tp.add_argument_group("the network")
    O.network_shape(net, blocks=d.blocks, channels=d.channels, blocks_help="residual blocks",
                    channels_help="channels of each block")
    O.input_format(net, d.input_format, "what a new network sees: 1, the five planes; 2, also the piece in "
                   "progress, every player's corners and pieces left and the cells the mover may not cover "
                   "(played by the native games only; --init and a continued run keep their network's)")
    O.network_levers(net, policy_head=d.policy_head, global_pool=d.global_pool)
    net.add_argument("--threads", type=int, default=None, metavar="T",
                     help="PyTorch threads (default: every core this process may use)")
    O.device(net, "PyTorch device, e.g. cuda", d.device)
    net.add_argument("--bfloat16", action="store_true",
                     help="run the steps' convolutions and linear layers in bfloat16 (the weights, the optimiser "
                          "and the losses stay float32): 1.2 to 1.6 times float32's positions a second for a 2 x 32 "
                          "network where the processor has bfloat16 instructions (AVX512-BF16, AMX), slower where "
                          "it has not; the losses differ from float32's by about a hundredth")
    net.add_argument("--no-onnx", action="store_true", help="write no ONNX file at the end")
    net.add_argument("--int8", action="store_true",
                     help="also write OUT/checkpoint.int8.onnx, the network statically quantized to 8 bits "
                          "(--precision int8 serves it), calibrated on a few hundred positions of the window and "
                          "written only if it meets --int8-agreement and --int8-value-gap against the float "
                          "network on held-out positions")
    net.add_argument("--int8-agreement", type=float, default=d.int8_min_agreement, metavar="SHARE",
                     help="least share of held-out positions where the int8 network's best legal cell is the "
                          "float network's")
    net.add_argument("--int8-value-gap", type=float, default=d.int8_max_value_gap, metavar="GAP",
                     help="largest difference of a value (0 to 1) between the int8 and the float network on the "
                          "held-out positions")
    data = tp.add_argument_group("the data")
    O.window(data, low=d.window_min, high=d.window_max,
             low_help="the window holds every position up to N, and grows more slowly beyond",
             high_help="the window's cap")
    data.add_argument("--validation", type=float, default=d.validation, metavar="FRACTION",
                      help="share of the games (whole record files) held out for validation")
    O.max_unreadable(data, d.max_unreadable)
    data.add_argument("--reuse", type=float, default=d.reuse,
                      help="the run never takes more than this many passes over its training positions")
    opt = tp.add_argument_group("the optimisation")
    opt.add_argument("--steps", type=int, default=None,
                     help="batches to train (default and cap: --reuse passes over the training positions); a "
                          "larger number takes a finished run on to it")
    O.batch_size(opt, d.batch_size, "positions a training step takes")
    opt.add_argument("--optimizer", choices=OPTIMIZERS, default=d.optimizer,
                     help="adamw, or sgd with Nesterov momentum")
    O.learning_rate(opt, "peak learning rate (default: 1e-3 for adamw, 0.02 for sgd)")
    opt.add_argument("--schedule", choices=SCHEDULES, default=d.schedule,
                     help="after the warm-up: cosine decay to a twentieth of --lr, or constant")
    opt.add_argument("--warmup", type=int, default=None, metavar="STEPS",
                     help="linear warm-up steps (default: a twentieth of the steps, at most 100)")
    opt.add_argument("--weight-decay", type=float, default=d.weight_decay,
                     help="decoupled weight decay on the weights of convolutions and linear layers")
    opt.add_argument("--momentum", type=float, default=d.momentum, help="sgd's momentum")
    opt.add_argument("--value-weight", type=float, default=d.value_weight,
                     help="weight of the value loss against the policy loss")
    O.policy_target(opt, d.policy_target)
    opt.add_argument("--teacher-target", choices=TEACHER_TARGETS, default=d.teacher_target,
                     help="the target of a teacher's move (one without a search): its chosen cell, or the cells of "
                          "the piece it is laying not yet picked, alike")
    O.seed(opt, d.seed, "seed of the initial network and the batch order")
    opt.add_argument("--validate-every", type=int, default=d.validate_every, metavar="STEPS",
                     help="measure the held-out games every STEPS steps (and after the first and the last step)")
    opt.add_argument("--log-every", type=int, default=d.log_every, metavar="STEPS",
                     help="write the training metrics every STEPS steps (and after the first and the last step)")
    opt.add_argument("--save-every", type=int, default=None, metavar="STEPS",
                     help="write the checkpoint every STEPS steps (default: after every step, unless writing "
                          "would take over a tenth of the time)")
    tp.set_defaults(handler=run)
    return tp


def settings_from(args):
    return TrainSettings(
        data=list(args.records), out=args.out, init=args.init, blocks=args.blocks, channels=args.channels,
        input_format=args.input_format,
        policy_head=args.policy_head, global_pool=args.global_pool,
        batch_size=args.batch_size, steps=args.steps, reuse=args.reuse, window_min=args.window_min,
        window_max=args.window_max, optimizer=args.optimizer, lr=args.lr, momentum=args.momentum,
        weight_decay=args.weight_decay, schedule=args.schedule, warmup=args.warmup,
        value_weight=args.value_weight, policy_target=args.policy_target,
        teacher_target=args.teacher_target, validation=args.validation,
        max_unreadable=args.max_unreadable,
        validate_every=args.validate_every,
        log_every=args.log_every, save_every=args.save_every, seed=args.seed, threads=args.threads,
        precision="bfloat16" if args.bfloat16 else "float32",
        device=args.device, onnx=not args.no_onnx, int8=args.int8, int8_min_agreement=args.int8_agreement,
        int8_max_value_gap=args.int8_value_gap, progress=not args.no_progress,
    )


def run(args) -> int:
    settings = settings_from(args)
    # SIGTERM and SIGHUP outside the trainer's own handling of them (which stops at the end of a
    # step) are handled like Ctrl-C.
    stop = StopSignals((signal.SIGTERM, signal.SIGHUP), raise_as=SignalStopped).install()
    try:
        summary = train(settings)
    except TrainError as exc:
        print(f"{program()}: error: {str(exc).splitlines()[0]}", file=sys.stderr)
        return EXIT_USAGE
    except ValueError as exc:  # a checkpoint that does not load, a bad device
        print(f"{program()}: error: {str(exc).splitlines()[0]}", file=sys.stderr)
        return EXIT_USAGE
    except WriteFailed as exc:  # before the summary (a full disk as a run is continued)
        print(f"{program()}: error: {exc}", file=sys.stderr)
        return EXIT_FAILED
    except SignalStopped:
        print(f"{program()}: stopped by a signal before training began", file=sys.stderr)
        return EXIT_TERMINATED
    finally:
        stop.uninstall()
    for line in summary.lines():
        print(line, flush=True)
    if summary.error is not None:
        print(f"{program()}: error: {summary.error}", file=sys.stderr)
    if args.summary_json is not None:
        try:
            write_json(args.summary_json, summary.as_dict())
        except OSError as exc:
            print(f"{program()}: error: the summary could not be written to {str(args.summary_json)!r}: "
                  f"{exc.strerror or exc}", file=sys.stderr)
            return EXIT_FAILED
    if summary.error is not None:
        return EXIT_FAILED
    if summary.interrupted:
        signalled = stop.signum is not None or summary.stopped_by not in (None, "SIGINT")
        return EXIT_TERMINATED if signalled else EXIT_INTERRUPTED
    return EXIT_OK

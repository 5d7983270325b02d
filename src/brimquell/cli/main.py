"""The ``brimquell`` command line.

    brimquell plan [WORLD] --start X Y --goal X Y --states N --k K --seed S -o plan.png

Each subcommand is one ``add_<name>_command(subparsers)`` function that registers its
parser and sets ``func`` to the function that runs it (``plan`` in ``plan.py``;
``problems``, ``batch`` and ``bench`` in ``batch.py``; the options they share in
``options.py``); ``main`` dispatches.
"""

from __future__ import annotations

import argparse
import sys

from .batch import add_batch_command, add_bench_command, add_problems_command
from .plan import add_plan_command


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="brimquell", description="Sampling-based path planning in the plane."
    )
    subparsers = parser.add_subparsers(dest="command", metavar="COMMAND")
    subparsers.required = True
    add_plan_command(subparsers)
    # Many problems at once: problem files, parallel batches, sweeps.
    add_problems_command(subparsers)
    add_batch_command(subparsers)
    add_bench_command(subparsers)
    return parser


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    import brimquell as bq

    try:
        return args.func(args)
    except (ValueError, bq.NoPathError, OSError) as e:
        print(f"brimquell {args.command}: {e}", file=sys.stderr)
        return 1

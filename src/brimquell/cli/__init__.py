"""The ``brimquell`` command line."""

from .main import build_parser, main

__all__ = ["build_parser", "main"]

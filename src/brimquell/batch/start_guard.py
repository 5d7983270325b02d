"""Refusing batch runs that would start themselves again in every fresh worker process."""

from __future__ import annotations

import concurrent.futures as cf
import multiprocessing
import os
import sys

_GUARD = 'if __name__ == "__main__":'


def check_start(executor, workers, scheduler) -> None:
    """Refuse a run that would start itself over and over: one started while a worker
    process imports the main module, and one started by the main module's top-level
    code outside ``if __name__ == "__main__":`` when it runs on fresh worker processes
    (each of which imports the main module first, and so would start the run again)."""
    if getattr(multiprocessing.current_process(), "_inheriting", False):
        raise RuntimeError(
            "a batch run was started while this worker process was importing the main "
            "module; start runs in the main module only under %s" % _GUARD
        )
    if executor is None and scheduler is None:
        fresh = (workers or os.cpu_count() or 1) != 1
    elif isinstance(executor, cf.ProcessPoolExecutor):
        context = getattr(executor, "_mp_context", None)
        method = context.get_start_method() if context is not None else None
        fresh = method in ("spawn", "forkserver")
    else:
        fresh = False
    if fresh:
        where = _unguarded_main_line()
        if where is not None:
            raise RuntimeError(
                "%s, line %d starts a batch run on worker processes outside %s: every "
                "worker process imports the main module and would run it again. Put the "
                "code that starts the run under %s" % (where + (_GUARD, _GUARD))
            )


def _unguarded_main_line():
    """(file, line) of the main module's top-level code that leads to this call when
    that line is not under ``if __name__ == "__main__":`` and a fresh worker process
    would import the main module; otherwise None."""
    main = sys.modules.get("__main__")
    if main is None:
        return None
    name = getattr(getattr(main, "__spec__", None), "name", None)
    if name is not None:
        if name == "__main__" or name.endswith(".__main__"):
            return None  # a package's __main__ is not imported again
    elif getattr(main, "__file__", None) is None:
        return None  # an interactive session or -c: nothing to import again
    frame = sys._getframe(1)
    while frame is not None:
        if frame.f_globals is vars(main) and frame.f_code.co_name == "<module>":
            break
        frame = frame.f_back
    else:
        return None
    filename, line = frame.f_code.co_filename, frame.f_lineno
    blocks = _guarded_blocks(filename)
    if blocks is None:  # no source to read: cannot tell
        return None
    if any(first <= line <= last for first, last in blocks):
        return None
    return filename, line


_blocks = {}  # file name -> ((mtime, size), its guarded blocks)


def _guarded_blocks(filename):
    """The (first, last) lines of the blocks of ``filename`` that run only in the main
    process (under ``if __name__ == "__main__":``, or the ``else`` of its negation), or
    None when the file cannot be read and parsed. Parsed once per version of the file:
    a run starts with this check, and a long script takes milliseconds to parse."""
    try:
        st = os.stat(filename)
        version = (st.st_mtime_ns, st.st_size)
        known = _blocks.get(filename)
        if known is not None and known[0] == version:
            return known[1]
        import ast

        with open(filename, "rb") as f:
            tree = ast.parse(f.read(), filename)
    except Exception:
        return None
    blocks = []
    for node in ast.walk(tree):
        if isinstance(node, ast.If):
            sense = _guard_sense(node.test)
            block = node.body if sense == "==" else node.orelse if sense == "!=" else None
            if block:
                blocks.append((block[0].lineno, block[-1].end_lineno))
    _blocks[filename] = version, blocks
    return blocks


def _guard_sense(test):
    """'==' for a test ``__name__ == "__main__"`` (also within ``and``), '!=' for its
    negation, else None."""
    import ast

    if isinstance(test, ast.BoolOp) and isinstance(test.op, ast.And):
        return "==" if any(_guard_sense(v) == "==" for v in test.values) else None
    if not (isinstance(test, ast.Compare) and len(test.ops) == 1):
        return None
    sides = [test.left, test.comparators[0]]
    names = [isinstance(x, ast.Name) and x.id == "__name__" for x in sides]
    mains = [isinstance(x, ast.Constant) and x.value == "__main__" for x in sides]
    if not (any(names) and any(mains)):
        return None
    if isinstance(test.ops[0], ast.Eq):
        return "=="
    if isinstance(test.ops[0], ast.NotEq):
        return "!="
    return None

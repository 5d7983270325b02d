"""``brimquell.sweep``: parameter sweeps; the module itself is ``brimquell.batch.sweep``.

This name is the same module object, so ``import brimquell.sweep`` and pickles that
name it keep working.
"""

import sys

from .batch import sweep as _module

sys.modules[__name__] = _module

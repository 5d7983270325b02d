"""``brimquell.store``: the result store; the module itself is ``brimquell.storage.results``.

This name is the same module object, so ``import brimquell.store`` and pickles that
name it keep working.
"""

import sys

from .storage import results as _module

sys.modules[__name__] = _module

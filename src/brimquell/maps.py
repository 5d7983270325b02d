"""``brimquell.maps``: occupancy-grid maps; the module itself is ``brimquell.world.maps``.

This name is the same module object, so ``import brimquell.maps`` and pickles that
name it keep working.
"""

import sys

from .world import maps as _module

sys.modules[__name__] = _module

"""Fixtures shared by the test modules."""

import signal

import pytest
from common import UNIT_SQUARE_CCW, UNIT_SQUARE_CW

import _brimquell

# A run started in the background without job control (`cmd &` in a script) inherits
# SIGINT ignored, and passes that on to every program the tests start: those that
# interrupt a child on purpose would see it carry on. Programs started from here get
# the default again.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def unit_square():
    """The solid unit square (0, 0), (1, 0), (1, 1), (0, 1)."""
    return _brimquell.Polygon(UNIT_SQUARE_CCW)


@pytest.fixture
def unit_square_cw():
    """The hollow unit square (0, 0), (0, 1), (1, 1), (1, 0)."""
    return _brimquell.Polygon(UNIT_SQUARE_CW)


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "cluster: starts a Dask scheduler and workers as programs of their own "
        "(deselect with -m 'not cluster')",
    )
    config.addinivalue_line(
        "markers",
        "slow: takes seconds by nature (starts clusters, kills and restarts workers, runs "
        "every README example); scripts/test.sh leaves these out unless -m says otherwise",
    )

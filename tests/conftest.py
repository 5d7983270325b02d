"""Fixtures shared by the test modules."""
import numpy as np
import pytest

import _brimquell

# The unit square listed counter-clockwise (a solid polygon) and clockwise (hollow).
UNIT_SQUARE_CCW = np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
UNIT_SQUARE_CW = np.array([[0.0, 0.0], [0.0, 1.0], [1.0, 1.0], [1.0, 0.0]])


@pytest.fixture
def unit_square():
    """The solid unit square (0, 0), (1, 0), (1, 1), (0, 1)."""
    return _brimquell.Polygon(UNIT_SQUARE_CCW)


@pytest.fixture
def unit_square_cw():
    """The hollow unit square (0, 0), (0, 1), (1, 1), (1, 0)."""
    return _brimquell.Polygon(UNIT_SQUARE_CW)

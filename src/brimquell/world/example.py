"""The built-in demo world: ``World.example()``, the command line without a world file
and ``examples/plan.py`` all use this one definition."""

BOUNDS = (0.0, 0.0, 10.0, 10.0)
START = (0.5, 0.5)
GOAL = (9.5, 9.5)

OBSTACLES = {
    # A bar lying across the start-goal diagonal.
    "bar": [(1.6, 5.4), (5.4, 1.6), (6.4, 2.6), (2.6, 6.4)],
    # An L-shaped wall around the goal corner; the way in is from the right or over the top.
    "L wall": [(5.8, 7.0), (9.0, 7.0), (9.0, 7.6), (6.4, 7.6), (6.4, 9.2), (5.8, 9.2)],
    # A U-shaped cup open to the left: a dead end.
    "U cup": [
        (6.8, 3.4),
        (9.2, 3.4),
        (9.2, 6.0),
        (6.8, 6.0),
        (6.8, 5.4),
        (8.6, 5.4),
        (8.6, 4.0),
        (6.8, 4.0),
    ],
    # A triangle narrowing the route past the top of the bar.
    "triangle": [(0.9, 7.4), (3.2, 7.0), (2.2, 8.9)],
    # A hexagon narrowing the route past the bottom of the bar.
    "hexagon": [(3.2, 0.4), (4.0, 0.0), (4.8, 0.4), (4.8, 1.0), (4.0, 1.4), (3.2, 1.0)],
}

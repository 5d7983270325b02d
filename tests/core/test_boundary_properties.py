"""Every callable of _brimquell, and the main entry points of brimquell, under arrays of
every shape, dtype, layout and value class: each call returns what it documents or
raises a clear Python exception, never crashes, and leaves its objects answering as
before (see boundary_fuzz.py). Each group runs in a child interpreter."""

import pytest
from common import run_isolated

# Examples per group: enough to meet every callable with every kind of input several
# times, few enough to keep the whole run well under a minute.
EXAMPLES = 300


@pytest.mark.parametrize("group", ["geometry", "kdtree", "roadmap", "planning", "package"])
def test_every_call_returns_its_documented_shape_or_raises_clearly(group):
    result = run_isolated(
        f"""
        import boundary_fuzz
        boundary_fuzz.run({group!r}, {EXAMPLES})
    """,
        timeout=600,
    )
    last_call = result.stderr.strip().splitlines()[-40:]
    assert result.returncode == 0, "\n".join(last_call)
    outcomes = result.json()
    # Every callable of the group was reached, and some calls got through.
    import boundary_fuzz

    assert {k.split(":")[0] for k in outcomes} == set(boundary_fuzz.CALLS[group])
    assert any(k.endswith(":ok") for k in outcomes)

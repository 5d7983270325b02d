"""Result storage: results streamed to disk as they arrive, and runs that resume where they stopped.

A result store is a folder of parts written one at a time, each a complete file
renamed into place only when whole, so a run stopped at any moment (Ctrl-C, a killed
process, a lost machine) leaves only whole parts behind:

- ``results.parquet/``: Parquet parts (pyarrow, ``brimquell[parquet]``). The folder is
  a Parquet dataset: ``pyarrow.parquet.read_table``, ``pandas.read_parquet`` and Dask
  read it as one table (the run's ``_brimquell.json`` is skipped, as are names that
  start with ``_`` or ``.``).
- any other name: ``.npz`` parts (numpy only).

Columns: ``index``, ``status``, ``error``, ``start`` and ``goal`` (x, y), ``path``
(its states, start first), ``length``, ``cost``, ``roadmap_seed``,
``roadmap_states``, ``roadmap_edges``, ``build_time``, ``plan_time``, ``reused``,
``world_key``, ``error_kind`` (whose an error is: ``"problem"`` or ``"run"``; a
resumed run computes the run's errors again), ``robot`` (the robot's record as JSON
text, "" for a point), ``motion`` (the motion model's record as JSON text, "" for
straight motions), ``start_theta``, ``goal_theta`` and ``path_theta`` (the headings of
poses: a footprint's, or any robot's with a motion model; NaN for points),
``problem_key`` (a digest of world, start and goal) and ``params_key`` (a digest of the
problem's parameters, its robot and motion model included); the two keys check that a
resumed run is given the same problems. Folders written before ``error_kind``,
``params_key``, the robot columns and the motion column existed still load and resume
(their errors count as the problems', their results are a point's, moving straight).

One run writes to a folder at a time: ``plan_to_file`` holds a lock on the folder's
``.lock`` file while it runs (the operating system releases it when the process ends,
however it ends), and a second run on the same folder is refused.

When an index is stored more than once (a run's error retried by a later run), the
row written last is the result; the resumed run drops the older rows once it is done.

``columns`` turns results into columns and back and writes and reads the parts,
``store`` is the folder (``ResultStore``), ``run`` the run that fills it
(``plan_to_file``) and ``load_results``.
"""

from .run import load_results, plan_to_file
from .store import ResultStore

__all__ = ["ResultStore", "load_results", "plan_to_file"]

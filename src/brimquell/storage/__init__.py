"""Result storage: a folder of Parquet or .npz parts that a run resumes."""

from .results import ResultStore, load_results, plan_to_file

__all__ = ["ResultStore", "load_results", "plan_to_file"]

#!/usr/bin/env bash
# Lint, format and type check: ruff for Python (rules and files in pyproject.toml),
# clang-format for C++ (.clang-format) and mypy over src/brimquell (its settings in
# pyproject.toml; the native modules through their stubs), with the tool versions of
# pyproject.toml's `lint` group, and the package's import layers (scripts/check_layers.py:
# imports point down the layer table, no two modules import each other). Runs every
# check and fails if any fails.
#   bash scripts/lint.sh         check only
#   bash scripts/lint.sh --fix   rewrite the files instead (safe ruff fixes, formatting;
#                              mypy has nothing to rewrite)
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --deps-only || exit 1
BIN=.venv/bin

mapfile -t cxx < <(find src tests bench examples -name '*.cpp' -o -name '*.hpp' -o -name '*.h' | sort)

if [ "${1:-}" = "--fix" ]; then
  "$BIN/ruff" check --fix .
  "$BIN/ruff" format .
  "$BIN/clang-format" -i "${cxx[@]}"
  exit 0
fi

failed=()
"$BIN/ruff" check . || failed+=("ruff check")
"$BIN/ruff" format --check . || failed+=("ruff format")
"$BIN/clang-format" --dry-run --Werror "${cxx[@]}" || failed+=("clang-format")
"$BIN/mypy" || failed+=("mypy")
"$BIN/python" scripts/check_layers.py || failed+=("import layers")
if [ ${#failed[@]} -gt 0 ]; then
  echo "lint: failed: ${failed[*]} (bash scripts/lint.sh --fix rewrites what the formatters own)" >&2
  exit 1
fi
echo "lint: ruff, clang-format (${#cxx[@]} C++ files), mypy and import layers clean"

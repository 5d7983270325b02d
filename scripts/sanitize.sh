#!/usr/bin/env bash
# Builds the module and the core's C++ tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (build/sanitize, incrementally; the module goes to
# build/sanitize/site, not into .venv) and runs the C++ tests and the whole pytest suite
# under them. Extra arguments go to pytest. Any sanitizer report aborts the process
# that met it, so it fails a test (or the run); ASan's reports are also kept in
# build/sanitize/logs (UBSan's go to standard error, which the combined runtime keeps).
#
# The interpreter itself is not instrumented, so the ASan runtime is preloaded into it
# (and into every child process the tests start), and leak detection is off: the
# interpreter keeps plenty of memory alive until exit on purpose.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --deps-only
VPY="$PWD/.venv/bin/python"
OUT="$PWD/build/sanitize"
SITE="$OUT/site"
LOGS="$OUT/logs"

echo "sanitize: building with -fsanitize=address,undefined" >&2
"$VPY" -m pip install -q --no-build-isolation --no-deps --upgrade --target "$SITE" \
  -Cbuild-dir="$OUT/build" -Ccmake.build-type=RelWithDebInfo \
  -Ccmake.define.BRIMQUELL_SANITIZE=ON -Ccmake.define.BRIMQUELL_BUILD_TESTS=ON .

module=$(ls "$SITE"/_brimquell*.so)
asan_runtime=$(ldd "$module" | awk '/libasan/ {print $3}')
if [ -z "$asan_runtime" ]; then
  echo "sanitize: $module does not link the ASan runtime" >&2
  exit 1
fi
# The C++ runtime is preloaded too: ASan finds the functions it wraps (__cxa_throw)
# only in libraries loaded before it starts, and the interpreter itself is plain C.
preload="$asan_runtime $(ldd "$module" | awk '/libstdc\+\+/ {print $3}')"

rm -rf "$LOGS" && mkdir -p "$LOGS"
export ASAN_OPTIONS="detect_leaks=0:log_path=$LOGS/asan:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

status=0
echo "sanitize: C++ tests" >&2
ASAN_OPTIONS="${ASAN_OPTIONS/detect_leaks=0/detect_leaks=1}" "$OUT/build/brimquell_core_tests" \
  || status=1
ASAN_OPTIONS="${ASAN_OPTIONS/detect_leaks=0/detect_leaks=1}" "$OUT/build/brimquell_roadmap_io_tests" \
  || status=1
ASAN_OPTIONS="${ASAN_OPTIONS/detect_leaks=0/detect_leaks=1}" "$OUT/build/brimquell_steering_tests" \
  || status=1
ASAN_OPTIONS="${ASAN_OPTIONS/detect_leaks=0/detect_leaks=1}" "$OUT/build/brimquell_motion_tests" \
  || status=1

echo "sanitize: pytest with $preload preloaded" >&2
LD_PRELOAD="$preload" PYTHONPATH="$SITE" "$VPY" - <<PYEOF || status=1
import _brimquell
assert _brimquell.__file__.startswith("$SITE"), _brimquell.__file__
PYEOF
LD_PRELOAD="$preload" PYTHONPATH="$SITE" "$VPY" -m pytest -p no:cacheprovider "$@" || status=1

if compgen -G "$LOGS/*" >/dev/null; then
  echo "sanitize: sanitizer reports (in $LOGS):" >&2
  for f in "$LOGS"/*; do echo "== $f" >&2; head -n 60 "$f" >&2; done
  status=1
fi
if [ $status -eq 0 ]; then echo "sanitize: clean"; else echo "sanitize: FAILED" >&2; fi
exit $status

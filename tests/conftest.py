"""Fixtures shared by the test modules."""

import shutil
import signal
import subprocess
import sysconfig
from pathlib import Path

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


# ---------------------------------------------------------------------------
# Small extension modules compiled during the test run
# ---------------------------------------------------------------------------

SRC = Path(__file__).resolve().parent.parent / "src"


def _include_dirs():
    import pybind11

    dirs = [pybind11.get_include(), sysconfig.get_paths()["include"], str(SRC)]
    candidates = [Path("/usr/include/eigen3"), Path("/usr/local/include/eigen3")]
    # Without a system Eigen the build takes the one cmeel-eigen installs (a build
    # requirement), as CMakeLists.txt does.
    try:
        import importlib.metadata as metadata

        prefix = metadata.distribution("cmeel-eigen").locate_file("cmeel.prefix")
        candidates.append(Path(str(prefix), "include", "eigen3"))
    except metadata.PackageNotFoundError:
        pass
    dirs += [str(d) for d in candidates if Path(d, "Eigen", "Core").is_file()][:1]
    return dirs


@pytest.fixture(scope="session")
def build_extension(tmp_path_factory):
    """build_extension(name, sources, flags=()) -> directory holding the module.

    Compiles C++ sources (paths, or source text for files of their own) into an
    extension module `name` for this interpreter, one compiler process per source
    so that they run side by side. Skips when no C++ compiler is at hand.
    """
    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.skip("needs a C++ compiler")
    base = [compiler, "-std=c++17", "-O0", "-fPIC", "-fvisibility=hidden", "-w"]
    base += ["-I" + d for d in _include_dirs()]

    built = {}

    def build(name, sources, flags=()):
        key = (name, tuple(map(str, sources)), tuple(flags))
        if key not in built:
            built[key] = _build(name, sources, flags)
        return built[key]

    def _build(name, sources, flags):
        out = tmp_path_factory.mktemp(name)
        paths = []
        for i, source in enumerate(sources):
            if isinstance(source, str):
                path = out / f"source{i}.cpp"
                path.write_text(source)
                source = path
            paths.append(source)
        jobs = [
            (
                subprocess.Popen(
                    base + list(flags) + ["-c", str(p), "-o", str(out / f"{i}.o")],
                    stdout=subprocess.PIPE,
                    stderr=subprocess.STDOUT,
                    text=True,
                ),
                p,
            )
            for i, p in enumerate(paths)
        ]
        for job, path in jobs:
            log, _ = job.communicate(timeout=600)
            assert job.returncode == 0, f"compiling {path} failed:\n{log}"
        target = out / (name + sysconfig.get_config_var("EXT_SUFFIX"))
        link = subprocess.run(
            [
                compiler,
                "-shared",
                *flags,
                *[str(out / f"{i}.o") for i in range(len(paths))],
                "-o",
                str(target),
            ],
            capture_output=True,
            text=True,
            timeout=600,
        )
        assert link.returncode == 0, link.stdout + link.stderr
        return out

    return build


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "cluster: starts a Dask scheduler and workers as programs of their own "
        "(deselect with -m 'not cluster')",
    )
    config.addinivalue_line(
        "markers",
        "slow: takes seconds by nature (compiles, kills and restarts workers, runs every "
        "README example); deselect with -m 'not slow' for a quick run",
    )

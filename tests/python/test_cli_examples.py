"""The programs in examples/ run as written against the sensor emulator on 127.0.0.1.

CTest passes ORVANE_HALVEX_SIM (the emulator), ORVANE_EXAMPLE_C (the built C quick start) and,
when the Python module is built, ORVANE_PYTHONPATH (its folder) and ORVANE_EXAMPLES_DIR.
"""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from sim_process import free_udp_port, start_halvex_sim, stop

HALVEX_SIM = os.environ.get("ORVANE_HALVEX_SIM", "")
EXAMPLES = Path(os.environ.get("ORVANE_EXAMPLES_DIR", Path(__file__).parents[2] / "examples"))

pytestmark = pytest.mark.skipif(
    not HALVEX_SIM or not (os.environ.get("ORVANE_EXAMPLE_C") or os.environ.get("ORVANE_PYTHONPATH")),
    reason="the emulator and the examples are passed in by ctest (test cli_examples)")
FRAMES = 5


@pytest.fixture
def emulator():
    stream_port, control_port = free_udp_port(), free_udp_port()
    sim = start_halvex_sim(HALVEX_SIM, control_port, "--stream-port", str(stream_port),
                           "--multicast-interface", "127.0.0.1", "--state", "idle",
                           "--duration", "120")
    try:
        yield f"127.0.0.1:{control_port}", f"127.0.0.1:{stream_port}"
    finally:
        stop(sim)


def run_example(command, emulator, tmp_path, extra_env=None):
    sensor, stream = emulator
    env = dict(os.environ, ORVANE_INTERFACE_ADDR="127.0.0.1", ORVANE_LOG="warn")
    env.update(extra_env or {})
    out = tmp_path / "quickstart.orvn"
    r = subprocess.run([*command, sensor, stream, str(FRAMES), str(out)], cwd=tmp_path, env=env,
                       capture_output=True, text=True, timeout=90)
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"recorded {FRAMES} frames to {out}, played back {FRAMES}" in r.stdout
    assert out.stat().st_size > 36


def test_c_quick_start(emulator, tmp_path):
    binary = os.environ.get("ORVANE_EXAMPLE_C")
    if not binary:
        pytest.skip("ORVANE_EXAMPLE_C is not set (the C client interface is not built)")
    run_example([binary], emulator, tmp_path)


def test_python_quick_start(emulator, tmp_path):
    path = os.environ.get("ORVANE_PYTHONPATH")
    if not path:
        pytest.skip("ORVANE_PYTHONPATH is not set (the orvane_api module is not built)")
    env = {"PYTHONPATH": path}
    preload = os.environ.get("ORVANE_PYTHON_PRELOAD")
    if preload:
        # A sanitized module in the uninstrumented interpreter: the runtime goes first, and the
        # interpreter's deliberate leaks at exit are not reported (the C quick start and the
        # emulator keep leak detection).
        env.update(LD_PRELOAD=preload, ASAN_OPTIONS="detect_leaks=0:abort_on_error=1")
    run_example(["/usr/bin/python3", str(EXAMPLES / "quickstart.py")], emulator, tmp_path, env)

"""Shared fixtures of the orvane_api tests: loopback ports, the emulator programs, frame files."""
import os
import struct
import subprocess
import sys
import time

import pytest

import orvane_api
from sim_process import free_udp_port, start_halvex_sim, stop

WALL_M = 10.0


def emulator(name):
    """Path of an emulator program built with the module (set by CTest), or skip."""
    path = os.environ.get(name)
    if not path or not os.path.exists(path):
        pytest.skip(f"{name} is not set (run the tests through ctest)")
    return path


@pytest.fixture
def halvex_sim():
    """halvex-sim in Idle on loopback, streaming to a fixed local port; a wall 10 m ahead.
    Yields its control port and the stream's port."""
    program = emulator("ORVANE_HALVEX_SIM")
    control, stream = free_udp_port(), free_udp_port()
    proc = start_halvex_sim(
        program, control, "--stream-to", f"127.0.0.1:{stream}", "--state", "idle", "--scene",
        f"wall:{WALL_M}", "--serial", "42", "--product-id", "4", "--fps", "10", "--hfov", "45",
        "--duration", "60", "--log", "warn")
    try:
        yield control, stream
    finally:
        stop(proc)


def sim_config(control, stream):
    """A client configuration for the emulator of the halvex_sim fixture."""
    config = orvane_api.HalvexConfig()
    config.set_bind_addr(f"127.0.0.1:{stream}")
    config.set_group_addr("239.255.48.84")
    config.set_interface_addr("127.0.0.1")
    config.set_fpga_target_addr(f"127.0.0.1:{control}")
    return config


def run_python(code, env=None, timeout=60):
    """Runs `code` in a fresh interpreter with this module importable; returns the result."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.path.dirname(orvane_api.__file__)
    full_env.pop("ORVANE_LOG", None)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", code], env=full_env, capture_output=True,
                          text=True, timeout=timeout)


def wait_until(predicate, timeout_s, poll_s=0.01):
    end = time.monotonic() + timeout_s
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(poll_s)
    return predicate()


def record_frames(path, frames, **options):
    """Records `frames` into `path` (no time stamp in the name) and returns the statuses."""
    options.setdefault("timestamp_filename", False)
    with orvane_api.OrvaneRecorder(str(path), **options) as recorder:
        return [recorder.record_frame(f) for f in frames]


def patch_points(path, replacements):
    """Rewrites, in a recorded file, the x, y, z of points: {(x, y, z) found: (x, y, z) new}."""
    data = bytearray(path.read_bytes())
    for old, new in replacements.items():
        old_bytes = struct.pack("<3f", *old)
        at = data.find(old_bytes)
        assert at >= 0 and data.find(old_bytes, at + 1) < 0, "coordinates not unique in file"
        data[at:at + 12] = struct.pack("<3f", *new)
    path.write_bytes(bytes(data))

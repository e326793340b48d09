"""The programs in examples/ and the quick starts in README.md run as written against the
sensor emulator on 127.0.0.1, twice in a row each.

CTest passes ORVANE_HALVEX_SIM (the emulator), ORVANE_EXAMPLE_C (the built C quick start),
ORVANE_LIBRARY (liborvane.so), ORVANE_SANITIZE, ORVANE_SOURCE_DIR and, when the Python module is
built, ORVANE_PYTHONPATH (its folder) and ORVANE_EXAMPLES_DIR.
"""

import json
import os
import re
import shlex
import shutil
import subprocess
from pathlib import Path

import pytest

from sim_process import free_udp_port, start_halvex_sim, stop

HALVEX_SIM = os.environ.get("ORVANE_HALVEX_SIM", "")
SOURCE = Path(os.environ.get("ORVANE_SOURCE_DIR", Path(__file__).parents[2]))
EXAMPLES = Path(os.environ.get("ORVANE_EXAMPLES_DIR", SOURCE / "examples"))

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
    """Runs the example twice in a row with the same output file."""
    sensor, stream = emulator
    env = dict(os.environ, ORVANE_INTERFACE_ADDR="127.0.0.1", ORVANE_LOG="warn")
    env.update(extra_env or {})
    out = tmp_path / "quickstart.orvn"
    for _ in range(2):
        r = subprocess.run([*command, sensor, stream, str(FRAMES), str(out)], cwd=tmp_path,
                           env=env, capture_output=True, text=True, timeout=90)
        assert r.returncode == 0, r.stdout + r.stderr
        assert f"recorded {FRAMES} frames to {out}, played back {FRAMES}" in r.stdout
        assert out.stat().st_size > 36


def python_env():
    """The environment in which /usr/bin/python3 imports the module of the build tree."""
    path = os.environ.get("ORVANE_PYTHONPATH")
    if not path:
        pytest.skip("ORVANE_PYTHONPATH is not set (the orvane_api module is not built)")
    env = {"PYTHONPATH": path}
    preload = os.environ.get("ORVANE_PYTHON_PRELOAD")
    if preload:
        # A sanitized module in the uninstrumented interpreter: the runtime goes first, and the
        # interpreter's deliberate leaks at exit are not reported (the C programs and the
        # emulator keep leak detection).
        env.update(LD_PRELOAD=preload, ASAN_OPTIONS="detect_leaks=0:abort_on_error=1")
    return env


def test_c_quick_start(emulator, tmp_path):
    binary = os.environ.get("ORVANE_EXAMPLE_C")
    if not binary:
        pytest.skip("ORVANE_EXAMPLE_C is not set (the C client interface is not built)")
    run_example([binary], emulator, tmp_path)


def test_python_quick_start(emulator, tmp_path):
    run_example(["/usr/bin/python3", str(EXAMPLES / "quickstart.py")], emulator, tmp_path,
                python_env())


# ---- The README's quick starts ----------------------------------------------------------------

README = SOURCE / "README.md"


def readme_block(heading, language):
    """The first fenced block of `language` ("" for a plain block) after `heading`."""
    text = README.read_text(encoding="utf-8")
    section = text[text.index(heading + "\n"):]
    match = re.search(rf"^```{language}\n(.*?)^```$", section, re.S | re.M)
    assert match, f"no ```{language} block after {heading}"
    return match.group(1)


def test_readme_emulator_command_and_configuration_agree():
    shipped = json.loads((EXAMPLES / "emulator.json").read_text())
    assert json.loads(readme_block("### Configuration", "json")) == shipped
    control = shipped["sdl"]["target_addr"]
    stream_port = shipped["receiver"]["multicast"]["bind_addr"].rsplit(":", 1)[1]
    command = readme_block("### Quick start in C", "")
    assert f"halvex-sim --control {control} --stream-port {stream_port} &" in command


@pytest.fixture
def readme_emulator(tmp_path):
    """The emulator started as the README starts it, on free ports, and examples/emulator.json
    with those ports."""
    # A port found free can be taken by a test running beside this one before the emulator binds
    # it: then it exits while starting, and another pair of ports is tried.
    for attempt in range(3):
        control, stream = free_udp_port(), free_udp_port()
        try:
            sim = start_halvex_sim(HALVEX_SIM, control, "--stream-port", str(stream), "--duration",
                                   "120")
            break
        except RuntimeError:
            if attempt == 2:
                raise
    config = json.loads((EXAMPLES / "emulator.json").read_text())
    config["receiver"]["multicast"]["bind_addr"] = f"127.0.0.1:{stream}"
    config["sdl"]["target_addr"] = f"127.0.0.1:{control}"
    path = tmp_path / "emulator.json"
    path.write_text(json.dumps(config))
    try:
        yield path
    finally:
        stop(sim)


def test_readme_python_quick_start_pasted_twice(readme_emulator):
    code = readme_block("### Quick start in Python", "python")
    assert "examples/emulator.json" in code
    code = code.replace("examples/emulator.json", str(readme_emulator))
    env = dict(os.environ, **python_env())
    env.pop("ORVANE_LOG", None)
    for _ in range(2):
        # As pasted into the interactive interpreter: the block ends at the blank line.
        r = subprocess.run(["/usr/bin/python3", "-i"], input=code + "\n", cwd=SOURCE, env=env,
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0 and "Traceback" not in r.stderr, r.stdout + r.stderr
        lines = r.stdout.splitlines()
        assert len(lines) == 2 and lines[0] == "SdlStatus.Applied", r.stdout
        shape = re.fullmatch(r"OrvaneFrame\(frame_index=\d+, n_points=(\d+), n_valid=(\d+), "
                             r"timestamp=[0-9.]+\) \((\d+), 4\)", lines[1])
        assert shape, lines[1]
        assert int(shape.group(2)) == int(shape.group(3)) > 1000


def test_readme_c_quick_start_twice(readme_emulator, tmp_path):
    library = os.environ.get("ORVANE_LIBRARY")
    # A cross build names its compiler, and the emulator its programs run in.
    compiler = os.environ.get("ORVANE_C_COMPILER") or shutil.which("cc")
    emulator = shlex.split(os.environ.get("ORVANE_EMULATOR", ""))
    if not library or not compiler:
        pytest.skip("ORVANE_LIBRARY is not set or there is no C compiler")
    code = readme_block("### Quick start in C", "c")
    assert "examples/emulator.json" in code
    source = tmp_path / "quickstart.c"
    source.write_text(code.replace("examples/emulator.json", str(readme_emulator)))
    program = tmp_path / "quickstart"
    libdir = os.path.dirname(library)
    build = [compiler, str(source), "-I", str(SOURCE / "include"), "-L", libdir, "-lorvane",
             f"-Wl,-rpath,{libdir}", "-Wall", "-Wextra", "-Werror", "-o", str(program)]
    # The library of a sanitizer build needs its runtime in the program.
    sanitize = {"address": "-fsanitize=address,undefined", "thread": "-fsanitize=thread"}.get(
        os.environ.get("ORVANE_SANITIZE", ""))
    if sanitize:
        build.insert(1, sanitize)
    r = subprocess.run(build, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    for _ in range(2):
        r = subprocess.run([*emulator, str(program)], cwd=SOURCE, env=dict(os.environ, ORVANE_LOG="warn"),
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
        status, frame = r.stdout.splitlines()
        assert status == "SdlStatus 3"
        assert int(re.fullmatch(r"frame: (\d+) bytes", frame).group(1)) > 10000


def test_python_ego_motion_example():
    # The emulator drives down its street at (7, 1, 0) m/s; every one of 20 frames' estimates is
    # within 5 cm/s of it on every axis, twice in a row.
    env = dict(os.environ, ORVANE_INTERFACE_ADDR="127.0.0.1", ORVANE_LOG="warn", **python_env())
    stream_port, control_port = free_udp_port(), free_udp_port()
    sim = start_halvex_sim(HALVEX_SIM, control_port, "--stream-port", str(stream_port),
                           "--multicast-interface", "127.0.0.1", "--state", "idle", "--scene",
                           "street", "--ego-velocity", "7,1,0", "--duration", "120")
    try:
        for _ in range(2):
            r = subprocess.run(["/usr/bin/python3", str(EXAMPLES / "ego_motion.py"),
                                f"127.0.0.1:{control_port}", f"127.0.0.1:{stream_port}", "20"],
                               env=env, capture_output=True, text=True, timeout=90)
            assert r.returncode == 0, r.stdout + r.stderr
            lines = re.findall(r"velocity ([-+.\d]+) ([-+.\d]+) ([-+.\d]+) m/s", r.stdout)
            assert len(lines) == 20, r.stdout
            for v in lines:
                assert np_close(v, (7, 1, 0), 0.05), r.stdout
    finally:
        stop(sim)


def np_close(values, expected, tolerance):
    return all(abs(float(v) - e) <= tolerance for v, e in zip(values, expected))

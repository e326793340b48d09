"""The orvane command-line tool, run as a program: recordings, exports (read back by Open3D),
pictures, error paths, and the sensor subcommands against the emulator on 127.0.0.1.

CTest passes the programs through the environment: ORVANE_CLI (the tool), ORVANE_MAKE_RECORDING
(writes a recording of synthetic frames), ORVANE_HALVEX_SIM (the sensor emulator).
"""

import json
import os
import struct
import subprocess
import time
from pathlib import Path

import pytest

from sim_process import free_udp_port, start_halvex_sim, stop

CLI = os.environ.get("ORVANE_CLI", "")
MAKE_RECORDING = os.environ.get("ORVANE_MAKE_RECORDING", "")
HALVEX_SIM = os.environ.get("ORVANE_HALVEX_SIM", "")

pytestmark = pytest.mark.skipif(not CLI, reason="ORVANE_CLI is not set (run through ctest)")

# Under qemu or ThreadSanitizer the client runs five to twenty times slower than the sensor
# streams, so the kernel drops datagrams from its socket's buffer: a test that counts every
# datagram of a live stream would measure that slowness.
at_the_sensors_rate = pytest.mark.skipif(
    os.environ.get("ORVANE_EMULATED") == "1" or os.environ.get("ORVANE_SANITIZE") == "thread",
    reason="counts every datagram of a live stream, which a client under qemu or "
           "ThreadSanitizer cannot keep up with")

FRAMES = 5
POINTS_PER_FRAME = 16 * 40  # the synthetic frames of cli_make_recording


def run(*args, timeout=60, env=None):
    e = dict(os.environ)
    e.pop("ORVANE_LOG", None)
    if env:
        e.update(env)
    return subprocess.run([CLI, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, env=e)


def error_line(result):
    """The one line a failing command prints last on standard error."""
    lines = result.stderr.strip().splitlines()
    assert lines, "no error message"
    assert "Traceback" not in result.stderr and "terminate called" not in result.stderr
    return lines[-1]


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("rec") / "five.orvn"
    subprocess.run([MAKE_RECORDING, str(path), str(FRAMES)], check=True)
    return path


def test_info_summarises_the_recording(recording):
    r = run("info", recording)
    assert r.returncode == 0, r.stderr
    fields = dict(line.split(":", 1) for line in r.stdout.splitlines())
    fields = {k: v.strip() for k, v in fields.items()}
    assert fields["Frames"] == "5"
    assert fields["Time span"].startswith("0.400 s")
    assert fields["Points"].startswith(f"{FRAMES * POINTS_PER_FRAME} total, 640.0 per frame")
    valid = int(fields["Valid points"].split()[0])
    assert 0 < valid < FRAMES * POINTS_PER_FRAME
    assert fields["Device"] == "SIM-001"
    assert fields["Versions"].startswith("proto 0.2.2, API 0.15.0")
    assert fields["Written by"] == "API 0.15.0"


def test_play_prints_one_line_per_frame_paced_by_the_rate(recording):
    r = run("play", recording, "--rate", "0")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == FRAMES
    assert lines[0].split()[:4] == ["frame", "0", "index", "100"]
    assert "points     640" in lines[0]
    # Frames 100 ms apart at twice real time: four gaps of 50 ms.
    start = time.monotonic()
    r = run("play", recording, "--rate", "2")
    assert r.returncode == 0
    assert time.monotonic() - start >= 0.18


def ply_vertex_count(path):
    head = path.read_bytes().split(b"end_header\n")[0].decode()
    return int(next(l.split()[2] for l in head.splitlines() if l.startswith("element vertex")))


@pytest.mark.parametrize("fmt", ["ply", "pcd", "csv"])
def test_export_writes_one_file_per_selected_frame(recording, tmp_path, fmt):
    r = run("export", recording, "--format", fmt, "--frames", "1:3", "--out", tmp_path / "out")
    assert r.returncode == 0, r.stderr
    names = sorted(p.name for p in (tmp_path / "out").iterdir())
    assert names == [f"frame_000001.{fmt}", f"frame_000002.{fmt}"]
    assert f"Exported 2 frames ({2 * POINTS_PER_FRAME} points)" in r.stdout
    if fmt == "csv":
        rows = (tmp_path / "out" / names[0]).read_text().splitlines()
        assert rows[0].startswith("x,y,z,radial_vel,")
        assert len(rows) == 1 + POINTS_PER_FRAME


def test_export_valid_only_leaves_out_invalid_points(recording, tmp_path):
    r = run("export", recording, "--format", "ply", "--valid-only", "--out", tmp_path)
    assert r.returncode == 0, r.stderr
    counts = [ply_vertex_count(tmp_path / f"frame_{i:06}.ply") for i in range(FRAMES)]
    assert len(set(counts)) == 1 and 0 < counts[0] < POINTS_PER_FRAME


def test_render_writes_a_png(recording, tmp_path):
    out = tmp_path / "f.png"
    r = run("render", recording, "--frame", "2", "--out", out)
    assert r.returncode == 0, r.stderr
    data = out.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = struct.unpack(">II", data[16:24])
    assert (width, height) == (1340, 824)
    assert "Rendered frame 2" in r.stdout


@pytest.mark.parametrize("before", ["file", "link"])
def test_render_and_export_replace_nothing_without_force_and_never_write_through_a_link(
        recording, tmp_path, before):
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep me")
    png, ply = tmp_path / "f.png", tmp_path / "out" / "frame_000000.ply"
    ply.parent.mkdir()
    for target in (png, ply):
        if before == "file":
            target.write_bytes(b"old")
        else:
            target.symlink_to(victim)
    render = ["render", recording, "--frame", "0", "--out", png]
    export = ["export", recording, "--format", "ply", "--frames", "0", "--out", ply.parent]
    for args, target in ((render, png), (export, ply)):
        r = run(*args)
        assert r.returncode == 1
        reason = "it already exists (--force replaces it)" if before == "file" else \
            "it is a symbolic link"
        assert error_line(r) == f"orvane: error: cannot write {target}: {reason}"
        r = run(*args, "--force")
        if before == "file":
            assert r.returncode == 0, r.stderr
            assert target.read_bytes()[:4] in (b"\x89PNG", b"ply\n")
        else:
            assert r.returncode == 1
            assert target.is_symlink()
        assert victim.read_bytes() == b"keep me"
        # No temporary file is left beside the target.
        assert sorted(p.name for p in target.parent.iterdir() if p.name.startswith(".")) == []


def test_a_config_that_never_ends_fails_at_once():
    start = time.monotonic()
    r = run("state", "--config", "/dev/zero", timeout=20)
    assert r.returncode == 1
    assert error_line(r) == ("orvane: error: Failed to read config file: /dev/zero: /dev/zero is "
                             "larger than 1 MiB")
    assert time.monotonic() - start < 10


def test_open3d_reads_exported_ply_and_pcd(recording, tmp_path):
    o3d = pytest.importorskip("open3d", reason="Open3D (Debian python3-open3d) is not installed")
    np = pytest.importorskip("numpy")
    for fmt in ("ply", "pcd", "csv"):
        assert run("export", recording, "--format", fmt, "--frames", "0",
                   "--out", tmp_path).returncode == 0
    expected = np.loadtxt(tmp_path / "frame_000000.csv", delimiter=",", skiprows=1)[:, :3]
    assert expected.shape == (POINTS_PER_FRAME, 3)
    # The synthetic frame is a curved wall 10 m away.
    assert np.allclose(np.linalg.norm(expected, axis=1), 10.0, atol=1e-3)
    for fmt in ("ply", "pcd"):
        cloud = o3d.io.read_point_cloud(str(tmp_path / f"frame_000000.{fmt}"))
        points = np.asarray(cloud.points)
        assert points.shape == (POINTS_PER_FRAME, 3), fmt
        assert np.allclose(points, expected, rtol=0, atol=1e-6), fmt


@pytest.mark.parametrize("args, message, status", [
    (["info", "{tmp}/missing.orvn"], "orvane: error: {tmp}/missing.orvn: no such file", 1),
    (["play", "{tmp}/foreign.orvn"],
     "orvane: error: {tmp}/foreign.orvn: Invalid file signature, not a valid Orvane data log.", 1),
    (["export", "{tmp}/foreign.orvn", "--format", "ply", "--out", "{tmp}/o"],
     "orvane: error: {tmp}/foreign.orvn: Invalid file signature, not a valid Orvane data log.", 1),
    (["stream", "--config", "{tmp}/bad.json"],
     "orvane: error: Failed to parse config file: {tmp}/bad.json: unknown key \"receiver.port\"", 1),
    (["state", "--config", "{tmp}/invalid.json"],
     "orvane: error: invalid sdl.timeout_sec: 0 (must be finite, > 0, and <= 30)", 1),
    (["frobnicate"], "orvane: error: unknown subcommand 'frobnicate' (expected one of: demo, "
     "stream, capture, state, sdl, info, play, replay, export, render, dump-peaks, calibrate, "
     "publish, subscribe, view)", 2),
    (["export", "{rec}", "--format", "xyz", "--out", "{tmp}/o"], "orvane: error: --format", 2),
    (["export", "{rec}", "--format", "ply", "--frames", "3:1", "--out", "{tmp}/o"],
     "orvane: error: empty frame range '3:1': the end must be greater than the start", 2),
    (["render", "{rec}", "--frame", "9", "--out", "{tmp}/x.png"],
     "orvane: error: {rec} has no frame 9 (it holds 5 frames; frames count from 0)", 1),
    (["stream", "--frames", "3", "--duration", "2"], "orvane: error: --frames excludes --duration", 2),
    (["--log", "bogus_level", "info", "{rec}"],
     "orvane: error: --log: invalid log directive 'bogus_level' (a level: trace, debug", 2),
    (["state", "--set", "sdl.nope=1"], "orvane: error: --set sdl.nope=1: unknown key \"sdl.nope\"",
     1),
    (["state", "--set", "sdl.timeout_sec"],
     "orvane: error: --set \"sdl.timeout_sec\": expected KEY=VALUE", 1),
    (["state", "--config", "{tmp}/bad.json", "--set", "sdl.timeout_sec=2"],
     "orvane: error: Failed to parse config file", 1),
    (["state", "--set", "sdl.timeout_sec=0"],
     "orvane: error: invalid configuration: invalid sdl.timeout_sec: 0", 1),
    # 2^58 + 1 bytes would wrap the receive batch's size to a few bytes.
    (["stream", "--config", "{tmp}/loopback.json", "--set",
      "receiver.recv_buffer_size=288230376151711745"],
     "orvane: error: invalid configuration: receiver.recv_buffer_size must be at most 65535 bytes "
     "(the largest UDP datagram), got 288230376151711745", 1),
    (["stream", "--config", "{tmp}/loopback.json", "--set", "receiver.batch_size=4611686018427387904"],
     "orvane: error: invalid configuration: receiver.batch_size must be at most 4096, got "
     "4611686018427387904", 1),
    (["stream", "--config", "{tmp}/loopback.json", "--set", "receiver.accept_from=sensor,nowhere"],
     "orvane: error: invalid configuration: receiver.accept_from: 'nowhere' is neither an address", 1),
])
def test_errors_are_one_clear_line_and_a_status(recording, tmp_path, args, message, status):
    (tmp_path / "foreign.orvn").write_bytes(b"PK\x03\x04 not a recording at all" * 4)
    (tmp_path / "bad.json").write_text('{"receiver": {"port": 5678}}')
    (tmp_path / "invalid.json").write_text('{"sdl": {"timeout_sec": 0}}')
    loopback_config(tmp_path / "loopback.json", free_udp_port(), free_udp_port())
    subst = lambda s: s.replace("{tmp}", str(tmp_path)).replace("{rec}", str(recording))
    r = run(*map(subst, args))
    assert r.returncode == status
    line = error_line(r)
    assert line.startswith(subst(message)), line
    assert len(r.stderr.strip().splitlines()) == 1, r.stderr


def test_damaged_recording_reports_what_it_read_and_the_damage(recording, tmp_path):
    damaged = tmp_path / "damaged.orvn"
    damaged.write_bytes(recording.read_bytes()[:-10])
    r = run("info", damaged)
    assert r.returncode == 1
    assert "Frames:         4" in r.stdout
    assert error_line(r).startswith(f"orvane: error: {damaged}: frame 4 cannot be read")


def test_every_help_is_complete():
    r = run("--help")
    assert r.returncode == 0
    subcommands = ["demo", "stream", "state", "sdl", "info", "play", "export", "render",
                   "dump-peaks", "calibrate", "publish", "subscribe", "view"]
    for sub in subcommands:
        assert sub in r.stdout
    expected = {
        "demo": ["--out", "--frames", "--rate"],
        "stream": ["--config", "--frames", "--duration", "--record", "--observer", "--png",
                   "--force"],
        "state": ["--config", "--observer", "--heartbeat-timeout"],
        "sdl": ["--state", "--fps", "--hfov", "--center", "--bandwidth"],
        "info": ["FILE"],
        "play": ["FILE", "--rate", "--loop"],
        "export": ["FILE", "--format", "--frames", "--valid-only", "--one-file", "--out", "--force"],
        "render": ["FILE", "--frame", "--out", "--force"],
        "dump-peaks": ["--out", "--frames", "--peaks", "--timestamp"],
        "calibrate": ["MODE", "--iterations", "--config"],
        "publish": ["--config", "--namespace", "--frame-id", "--domain", "--reliable",
                    "--valid-only", "--recording", "--rate", "--loop", "--network",
                    "--no-ego-velocity", "--motion-fields"],
        "subscribe": ["--namespace", "--domain", "--reliable", "--count", "--network",
                      "--ego-velocity"],
    }
    for sub, options in expected.items():
        r = run(sub, "--help")
        assert r.returncode == 0, sub
        for option in options:
            assert option in r.stdout, (sub, option)


# ---- Against the emulator ------------------------------------------------------------------


def loopback_config(path, stream_port, control_port, **extra):
    config = {
        "receiver": {"multicast": {"bind_addr": f"127.0.0.1:{stream_port}",
                                   "interface_addr": "127.0.0.1"}},
        "sdl": {"target_addr": f"127.0.0.1:{control_port}"},
    }
    config.update(extra)
    path.write_text(json.dumps(config))
    return path


@pytest.fixture
def emulator(tmp_path):
    if not HALVEX_SIM:
        pytest.skip("ORVANE_HALVEX_SIM is not set (run through ctest)")
    stream_port, control_port = free_udp_port(), free_udp_port()
    sim = start_halvex_sim(HALVEX_SIM, control_port, "--stream-port", str(stream_port),
                           "--multicast-interface", "127.0.0.1", "--state", "idle",
                           "--duration", "120")
    try:
        yield loopback_config(tmp_path / "loopback.json", stream_port, control_port)
    finally:
        stop(sim)


def test_state_sdl_and_stream_against_the_emulator(emulator, tmp_path):
    r = run("state", "--config", emulator, timeout=60)
    assert r.returncode == 0, r.stderr
    assert "Device:       HVX-30-000" in r.stdout
    assert "SDL state:    Idle, 10 fps, HFOV 45 deg" in r.stdout
    assert "Time sync:" in r.stdout

    r = run("sdl", "--config", emulator, "--state", "idle", "--fps", "5", timeout=60)
    assert r.returncode == 0, r.stderr
    assert "SDL status: Applied" in r.stdout
    r = run("sdl", "--config", emulator, "--hfov", "120", "--fps", "20", timeout=60)
    assert r.returncode == 1
    assert error_line(r) == "orvane: error: command not applied: FOV/FPS combination out of range"

    recording = tmp_path / "live.orvn"
    png = tmp_path / "live.png"
    r = run("stream", "--config", emulator, "--frames", "4", "--record", recording,
            "--png", png, timeout=90)
    assert r.returncode == 0, r.stderr
    assert "PointCloud command: Applied" in r.stdout
    assert f"Recorded 4 frames to {recording}" in r.stdout
    # One ego-motion line per frame: the emulator's sensor stands still.
    ego = [line for line in r.stdout.splitlines() if ": ego velocity " in line]
    assert len(ego) == 4, r.stdout
    for line in ego:
        velocity = [float(v) for v in line.split("ego velocity ")[1].split(" m/s")[0].split()]
        assert max(abs(v) for v in velocity) < 0.05, line
    info = run("info", recording)
    assert "Frames:         4" in info.stdout
    assert png.read_bytes()[:4] == b"\x89PNG"


def test_stream_with_several_configs_merges_their_sensors(tmp_path):
    """Two emulators as processes, each posed in its file: one client per file, merged clouds,
    a line per sensor; a single-sensor option is refused with several files."""
    if not HALVEX_SIM:
        pytest.skip("ORVANE_HALVEX_SIM is not set (run through ctest)")
    sims, configs = [], []
    try:
        for i, wall in enumerate([10, 8]):
            stream_port, control_port = free_udp_port(), free_udp_port()
            sims.append(start_halvex_sim(HALVEX_SIM, control_port, "--stream-port",
                                         str(stream_port), "--multicast-interface", "127.0.0.1",
                                         "--state", "pointcloud", "--scene", f"wall:{wall}",
                                         "--duration", "60"))
            configs += ["--config", loopback_config(tmp_path / f"s{i}.json", stream_port,
                                                    control_port, frame_id=f"lidar_{i}",
                                                    pose={"x": 2.0 * i})]
        r = run("stream", *configs, "--frames", "8", timeout=60)
        assert r.returncode == 0, r.stderr
        assert "Merging 2 sensors into base_link" in r.stdout
        assert "Sensor 0 lidar_0: " in r.stdout and "Sensor 1 lidar_1: " in r.stdout
        assert "Merged: 8 clouds in" in r.stdout
        r = run("stream", *configs, "--png", tmp_path / "x.png")
        assert r.returncode == 1
        assert "apply to one sensor only" in error_line(r)
        # A frame log holds one sensor; several are recorded as MCAP.
        r = run("stream", *configs, "--record", tmp_path / "x.orvn")
        assert r.returncode == 1
        assert "a frame log holds one sensor" in error_line(r)
        r = run("stream", *configs[:2], "--merge-wait", "50", "--frames", "1")
        assert r.returncode == 1
        assert error_line(r) == "orvane: error: --merge-wait needs two or more --config files"
    finally:
        for sim in sims:
            stop(sim)


def junk_datagrams(n, seed=7):
    """n datagrams that are not the sensor's stream: random bytes behind an opcode that does not
    exist, heartbeats cut short or grown (or of the right size: forged, with a random frame
    counter), peaks blocks cut short or grown, and datagrams longer than the receiver's buffer."""
    import random
    rng = random.Random(seed)
    out = []
    for i in range(n):
        kind = i % 4
        if kind == 0:
            d = bytes([rng.choice([14, 43, 47, 127, 255])]) + rng.randbytes(rng.randrange(0, 400))
        elif kind == 1:
            d = bytes([5]) + rng.randbytes(rng.choice([1, 12, 100, 291, 292, 294, 400]))
        elif kind == 2:
            d = bytes([4]) + rng.randbytes(rng.choice([0, 11, 158, 160, 300]))
        else:
            d = bytes([rng.choice([4, 5])]) + rng.randbytes(rng.randrange(4200, 9000))
        out.append(d)
    return out


@at_the_sensors_rate
def test_junk_on_the_stream_port_is_counted_while_frames_flow(emulator):
    import socket
    import threading
    config = json.loads(emulator.read_text())
    port = int(config["receiver"]["multicast"]["bind_addr"].rsplit(":", 1)[1])
    junk = junk_datagrams(3000)
    forged = sum(1 for d in junk if d[0] == 5 and len(d) == 293)
    assert 0 < forged < 3000

    def send_junk():
        time.sleep(1.0)  # the stream is running by then
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))  # a port of its own: not the emulator's
            for i, d in enumerate(junk):
                s.sendto(d, ("127.0.0.1", port))
                if i % 100 == 99:
                    time.sleep(0.02)
            # Past the thinning's second: this one is logged, and says how many were left out.
            time.sleep(1.2)
            s.sendto(bytes([14]) * 20, ("127.0.0.1", port))

    sender = threading.Thread(target=send_junk)
    sender.start()
    r = run("stream", "--config", emulator, "--duration", "4", timeout=90,
            env={"ORVANE_LOG": "warn"})
    sender.join()
    assert r.returncode == 0, r.stderr
    frames = int(r.stdout.split(" frames in ")[0].rsplit("\n", 1)[-1])
    assert frames >= 20, r.stdout
    checks = next(l for l in r.stdout.splitlines() if l.startswith("Stream checks:"))
    counts = dict((name, int(n)) for n, name in
                  (part.strip().split(" ", 1) for part in checks.split(":", 1)[1].split(",")))
    assert counts["malformed (dropped)"] == 3001 - forged, checks
    assert counts["heartbeats held back"] == forged, checks  # none reached the pipeline
    assert counts["with a CRC mismatch (kept)"] >= forged - 1, checks
    assert counts["warnings suppressed"] > 2000, checks
    assert "Dropping packet with opcode" in r.stderr
    assert "similar warnings suppressed" in r.stderr
    assert f"Malformed datagrams dropped: {3001 - forged}" in r.stderr


def test_sensor_options_override_the_file_without_json(emulator):
    config = json.loads(emulator.read_text())
    # The file's sensor address is wrong; the options put it right.
    r = run("state", "--config", emulator, "--sensor", f"127.0.0.1:{free_udp_port()}",
            "--heartbeat-timeout", "1", env={"ORVANE_LOG": "off"})
    assert r.returncode == 1
    r = run("state", "--sensor", config["sdl"]["target_addr"],
            "--bind", config["receiver"]["multicast"]["bind_addr"], "--interface", "127.0.0.1",
            "--set", "sdl.timeout_sec=2", "--set", "sdl.max_retries=3", timeout=60)
    assert r.returncode == 0, r.stderr
    assert "Device:       HVX-30-000" in r.stdout


def test_an_interface_this_host_lacks_is_named_with_the_key_to_set():
    # 192.0.2.1 (a documentation address) is on no interface here: joining the group fails
    # locally, before anything is sent.
    r = run("state", "--sensor", f"127.0.0.1:{free_udp_port()}", "--bind", "127.0.0.1:0",
            "--interface", "192.0.2.1", env={"ORVANE_LOG": "off"})
    assert r.returncode == 1
    line = error_line(r)
    assert "no local network interface has the address 192.0.2.1: set " \
           "receiver.multicast.interface_addr" in line, line
    assert "--interface" in line, line


@pytest.mark.parametrize("env, shown, hidden", [
    # An entry that does not parse is warned of and leaves the tool's level (warn), not info.
    ("bogus_level", "WARN orvane::logging: Ignoring invalid log directive 'bogus_level'", " INFO "),
    # A target's level leaves the others at the tool's level.
    ("halvex_pipeline::peak_sequencer=info", "INFO halvex_pipeline::peak_sequencer:",
     "INFO halvex_pipeline::peak_combiner:"),
    ("info", "INFO halvex_pipeline::peak_combiner:", None),
])
def test_the_log_environment_variable_applies_over_the_tools_level(env, shown, hidden):
    r = run("replay", os.path.join(os.path.dirname(__file__), "..", "data", "room_linescan.pcapng"),
            env={"ORVANE_LOG": env})
    assert r.returncode == 0, r.stderr
    assert shown in r.stderr, r.stderr
    if hidden:
        assert hidden not in r.stderr, r.stderr


def test_silent_sensor_is_an_error_after_the_heartbeat_timeout(tmp_path):
    config = loopback_config(tmp_path / "silent.json", free_udp_port(), free_udp_port())
    r = run("state", "--config", config, "--heartbeat-timeout", "1", env={"ORVANE_LOG": "off"})
    assert r.returncode == 1
    assert error_line(r).startswith("orvane: error: sensor silent: no heartbeat from sensor")


def test_demo_writes_its_four_files(tmp_path):
    out = tmp_path / "demo-output"
    # At twice real time, but at a fifth under ThreadSanitizer: its client cannot keep up.
    rate = "0.2" if os.environ.get("ORVANE_SANITIZE") == "thread" else "2"
    r = run("demo", "--out", out, "--frames", "12", "--rate", rate, timeout=120)
    assert r.returncode == 0, r.stderr
    for name in ("demo.orvn", "frame.png", "frame.ply", "frame.pcd"):
        assert (out / name).stat().st_size > 0, name
        assert str(out / name) in r.stdout, name
    info = run("info", out / "demo.orvn")
    assert "Frames:         12" in info.stdout
    assert ply_vertex_count(out / "frame.ply") > 1000


def test_dump_peaks_and_default_calibration_against_the_emulator(emulator, tmp_path):
    csv = tmp_path / "peaks.csv"
    r = run("dump-peaks", "--config", emulator, "--out", csv, "--frames", "1", timeout=60)
    assert r.returncode == 0, r.stderr
    rows = csv.read_text().splitlines()
    assert rows[0].startswith("peak_index,timestamp_secs,timestamp_nanosecs,")
    assert len(rows) > 1 and (len(rows) - 1) % 8 == 0

    r = run("calibrate", "default", "--config", emulator, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "default mask written (8 channels)"


@at_the_sensors_rate
def test_capture_holds_what_the_emulator_sent_and_replays_the_same_frames(tmp_path):
    """A live capture against halvex-sim: tshark counts the datagrams the emulator's report says
    it sent (less those sent before the capture began); replaying it twice gives the same frames,
    and a setting changes them."""
    if not HALVEX_SIM:
        pytest.skip("ORVANE_HALVEX_SIM is not set (run through ctest)")
    stream_port, control_port = free_udp_port(), free_udp_port()
    report = tmp_path / "sim.json"
    # The emulator stops first; the capture waits a moment longer for what is still in flight.
    sim = start_halvex_sim(HALVEX_SIM, control_port, "--stream-port", str(stream_port),
                           "--state", "idle", "--duration", "4", "--report", str(report))
    try:
        config = loopback_config(tmp_path / "loopback.json", stream_port, control_port)
        capture = tmp_path / "run.pcapng"
        r = run("capture", "--config", config, "--duration", "6", "-o", capture, timeout=60)
        assert r.returncode == 0, r.stderr
        assert "0 not captured" in r.stdout
    finally:
        sim.wait(timeout=30)
    sent = json.loads(report.read_text())
    tshark = subprocess.run(["tshark", "-r", str(capture), "-T", "fields", "-e", "udp.length"],
                            capture_output=True, text=True, timeout=60, check=True)
    lengths = [int(v) for v in tshark.stdout.split()]
    peaks = sum(1 for v in lengths if v == 8 + 160)
    heartbeats = sum(1 for v in lengths if v == 8 + 293)
    assert peaks + heartbeats == len(lengths)
    # Before the capture began the emulator sent heartbeats in Idle and the first ramps after
    # PointCloud was applied (a few milliseconds); every datagram after that is in the file.
    assert sent["peaks"]["sent"] - 2000 <= peaks <= sent["peaks"]["sent"]
    assert sent["heartbeats"]["sent"] - 30 <= heartbeats <= sent["heartbeats"]["sent"]
    info = run("info", capture)
    assert f"Datagrams:      {len(lengths)} (" in info.stdout
    assert "Configuration:  kept in the capture" in info.stdout

    outputs = []
    for name, extra in (("a", []), ("b", []), ("c", ["--set", "bounds.range_max=4"])):
        out = tmp_path / f"{name}.orvn"
        r = run("replay", capture, "--rate", "max", "-o", out, *extra, timeout=120)
        assert r.returncode == 0, r.stderr
        assert "Loss as received: peaks 0 lost" in r.stdout
        outputs.append(out.read_bytes()[36:])  # the records, after the file's creation time
    assert outputs[0] == outputs[1]
    assert outputs[2] != outputs[0]

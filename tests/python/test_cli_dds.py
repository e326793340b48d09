"""orvane publish and orvane subscribe as programs, each in its own process, over Cyclone DDS on
loopback: clouds decoded field by field in another process equal the recording's points; three
reliable subscribers each receive every frame of an emulator run and a late joiner the frames
from its arrival on; a slow best-effort subscriber loses frames (counted) without holding up the
publisher.

CTest passes the programs through the environment: ORVANE_CLI (the tool), ORVANE_HALVEX_SIM,
ORVANE_MAKE_RECORDING and ORVANE_DDS_CLOUD_DUMP (a decoding subscriber). Every process started
here gets CYCLONEDDS_URI = the loopback-only configuration of tests/data: interface lo, no
multicast, peers 127.0.0.1; the tests of the tool's own loopback configuration leave it out
(and every ROS network variable), so the tool makes its loopback-only one. Each test uses a
namespace of its own in a domain of this run.
"""

import csv
import json
import math
import os
import re
import signal
import subprocess
import time
from pathlib import Path

import pytest

from sim_process import free_udp_port, start_halvex_sim, stop

CLI = os.environ.get("ORVANE_CLI", "")
HALVEX_SIM = os.environ.get("ORVANE_HALVEX_SIM", "")
MAKE_RECORDING = os.environ.get("ORVANE_MAKE_RECORDING", "")
CLOUD_DUMP = os.environ.get("ORVANE_DDS_CLOUD_DUMP", "")
LOOPBACK_DDS = Path(__file__).resolve().parents[1] / "data" / "cyclonedds_loopback.xml"
DOMAIN = 1 + os.getpid() % 200

pytestmark = pytest.mark.skipif(not (CLI and HALVEX_SIM and MAKE_RECORDING and CLOUD_DUMP),
                                reason="the programs are not set (run through ctest)")


def env():
    e = dict(os.environ)
    e.pop("ORVANE_LOG", None)
    e.pop("ROS_DOMAIN_ID", None)
    e["CYCLONEDDS_URI"] = f"file://{LOOPBACK_DDS}"
    return e


def namespace(name):
    return f"/orvane_test_{os.getpid()}_{name}"


def start(*args):
    return subprocess.Popen([*map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env())


def orvane(*args):
    return start(CLI, *args)


def finish(proc, timeout=60):
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out, err


def interrupt(proc, timeout=20):
    proc.send_signal(signal.SIGINT)
    return finish(proc, timeout)


def wait_for_line(proc, text, timeout=20):
    """Reads the process's standard output up to a line containing `text`; returns the lines."""
    lines = []
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        line = proc.stdout.readline()
        if not line:
            break
        lines.append(line)
        if text in line:
            return lines
    raise AssertionError(f"no line with {text!r} in {lines}")


def cloud_stamps(out):
    """The stamps of the 'cloud' lines orvane subscribe prints, in order."""
    return [m.group(1) for m in re.finditer(r"^cloud +\d+ +stamp (\S+)", out, re.M)]


def summary(out):
    m = re.search(r"^Received (\d+) clouds, lost (\d+), malformed (\d+)", out, re.M)
    assert m, out
    return tuple(int(g) for g in m.groups())


def published(out):
    m = re.search(r"^Published (\d+) frames", out, re.M)
    assert m, out
    return int(m.group(1))


@pytest.fixture
def emulator(tmp_path):
    stream_port, control_port = free_udp_port(), free_udp_port()
    sim = start_halvex_sim(HALVEX_SIM, control_port, "--stream-port", str(stream_port),
                           "--multicast-interface", "127.0.0.1", "--state", "idle",
                           "--duration", "120")
    config = tmp_path / "loopback.json"
    config.write_text(json.dumps({
        "receiver": {"multicast": {"bind_addr": f"127.0.0.1:{stream_port}",
                                   "interface_addr": "127.0.0.1"}},
        "sdl": {"target_addr": f"127.0.0.1:{control_port}"},
    }))
    try:
        yield config
    finally:
        stop(sim)


def read_csv_rows(path):
    with open(path, newline="") as f:
        lines = [line for line in f if not line.startswith("#")]
    return list(csv.DictReader(lines))


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b


def test_published_clouds_decode_in_another_process_to_the_recordings_points(tmp_path):
    frames = 3
    recording = tmp_path / "walls.orvn"
    subprocess.run([MAKE_RECORDING, recording, str(frames)], check=True)
    exported = tmp_path / "exported"
    r = subprocess.run([CLI, "export", recording, "--format", "csv", "--out", exported],
                       capture_output=True, text=True, env=env())
    assert r.returncode == 0, r.stderr

    ns = namespace("decode")
    dumped = tmp_path / "dumped"
    dumped.mkdir()
    dump = start(CLOUD_DUMP, ns, DOMAIN, frames, dumped)
    wait_for_line(dump, "subscribed")
    pub = orvane("publish", "--recording", recording, "--rate", "0", "--namespace", ns,
                 "--domain", DOMAIN, "--frame-id", "front_lidar", "--reliable",
                 "--wait-subscribers", "1")
    code, out, err = finish(pub)
    assert code == 0, err
    assert f"Published {frames} frames" in out
    code, out, err = finish(dump)
    assert code == 0, err

    for i in range(frames):
        path = dumped / f"cloud_{i:06}.csv"
        first = path.read_text().splitlines()[0].split()
        meta = dict(zip(first[1::2], first[2::2]))
        # Frame i of the recording: stamped 1,700,000,000 s + i x 100 ms, 16 x 40 grid.
        assert meta["stamp"] == f"{1_700_000_000 + i // 10}.{(i % 10) * 100_000_000:09}"
        assert (meta["frame_id"], meta["height"], meta["width"]) == ("front_lidar", "16", "40")
        assert (meta["is_dense"], meta["point_step"]) == ("0", "36")
        cloud = read_csv_rows(path)
        assert list(cloud[0].keys()) == ["x", "y", "z", "intensity", "radial_velocity", "snr",
                                         "t", "ring", "azimuth_index", "status"]
        points = read_csv_rows(exported / f"frame_{i:06}.csv")
        assert len(cloud) == len(points) == 16 * 40
        by_cell = {(int(p["elevation_index"]), int(p["azimuth_index"])): p for p in points}
        # Row-major: row = elevation line, column = azimuth, both ascending.
        first_el = min(e for e, _ in by_cell)
        first_az = min(a for _, a in by_cell)
        invalid = 0
        for k, c in enumerate(cloud):
            ring, az = int(float(c["ring"])), int(float(c["azimuth_index"]))
            assert (ring - first_el, az - first_az) == divmod(k, 40)
            p = by_cell[(ring, az)]
            valid = p["drop_reason"] == "1"
            invalid += not valid
            for field, source in (("x", "x"), ("y", "y"), ("z", "z")):
                want = float(p[source]) if valid else math.nan
                assert same(float(c[field]), want), (k, field)
            for field, source in (("intensity", "calibrated_reflectance"),
                                  ("radial_velocity", "radial_vel"), ("snr", "snr_linear"),
                                  ("t", "nanosecs_since_frame"), ("status", "drop_reason")):
                assert float(c[field]) == float(p[source]), (k, field)
        assert invalid > 0  # the recording's frames have invalid centres


def test_three_reliable_subscribers_get_every_frame_and_a_late_joiner_the_rest(emulator):
    frames = 100  # ten seconds at the emulator's 10 frames per second
    ns = namespace("reliable")
    common = ("--namespace", ns, "--domain", DOMAIN, "--reliable")
    subscribers = [orvane("subscribe", *common, "--count", frames, "--timeout", "30")
                   for _ in range(3)]
    pub = orvane("publish", "--config", emulator, *common, "--frames", frames,
                 "--wait-subscribers", "3")
    late = None
    try:
        wait_for_line(pub, "PointCloud command", timeout=60)
        time.sleep(3)
        late = orvane("subscribe", *common)
        code, out, err = finish(pub, timeout=90)
        assert code == 0, err
        assert published(out) == frames
        assert re.search(r"frames dropped 0, publish failures 0", out), out
        results = [finish(s, timeout=30) for s in subscribers]
        time.sleep(0.5)
        late_code, late_out, late_err = interrupt(late)
    finally:
        for p in [pub, late, *subscribers]:
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()

    stamps = []
    for code, out, err in results:
        assert code == 0, err
        assert summary(out)[:3] == (frames, 0, 0)
        stamps.append(cloud_stamps(out))
    assert len(stamps[0]) == frames
    assert stamps[0] == stamps[1] == stamps[2]
    assert len(set(stamps[0])) == frames
    # The late joiner: every frame from its first on, and not the early ones.
    assert late_code == 0, late_err
    joined = cloud_stamps(late_out)
    assert 0 < len(joined) < frames - 10
    assert joined == stamps[0][-len(joined):]
    assert summary(late_out)[1] == 0


def test_a_slow_best_effort_subscriber_loses_frames_without_holding_up_the_publisher(emulator):
    frames = 30
    ns = namespace("slow")
    common = ("--namespace", ns, "--domain", DOMAIN)
    slow = orvane("subscribe", *common, "--delay", "400")
    pub = orvane("publish", "--config", emulator, *common, "--frames", frames,
                 "--wait-subscribers", "1")
    try:
        code, out, err = finish(pub, timeout=90)
        time.sleep(0.5)
        slow_code, slow_out, slow_err = interrupt(slow)
    finally:
        for p in (pub, slow):
            if p.poll() is None:
                p.kill()
                p.wait()
    assert code == 0, err
    # The publisher kept the sensor's pace: every frame published, none dropped by the client.
    assert published(out) == frames
    assert re.search(r"frames dropped 0, publish failures 0", out), out
    seconds = float(re.search(r"Published \d+ frames in ([\d.]+) s", out).group(1))
    assert seconds < frames / 10 + 2
    # The slow subscriber took about one cloud in four and counted the rest as lost.
    assert slow_code == 0, slow_err
    received, lost, malformed = summary(slow_out)
    assert 0 < received < frames / 2
    assert lost > 0 and received + lost <= frames
    assert malformed == 0


@pytest.mark.parametrize("args, extra_env, message, status", [
    (["publish", "--namespace", "orvane"], {},
     "orvane: error: invalid namespace 'orvane': it must start with '/'", 1),
    (["subscribe", "--namespace", "/front-lidar"], {},
     "orvane: error: invalid namespace '/front-lidar': '-' is not allowed in a ROS name", 1),
    (["publish", "--domain", "233"], {}, "orvane: error: --domain 233 is out of range (0 ... 232)",
     1),
    (["subscribe"], {"ROS_DOMAIN_ID": "abc"},
     "orvane: error: ROS_DOMAIN_ID 'abc' is not a domain id (0 ... 232)", 1),
    (["publish", "--rate", "2"], {}, "orvane: error: --rate requires --recording", 2),
    (["publish", "--recording", "x.orvn", "--config", "c.json"], {},
     "orvane: error: --config excludes --recording", 2),
    (["publish", "--recording", "{tmp}/missing.orvn", "--domain", str(DOMAIN)], {},
     "orvane: error: {tmp}/missing.orvn: no such file", 1),
    (["publish", "--merge-wait", "50"], {},
     "orvane: error: --merge-wait needs two or more --config files", 1),
    (["publish", "--config", "a.json", "--config", "b.json", "--frame-id", "x"], {},
     "orvane: error: with several --config, each file names its own sensor and frame", 1),
    (["publish", "--frame-id", "/lidar"], {},
     "orvane: error: --frame-id must not start with '/'", 1),
])
def test_errors_are_one_clear_line_and_a_status(tmp_path, args, extra_env, message, status):
    e = env()
    e.update(extra_env)
    args = [a.replace("{tmp}", str(tmp_path)) for a in args]
    r = subprocess.run([CLI, *args], capture_output=True, text=True, timeout=30, env=e)
    assert r.returncode == status
    assert r.stderr.strip().splitlines()[-1].startswith(message.replace("{tmp}", str(tmp_path)))


def own_loopback_env(**extra):
    """The environment without CYCLONEDDS_URI and the ROS network settings: the tool then makes
    its own loopback-only configuration."""
    e = env()
    for name in ("CYCLONEDDS_URI", "ROS_LOCALHOST_ONLY", "ROS_AUTOMATIC_DISCOVERY_RANGE"):
        e.pop(name, None)
    e.update(extra)
    return e


LOOPBACK_LINE = ("Network: loopback only (127.0.0.1, no multicast); --network or CYCLONEDDS_URI "
                 "to {} on the network")


def test_without_cyclonedds_uri_publish_stays_on_loopback_and_another_process_receives(tmp_path):
    frames = 5
    recording = tmp_path / "walls.orvn"
    subprocess.run([MAKE_RECORDING, recording, str(frames)], check=True)
    ns = namespace("own_loopback")
    sub = subprocess.Popen([CLI, "subscribe", "--namespace", ns, "--domain", str(DOMAIN),
                            "--reliable", "--count", str(frames), "--timeout", "20"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           env=own_loopback_env())
    lines = wait_for_line(sub, "Network:")
    assert lines[-1].rstrip("\n") == LOOPBACK_LINE.format("subscribe")
    pub = subprocess.Popen([CLI, "publish", "--recording", recording, "--rate", "0",
                            "--namespace", ns, "--domain", str(DOMAIN), "--reliable",
                            "--wait-subscribers", "1"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           env=own_loopback_env())
    code, out, err = finish(pub)
    assert code == 0, err
    assert LOOPBACK_LINE.format("publish") in out.splitlines()
    assert f"Published {frames} frames" in out
    code, out, err = finish(sub)
    assert code == 0, err
    assert summary(out) == (frames, 0, 0)


def test_a_misspelt_ros_network_setting_is_refused_before_joining(tmp_path):
    r = subprocess.run([CLI, "publish", "--network", "--domain", str(DOMAIN)],
                       capture_output=True, text=True, timeout=30,
                       env=own_loopback_env(ROS_AUTOMATIC_DISCOVERY_RANGE="localhost"))
    assert r.returncode == 1
    assert r.stderr.strip().splitlines()[-1] == (
        "orvane: error: ROS_AUTOMATIC_DISCOVERY_RANGE 'localhost' is not one of OFF, LOCALHOST, "
        "SUBNET, SYSTEM_DEFAULT")


def test_ctrl_c_ends_a_looping_replay_cleanly(tmp_path):
    recording = tmp_path / "loop.orvn"
    subprocess.run([MAKE_RECORDING, recording, "3"], check=True)
    pub = orvane("publish", "--recording", recording, "--loop", "--namespace",
                 namespace("loop"), "--domain", DOMAIN)
    wait_for_line(pub, "Publishing")
    time.sleep(1)  # 3 frames of 100 ms per pass: about three passes
    code, out, err = interrupt(pub)
    assert code == 0, err
    assert re.search(r"^Published ([4-9]|\d\d+) frames of .*, stopped by signal$", out, re.M), out


def test_the_ego_velocity_of_every_frame_reaches_another_process(tmp_path):
    # The emulator drives down its street at (7, 1, 0) m/s: orvane subscribe, in its own
    # process, receives a TwistWithCovarianceStamped beside the clouds, each with its cloud's
    # stamp and the velocity within 5 cm/s on every axis (the first frame, which may have begun
    # before the stream was joined, may have no estimate).
    frames = 10
    stream_port, control_port = free_udp_port(), free_udp_port()
    sim = start_halvex_sim(HALVEX_SIM, control_port, "--stream-port", str(stream_port),
                           "--multicast-interface", "127.0.0.1", "--state", "idle", "--scene",
                           "street", "--ego-velocity", "7,1,0", "--duration", "120")
    config = tmp_path / "street.json"
    config.write_text(json.dumps({
        "receiver": {"multicast": {"bind_addr": f"127.0.0.1:{stream_port}",
                                   "interface_addr": "127.0.0.1"}},
        "sdl": {"target_addr": f"127.0.0.1:{control_port}"},
    }))
    ns = namespace("ego")
    common = ("--namespace", ns, "--domain", DOMAIN, "--reliable")
    sub = orvane("subscribe", *common, "--count", frames, "--timeout", "30", "--ego-velocity")
    pub = orvane("publish", "--config", config, *common, "--frames", frames,
                 "--wait-subscribers", "1")
    try:
        code, out, err = finish(pub, timeout=90)
        assert code == 0, err
        assert f"Ego velocity on rt{ns}/ego_velocity" in out, out
        sub_code, sub_out, sub_err = finish(sub, timeout=30)
    finally:
        for p in [pub, sub]:
            if p.poll() is None:
                p.kill()
                p.wait()
        stop(sim)
    assert sub_code == 0, sub_err
    twists = re.findall(r"^ego velocity +\d+  stamp (\S+)  (\S+) (\S+) (\S+) m/s", sub_out, re.M)
    assert len(twists) >= frames - 1, sub_out
    assert re.search(rf"^Received {len(twists)} ego velocities", sub_out, re.M), sub_out
    assert set(t[0] for t in twists) <= set(cloud_stamps(sub_out))
    for _, vx, vy, vz in twists:
        assert abs(float(vx) - 7) < 0.05 and abs(float(vy) - 1) < 0.05 and abs(float(vz)) < 0.05


# Four sensors placed around one wall, the plane x = 10 m of the parent frame, as the fleet's
# own end-to-end test places them: (x, y, z, roll, pitch, yaw) and how far ahead the wall lies
# for each (facing +x it is 10 - x ahead, turned round x - 10).
FLEET_POSES = [
    ((0.0, 0.0, 0.0, 0.0, 0.0, 0.0), 10.0),
    ((2.0, -1.5, 0.3, 20.0, 0.0, 0.0), 8.0),
    ((16.0, 1.0, 0.5, 0.0, 0.0, 180.0), 6.0),
    ((13.0, -2.0, -0.4, -25.0, 0.0, 180.0), 3.0),
]


def quaternion(roll_deg, pitch_deg, yaw_deg):
    """(x, y, z, w) of a rotation about fixed x, y, z by roll, pitch, yaw, as tf2's setRPY."""
    hr, hp, hy = (math.radians(a) / 2 for a in (roll_deg, pitch_deg, yaw_deg))
    cr, sr, cp, sp, cy, sy = (math.cos(hr), math.sin(hr), math.cos(hp), math.sin(hp),
                              math.cos(hy), math.sin(hy))
    return (sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy,
            cr * cp * sy - sr * sp * cy, cr * cp * cy + sr * sp * sy)


@pytest.fixture
def four_sensors(tmp_path):
    sims, configs = [], []
    try:
        for k, (pose, wall) in enumerate(FLEET_POSES):
            stream_port, control_port = free_udp_port(), free_udp_port()
            sims.append(start_halvex_sim(HALVEX_SIM, control_port, "--stream-port",
                                         str(stream_port), "--multicast-interface", "127.0.0.1",
                                         "--state", "pointcloud", "--scene", f"wall:{wall}",
                                         "--seed", str(k + 1), "--duration", "120"))
            config = tmp_path / f"lidar_{k}.json"
            config.write_text(json.dumps({
                "receiver": {"multicast": {"bind_addr": f"127.0.0.1:{stream_port}",
                                           "interface_addr": "127.0.0.1"}},
                "sdl": {"target_addr": f"127.0.0.1:{control_port}"},
                "pose": dict(zip(("x", "y", "z", "roll_deg", "pitch_deg", "yaw_deg"), pose)),
                "frame_id": f"lidar_{k}",
            }))
            configs.append(config)
        yield sims, configs
    finally:
        for s in sims:
            stop(s)


def test_four_sensors_publish_their_poses_and_merged_clouds_with_each_points_sensor(
        tmp_path, four_sensors):
    # Another process reads /tf_static after the publisher wrote it (tf2's transient local
    # delivery), then merged clouds decoded field by field: the wall lies at x = 10 m within
    # 1 cm for every point, and every sensor's points carry its index. One sensor's own topic
    # carries its frames in its frame. Then one emulator stops: the merged clouds go on without
    # it, counted.
    sims, configs = four_sensors
    ns = namespace("fleet")
    merged, single = tmp_path / "merged", tmp_path / "lidar_2"
    merged.mkdir()
    single.mkdir()
    config_args = [a for c in configs for a in ("--config", c)]
    pub = orvane("publish", *config_args, "--namespace", ns, "--domain", DOMAIN, "--reliable",
                 "--wait-subscribers", "1")
    dumps = []
    try:
        wait_for_line(pub, "Static transforms on /tf_static: 4")
        # Joins after /tf_static was written.
        dumps.append(start(CLOUD_DUMP, ns, DOMAIN, 8, merged, "--tf-static"))
        dumps.append(start(CLOUD_DUMP, f"{ns}/lidar_2", DOMAIN, 2, single))
        for d in dumps:
            code, out, err = finish(d, timeout=60)
            assert code == 0, err
        sims[3].terminate()
        sims[3].wait(timeout=10)
        time.sleep(1.0)
        code, out, err = interrupt(pub)
    finally:
        for p in [pub, *dumps]:
            if p.poll() is None:
                p.kill()
                p.wait()
    assert code == 0, err

    with open(merged / "tf_static.csv", newline="") as f:
        transforms = list(csv.DictReader(f))
    assert [(t["parent"], t["child"]) for t in transforms] == [
        ("base_link", f"lidar_{k}") for k in range(4)]
    for t, (pose, _) in zip(transforms, FLEET_POSES):
        got = [float(t[c]) for c in ("x", "y", "z", "qx", "qy", "qz", "qw")]
        want = [*pose[:3], *quaternion(*pose[3:])]
        assert all(abs(g - w) < 1e-6 for g, w in zip(got, want)), (t, want)

    complete = 0
    for i in range(8):
        path = merged / f"cloud_{i:06}.csv"
        first = path.read_text().splitlines()[0].split()
        meta = dict(zip(first[1::2], first[2::2]))
        assert (meta["frame_id"], meta["height"], meta["is_dense"], meta["point_step"]) == (
            "base_link", "1", "1", "32")
        cloud = read_csv_rows(path)
        assert list(cloud[0].keys()) == ["x", "y", "z", "intensity", "radial_velocity", "snr",
                                         "t", "sensor"]
        sensors = [int(float(p["sensor"])) for p in cloud]
        # Sensor 0's points first, then sensor 1's ...
        assert sensors == sorted(sensors)
        counts = {k: sensors.count(k) for k in set(sensors)}
        assert set(counts) <= {0, 1, 2, 3}
        off_wall = [p for p in cloud if abs(float(p["x"]) - 10.0) > 0.01]
        assert not off_wall, (i, len(off_wall), off_wall[:3])
        if len(counts) == 4:
            complete += 1
            assert min(counts.values()) > 1000, counts
    # The emulators start one after another: the first clouds may lack the last ones.
    assert complete >= 4

    first = (single / "cloud_000000.csv").read_text().splitlines()[0].split()
    assert dict(zip(first[1::2], first[2::2]))["frame_id"] == "lidar_2"
    # Seen from lidar_2, turned round 6 m before the wall: the wall 6 m ahead on its own x axis.
    own = [p for p in read_csv_rows(single / "cloud_000000.csv") if p["x"] != "nan"]
    assert own and all(abs(float(p["x"]) - 6.0) < 0.01 for p in own)

    sensor_lines = re.findall(r"^Sensor (\d) lidar_\d: .* (\d+) clouds without it", out, re.M)
    assert len(sensor_lines) == 4, out
    assert int(sensor_lines[3][1]) >= 5, out  # a second of clouds without the stopped sensor
    m = re.search(r"^Published (\d+) merged clouds in .* \((\d+) with all 4 sensors\)", out, re.M)
    assert m and int(m.group(1)) > int(m.group(2)) >= complete, out

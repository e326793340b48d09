"""MCAP exports read by independent readers: runs the orvane tool (demo, export, replay), dumps
the source frames with frame_points_json and has tests/node/mcap_read.mjs (@mcap/core,
@foxglove/rosmsg2-serialization, @foxglove/rosmsg-msgs-common) check every message of each file
against them.

Several sensors' recordings exported into one file are checked by tests/node/mcap_fleet_read.mjs:
each sensor's topics, /tf_static with every transform, the merged clouds' points against each
sensor's own.

Environment: ORVANE_CLI, ORVANE_MAKE_RECORDING, ORVANE_HALVEX_SIM, ORVANE_POINTS_JSON, ORVANE_NODE, ORVANE_MCAP_READ and
ORVANE_MCAP_FLEET_READ (the scripts beside the npm packages), ORVANE_TEST_DATA, and a scratch
folder as the first argument."""
import json
import os
import shutil
import socket
import subprocess
import sys
import time

cli, dump, node, reader = (os.environ[k] for k in (
    "ORVANE_CLI", "ORVANE_POINTS_JSON", "ORVANE_NODE", "ORVANE_MCAP_READ"))
data = os.environ["ORVANE_TEST_DATA"]
work = sys.argv[1]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)


def run(*args, ok=True):
    r = subprocess.run(args, capture_output=True, text=True, timeout=120)
    if ok and r.returncode != 0:
        sys.exit(f"{' '.join(args)} failed ({r.returncode}):\n{r.stdout}\n{r.stderr}")
    return r


def check(mcap, recording, expect):
    points = os.path.join(work, os.path.basename(mcap) + ".points.json")
    run(dump, recording, points)
    expect_file = os.path.join(work, os.path.basename(mcap) + ".expect.json")
    with open(expect_file, "w") as f:
        json.dump(expect, f)
    print(run(node, reader, mcap, points, expect_file).stdout.strip())


identity = {"x": 0, "y": 0, "z": 0, "roll_deg": 0, "pitch_deg": 0, "yaw_deg": 0}
pose = {"x": 1.25, "y": -0.5, "z": 1.8, "roll_deg": 2.0, "pitch_deg": -7.5, "yaw_deg": 90.0}

# The demo's recording, with a pose and frame names from a configuration. Its in-process emulator
# streams at four times real time, which a client under ThreadSanitizer cannot take whole.
demo_rate = "0.2" if os.environ.get("ORVANE_SANITIZE") == "thread" else "4"
run(cli, "demo", "--out", work, "--frames", "12", "--rate", demo_rate)
demo = os.path.join(work, "demo.orvn")
config = os.path.join(work, "pose.json")
with open(config, "w") as f:
    json.dump({"pose": pose, "frame_id": "lidar", "parent_frame_id": "vehicle"}, f)
out = os.path.join(work, "D")
run(cli, "export", demo, "--format", "mcap", "--out", out, "--config", config)
check(os.path.join(out, "demo.mcap"), demo,
      {"ns": "/orvane", "frame_id": "lidar", "parent_frame_id": "vehicle", "pose": pose,
       "valid_only": False})

# An existing file is kept unless --force.
again = run(cli, "export", demo, "--format", "mcap", "--out", out, ok=False)
assert again.returncode == 1 and "--force replaces it" in again.stderr, again.stderr
run(cli, "export", demo, "--format", "mcap", "--out", out, "--force")
check(os.path.join(out, "demo.mcap"), demo,
      {"ns": "/orvane", "frame_id": "orvane", "parent_frame_id": "base_link", "pose": identity,
       "valid_only": False})

# Valid points only, another namespace and frame_id.
valid = os.path.join(work, "V")
run(cli, "export", demo, "--format", "mcap", "--out", valid, "--valid-only", "--namespace",
    "/front/lidar", "--frame-id", "front")
check(os.path.join(valid, "demo.mcap"), demo,
      {"ns": "/front/lidar", "frame_id": "front", "parent_frame_id": "base_link",
       "pose": identity, "valid_only": True})

# A capture, replayed through the pipeline: the frames `orvane replay` records from it, every
# point kept (as the export and the publisher keep them).
capture = os.path.join(data, "room_linescan.pcapng")
replayed = os.path.join(work, "room.orvn")
run(cli, "replay", capture, "--out", replayed, "--set",
    "frame_assembler.filter_invalid_points=false")
cap_out = os.path.join(work, "C")
run(cli, "export", capture, "--format", "mcap", "--out", cap_out)
# One scan line a frame: a degenerate view, so no frame gives an ego velocity.
check(os.path.join(cap_out, "room_linescan.mcap"), replayed,
      {"ns": "/orvane", "frame_id": "orvane", "parent_frame_id": "base_link", "pose": identity,
       "valid_only": False, "ego_velocities": False})

# Four sensors: a recording of ten frames stamped 100 ms apart three times, and its first five
# frames as the fourth, each with its configuration (a pose and a name). Stamps agree, so the
# first five merged clouds hold all four; the fourth input ends there, and the other five go out
# without it.
fleet_reader = os.environ["ORVANE_MCAP_FLEET_READ"]
make_recording = os.environ["ORVANE_MAKE_RECORDING"]
ten, five = os.path.join(work, "ten.orvn"), os.path.join(work, "five.orvn")
run(make_recording, ten, "10")
run(make_recording, five, "5")
sensors = [
    {"frame_id": "front", "pose": {"x": 2.0, "y": 0, "z": 1.5, "roll_deg": 0, "pitch_deg": 0,
                                   "yaw_deg": 0}},
    {"frame_id": "left", "pose": {"x": 0.5, "y": 1.0, "z": 1.4, "roll_deg": 0, "pitch_deg": 0,
                                  "yaw_deg": 90}},
    {"frame_id": "rear_top", "pose": {"x": -1.0, "y": -0.2, "z": 1.9, "roll_deg": 3.0,
                                      "pitch_deg": -10.0, "yaw_deg": 180}},
    {"frame_id": "right", "pose": {"x": 0.5, "y": -1.0, "z": 1.4, "roll_deg": 0, "pitch_deg": 0,
                                   "yaw_deg": -90}},
]
configs = []
for s in sensors:
    path = os.path.join(work, f"{s['frame_id']}.json")
    with open(path, "w") as f:
        json.dump({"pose": s["pose"], "frame_id": s["frame_id"], "parent_frame_id": "vehicle"}, f)
    configs.append(path)
fleet = os.path.join(work, "F")
args = [cli, "export", ten, ten, ten, five, "--format", "mcap", "--out", fleet, "--namespace",
        "/car"]
for c in configs:
    args += ["--config", c]
out = run(*args).stdout
assert "Exported 10 merged clouds (5 with all 4 sensors" in out, out
assert "Sensor 3 right: 5 frames from" in out and "5 merged, 0 late, 0 dropped, 5 clouds" in out, out
expect = os.path.join(work, "fleet.expect.json")
with open(expect, "w") as f:
    json.dump({"ns": "/car", "parent_frame_id": "vehicle", "sensors": sensors, "clouds": 10,
               "complete": 5}, f)
print(run(node, fleet_reader, os.path.join(fleet, "fleet.mcap"), expect).stdout.strip())

# Mismatched inputs and configurations, names that cannot be topics, one sensor's name twice.
r = run(cli, "export", ten, ten, "--format", "mcap", "--out", fleet, "--config", configs[0],
        ok=False)
assert r.returncode != 0 and "one --config per input" in r.stderr, r.stderr
for name, message in (("front-left", "cannot name the sensor's topics"),
                      ("front", "is taken by another sensor")):
    bad = os.path.join(work, "bad.json")
    with open(bad, "w") as f:
        json.dump({"frame_id": name, "parent_frame_id": "vehicle"}, f)
    r = run(cli, "export", ten, ten, "--format", "mcap", "--out", fleet, "--force",
            "--config", configs[0], "--config", bad, ok=False)
    assert r.returncode != 0 and message in r.stderr, (name, r.stderr)

# A live recording of two emulators posed apart: orvane stream with both configurations.
halvex_sim = os.environ["ORVANE_HALVEX_SIM"]
sims, live_configs = [], []
try:
    for k, (pose, wall) in enumerate([((0.0, 0.0, 0.0, 0.0, 0.0, 0.0), 10.0),
                                      ((16.0, 1.0, 0.5, 0.0, 0.0, 180.0), 6.0)]):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as a, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as b:
            a.bind(("127.0.0.1", 0))
            b.bind(("127.0.0.1", 0))
            stream_port, control_port = a.getsockname()[1], b.getsockname()[1]
        sims.append(subprocess.Popen(
            [halvex_sim, "--control", f"127.0.0.1:{control_port}", "--stream-port",
             str(stream_port), "--multicast-interface", "127.0.0.1", "--state", "pointcloud",
             "--scene", f"wall:{wall}", "--duration", "60"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        path = os.path.join(work, f"live_{k}.json")
        with open(path, "w") as f:
            json.dump({"receiver": {"multicast": {"bind_addr": f"127.0.0.1:{stream_port}",
                                                  "interface_addr": "127.0.0.1"}},
                       "sdl": {"target_addr": f"127.0.0.1:{control_port}"},
                       "pose": dict(zip(("x", "y", "z", "roll_deg", "pitch_deg", "yaw_deg"),
                                        pose)),
                       "frame_id": f"lidar_{k}"}, f)
        live_configs.append({"frame_id": f"lidar_{k}", "pose": dict(zip(
            ("x", "y", "z", "roll_deg", "pitch_deg", "yaw_deg"), pose)), "path": path})
    time.sleep(0.3)
    live = os.path.join(work, "live.mcap")
    out = run(cli, "stream", "--config", live_configs[0]["path"], "--config",
              live_configs[1]["path"], "--record", live, "--frames", "8").stdout
    assert "Recorded 8 merged clouds" in out, out
finally:
    for p in sims:
        p.terminate()
        p.wait()
expect = os.path.join(work, "live.expect.json")
with open(expect, "w") as f:
    json.dump({"ns": "/orvane", "parent_frame_id": "base_link",
               "sensors": [{k: c[k] for k in ("frame_id", "pose")} for c in live_configs],
               "clouds": 8, "complete": {"min": 4}}, f)
print(run(node, fleet_reader, live, expect).stdout.strip())

shutil.rmtree(work)

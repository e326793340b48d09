#!/usr/bin/python3
"""Quick start in Python: connect to a Halvex sensor, start the point cloud, look at frames as
NumPy arrays, record them and play the recording back.

    quickstart.py SENSOR_ADDR:PORT STREAM_BIND_ADDR:PORT [FRAMES [OUT.orvn]]

Both addresses are required, so the example never talks to a sensor nobody named (on the
sensor's own network: its command port and 0.0.0.0:5678). ORVANE_INTERFACE_ADDR sets the
multicast interface (default 127.0.0.1, for the emulator). OUT.orvn (default quickstart.orvn)
is this example's own output: a recording left there by an earlier run is replaced.

    build/tools/halvex-sim --control 127.0.0.1:11234 --stream-port 15678 &
    ORVANE_INTERFACE_ADDR=127.0.0.1 PYTHONPATH=<folder of orvane_api> \\
        examples/quickstart.py 127.0.0.1:11234 127.0.0.1:15678
"""
import os
import sys

import orvane_api as ov

if len(sys.argv) < 3:
    sys.exit("usage: quickstart.py SENSOR_ADDR:PORT STREAM_BIND_ADDR:PORT [FRAMES [OUT.orvn]]")
sensor_addr, bind_addr = sys.argv[1], sys.argv[2]
frames_wanted = int(sys.argv[3]) if len(sys.argv) > 3 else 10
out_path = sys.argv[4] if len(sys.argv) > 4 else "quickstart.orvn"

ov.init_orvane_logging()  # log lines on standard error; ORVANE_LOG=debug for more

# The recorder never overwrites a file: replace this example's output of an earlier run first.
if os.path.exists(out_path):
    os.remove(out_path)

# 1. Configuration: defaults, then where the sensor is and where its stream arrives.
config = ov.HalvexConfig()
config.fpga_target_addr = sensor_addr
config.bind_addr = bind_addr
config.interface_addr = os.environ.get("ORVANE_INTERFACE_ADDR", "127.0.0.1")

# 2. The client: started by `with` (and stopped when the block ends); wait for the sensor's
#    first heartbeat.
with ov.HalvexClient(config) as client:
    client.wait_for_heartbeat()
    state = client.sensor_state()
    print("sensor:", state.device.device_id, "in", state.sdl.device_state)

    # 3. Start the point cloud with the sensor's current settings.
    command = ov.SdlCommand()
    command.configure(ov.SdlState.PointCloud, state.sdl.frame_rate_fps, state.sdl.hfov_deg,
                      state.sdl.hfov_center_deg, state.sdl.ramp_bandwidth_ghz)
    status = client.send_sdl_blocking(command)
    if status != ov.SdlStatus.Applied:
        sys.exit(f"quickstart: PointCloud not applied: {status} (see the log above)")

    # 4. Frames as they arrive (the iteration also ends on Ctrl+C, or after 5 s without a
    #    frame): NumPy arrays of the valid points; record each one.
    with ov.OrvaneRecorder(out_path, timestamp_filename=False) as recorder:
        for frame in client.frames(timeout=5.0):
            xyzv = frame.valid_xyzv()  # (N, 4): x, y, z in metres, radial velocity in m/s
            moving = (abs(xyzv[:, 3]) > 0.5).sum()
            print(f"{frame!r}: {moving} points moving faster than 0.5 m/s")
            recorder.record_frame(frame)
            if recorder.frames_recorded == frames_wanted:
                break
    print(client)

# 5. Play the recording back.
with ov.OrvanePlayback() as playback:
    playback.open(recorder.path)
    played = sum(1 for _ in playback)
print(f"recorded {recorder.frames_recorded} frames to {recorder.path}, played back {played}")
sys.exit(0 if recorder.frames_recorded == frames_wanted and played == frames_wanted else 1)

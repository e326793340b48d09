#!/usr/bin/python3
"""Ego motion in Python: the sensor's own velocity over ground from each frame's Doppler, and
which points move.

    ego_motion.py SENSOR_ADDR:PORT STREAM_BIND_ADDR:PORT [FRAMES]

Against the emulator driving down its street at 7 m/s forward and 1 m/s to the left:

    build/tools/halvex-sim --control 127.0.0.1:11234 --stream-port 15678 --scene street \\
        --ego-velocity 7,1,0 &
    PYTHONPATH=<folder of orvane_api> examples/ego_motion.py 127.0.0.1:11234 127.0.0.1:15678
"""
import os
import sys

import numpy as np
import orvane_api as ov

if len(sys.argv) < 3:
    sys.exit("usage: ego_motion.py SENSOR_ADDR:PORT STREAM_BIND_ADDR:PORT [FRAMES]")
sensor_addr, bind_addr = sys.argv[1], sys.argv[2]
frames_wanted = int(sys.argv[3]) if len(sys.argv) > 3 else 20

config = ov.HalvexConfig()
config.fpga_target_addr = sensor_addr
config.bind_addr = bind_addr
config.interface_addr = os.environ.get("ORVANE_INTERFACE_ADDR", "127.0.0.1")
config.motion_enabled = True  # the default: every frame taken gets its estimate

with ov.HalvexClient(config) as client:
    client.wait_for_heartbeat()
    state = client.sensor_state()
    command = ov.SdlCommand()
    command.configure(ov.SdlState.PointCloud, state.sdl.frame_rate_fps, state.sdl.hfov_deg,
                      state.sdl.hfov_center_deg, state.sdl.ramp_bandwidth_ghz)
    if client.send_sdl_blocking(command) != ov.SdlStatus.Applied:
        sys.exit("ego_motion: PointCloud not applied")

    taken = 0
    for frame in client.frames(timeout=5.0):
        motion = client.ego_motion()  # the estimate of the frame just taken
        if motion.valid:
            vx, vy, vz = motion.velocity
            sx, sy, sz = np.sqrt(np.diag(motion.covariance))
            moving = int((motion.labels == int(ov.MotionLabel.Moving)).sum())
            print(f"frame {frame.frame_index}: velocity {vx:+.3f} {vy:+.3f} {vz:+.3f} m/s "
                  f"(sd {sx:.4f} {sy:.4f} {sz:.4f}), inliers {100 * motion.inlier_share:.1f} %, "
                  f"{moving} of {frame.n_points} points moving")
        else:
            print(f"frame {frame.frame_index}: no estimate ({motion.status})")
        taken += 1
        if taken == frames_wanted:
            break
print(f"{taken} frames")

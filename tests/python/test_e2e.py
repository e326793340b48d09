"""End to end from Python against the emulator programs on loopback."""
import os
import socket
import subprocess
import textwrap
import threading
import time

import numpy as np
import pytest

from orvane_api import (HalvexClient, OrvaneClient, OrvaneFrame, SdlCommand, SdlState,
                        SdlStatus, SyncQuality)

from conftest import WALL_M, emulator, free_udp_port, run_python, sim_config, wait_until
from sim_process import start_halvex_sim, stop


def test_halvex_client_against_the_emulator(halvex_sim):
    client = HalvexClient(sim_config(*halvex_sim))
    client.start()
    try:
        # Another Python thread keeps running while the blocking calls wait.
        ticks = []
        stop = threading.Event()
        ticker = threading.Thread(target=lambda: [ticks.append(1) or time.sleep(0.005)
                                                  for _ in iter(stop.is_set, True)])
        ticker.start()
        client.wait_for_heartbeat()
        cmd = SdlCommand()
        cmd.req_state = SdlState.PointCloud
        status = client.send_sdl_blocking(cmd)
        stop.set()
        ticker.join()
        assert status == SdlStatus.Applied
        assert len(ticks) > 10, "the GIL was held while waiting"

        frames = []
        deadline = time.monotonic() + 15
        while len(frames) < 10 and time.monotonic() < deadline:
            f = client.try_receive_frame()
            if f is None:
                time.sleep(0.01)
            else:
                frames.append(f)
        assert len(frames) == 10
        for f in frames:
            assert isinstance(f, OrvaneFrame)
            xyz = f.xyz()
            assert f.n_points > 1000 and xyz.shape == (f.n_points, 3)
            # every point lies on the plane x = 10 m (invalid points are filtered by default)
            assert np.abs(xyz[:, 0] - WALL_M).max() < 0.05
            assert np.all(np.abs(f.spherical(degrees=True)[:, 1]) < 25.0)  # 45 degree HFOV
        indices = [f.frame_index for f in frames]
        assert indices == sorted(indices) and len(set(indices)) == 10

        state = client.sensor_state()
        assert state.device.device_id == "HVX-30-042"
        assert state.device.serial_number == 42 and state.device.product_id == 4
        assert state.sdl.device_state == SdlState.PointCloud
        assert (state.sdl.frame_rate_fps, state.sdl.hfov_deg) == (10.0, pytest.approx(45.0))
        assert state.sdl.ramp_bandwidth_ghz == pytest.approx(6.0)
        assert state.last_heartbeat_frame > 0
        assert state.to_sdl_command().req_state == SdlState.PointCloud

        sync = wait_until(lambda: (s := client.time_sync_state()).valid and s, 10)
        assert sync and sync.valid and sync.quality > SyncQuality.Unsynced
        assert sync.sample_count >= 1 and sync.age_ms < 5000
    finally:
        client.stop()
    assert not client.is_running()


def _fail_stream_socket(port):
    """Makes this process's UDP socket bound to 127.0.0.1:port fail its next read for real: with
    IP_RECVERR it keeps the ICMP error that a datagram to a closed loopback port brings back."""
    ip_recverr = 11  # Linux's IP_RECVERR
    for name in os.listdir("/proc/self/fd"):
        try:
            sock = socket.socket(fileno=os.dup(int(name)))
        except OSError:
            continue
        try:
            if sock.type == socket.SOCK_DGRAM and sock.family == socket.AF_INET and \
                    sock.getsockname() == ("127.0.0.1", port):
                sock.setsockopt(socket.IPPROTO_IP, ip_recverr, 1)
                sock.sendto(b"x", ("127.0.0.1", free_udp_port()))
                return True
        finally:
            sock.close()
    return False


def test_a_stream_failure_ends_the_client_and_the_next_blocking_call_raises_it(halvex_sim):
    control, stream = halvex_sim
    client = HalvexClient(sim_config(control, stream))
    assert client.try_receive_frame() is None  # before start: quiet, subscribes
    client.start()
    try:
        client.wait_for_heartbeat()
        assert client.last_error() is None
        assert _fail_stream_socket(stream)
        assert wait_until(lambda: not client.is_running(), 2.0)
        assert "receive failed: Connection refused" in client.last_error()
        with pytest.raises(OSError, match="the client stopped: .*Connection refused"):
            client.wait_for_shutdown()
        with pytest.raises(OSError, match="Connection refused"):
            client.wait_for_heartbeat()
        client.start()  # the ended run is stopped first
        assert client.is_running() and client.last_error() is None
    finally:
        client.stop()


def test_orvane_client_against_pointstream_sim():
    program = emulator("ORVANE_POINTSTREAM_SIM")
    port = free_udp_port()
    group = "239.255.93.17"
    client = OrvaneClient(f"{group}:{port}", group, "127.0.0.1")
    proc = subprocess.Popen(
        [program, "--to", f"{group}:{port}", "--multicast-interface", "127.0.0.1",
         "--rate", "6400", "--scene", "wall:8", "--duration", "30", "--log", "warn"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert client.try_receive_frame() is None
        frames = []
        deadline = time.monotonic() + 10
        while len(frames) < 3 and time.monotonic() < deadline:
            f = client.try_receive_frame()
            if f is None:
                time.sleep(0.005)
            else:
                frames.append(f)
        assert len(frames) == 3
        for f in frames:
            assert f.n_points > 0 and f.n_points == f.n_valid_points
            assert np.abs(f.xyz()[:, 0] - 8.0).max() < 0.05
        assert [f.frame_index for f in frames] == sorted(f.frame_index for f in frames)
    finally:
        stop(proc)
        del client


def test_orvane_client_creation_errors():
    with pytest.raises(OSError, match="Failed to create client"):
        OrvaneClient("not an address", "239.255.93.18", "127.0.0.1")
    with pytest.raises(TypeError):
        OrvaneClient(f"127.0.0.1:{free_udp_port()}")


CTRL_C_SCRIPT = textwrap.dedent("""
    import os, signal, threading, time
    import orvane_api

    def interrupt_soon():
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()

    def timed(call):
        start = time.monotonic()
        try:
            call()
            return "returned"
        except KeyboardInterrupt:
            return f"KeyboardInterrupt after {time.monotonic() - start:.1f}"

    config = orvane_api.HalvexConfig()
    config.set_bind_addr("127.0.0.1:{stream}")
    config.set_group_addr("239.255.48.84")
    config.set_interface_addr("127.0.0.1")
    config.set_fpga_target_addr("127.0.0.1:{control}")
    client = orvane_api.HalvexClient(config)
    interrupt_soon()   # not started: Python's own handler sees Ctrl+C
    print("stopped:", timed(client.wait_for_heartbeat))
    client.start()
    interrupt_soon()   # running: the client's shutdown handler sees it
    print("running:", timed(client.wait_for_heartbeat))
    print("is_running:", client.is_running())
    client.wait_for_shutdown()
    client.stop()
    interrupt_soon()   # the client stopped: Python handles Ctrl+C again
    print("after:", timed(lambda: time.sleep(5)))
    del client
""")


def test_ctrl_c_interrupts_blocking_calls():
    # Nothing answers on these ports, so wait_for_heartbeat would wait its full 10 s.
    script = CTRL_C_SCRIPT.replace("{stream}", str(free_udp_port())).replace(
        "{control}", str(free_udp_port()))
    result = run_python(script, timeout=30)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 4 and lines[2] == "is_running: False", result.stdout
    for line, phase in zip([lines[0], lines[1], lines[3]], ["stopped", "running", "after"]):
        label, _, after = line.partition(": KeyboardInterrupt after ")
        assert label == phase and 0.25 <= float(after) < 1.5, result.stdout


def test_fleet_merges_two_posed_sensors_and_points_in_parent_applies_a_pose():
    """Two emulators, one with the wall 10 m ahead, one turned round 6 m past it: merged frames
    put both sensors' points on the plane x = 10 m, each point marked with its sensor."""
    from orvane_api import Fleet, MergedFrame, points_in_parent
    program = emulator("ORVANE_HALVEX_SIM")
    procs, configs = [], []
    try:
        for i, (wall, x, yaw) in enumerate([(10.0, 0.0, 0.0), (6.0, 16.0, 180.0)]):
            control, stream = free_udp_port(), free_udp_port()
            procs.append(start_halvex_sim(
                program, control, "--stream-to", f"127.0.0.1:{stream}", "--state", "idle",
                "--scene", f"wall:{wall}", "--duration", "60", "--log", "warn"))
            config = sim_config(control, stream)
            config.set_pose_x(x)
            config.set_pose_yaw_deg(yaw)
            config.set_frame_id(f"lidar_{i}")
            configs.append(config)
        # The pose applied to one client's frame on request: turned round at x = 16 m.
        with HalvexClient(configs[1]) as client:
            client.wait_for_heartbeat()
            cmd = SdlCommand()
            cmd.req_state = SdlState.PointCloud
            assert client.send_sdl_blocking(cmd) == SdlStatus.Applied
            frame = client.receive_frame(timeout=5)
            assert frame is not None and frame.n_points > 1000
            sensor_xyz = frame.xyz()
            parent = points_in_parent(frame, configs[1])
            assert parent.shape == sensor_xyz.shape and parent.dtype == np.float32
            assert np.allclose(parent[:, 0], 16.0 - sensor_xyz[:, 0], atol=1e-4)
            assert np.allclose(parent[:, 1], -sensor_xyz[:, 1], atol=1e-4)
            assert np.abs(parent[:, 0] - WALL_M).max() < 0.01
        with pytest.raises(ValueError, match="frame_id"):
            Fleet([configs[0], configs[0]])
        with Fleet(configs) as fleet:
            assert len(fleet) == 2
            fleet.start()
            complete = []
            for merged in fleet.frames(timeout=5):
                assert isinstance(merged, MergedFrame)
                if all(s["present"] for s in merged.sources):
                    complete.append(merged)
                if len(complete) == 3:
                    break
            assert len(complete) == 3
            for m in complete:
                assert m.frame_id == "base_link" and m.sensor_names == ["lidar_0", "lidar_1"]
                assert len(m) == m.x.size == m.sensor.size > 2000
                assert np.abs(m.x - WALL_M).max() < 0.01
                for k, s in enumerate(m.sources):
                    part = m.sensor[s["first_point"]:s["first_point"] + s["point_count"]]
                    assert part.size > 1000 and np.all(part == k)
                assert not m.x.flags.writeable
            stats = fleet.stats()
            assert [s["frame_id"] for s in stats] == ["lidar_0", "lidar_1"]
            assert all(s["frames_merged"] >= 3 and s["running"] for s in stats)
            assert fleet.clouds_dropped == 0
    finally:
        for p in procs:
            stop(p)

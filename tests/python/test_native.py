"""The clients as a Python user drives them: waiting for frames, iterating, `with`, reprs, stop()
from another thread and start() after Ctrl+C, against the emulators on loopback."""
import itertools
import subprocess
import textwrap
import threading
import time

import pytest

from orvane_api import HalvexClient, HalvexConfig, OrvaneClient, SdlCommand, SdlState, SdlStatus

from conftest import emulator, free_udp_port, run_python, sim_config
from sim_process import stop


def nobody_config(**setters):
    """A client configuration whose sensor and stream ports nobody serves."""
    config = HalvexConfig()
    config.set_bind_addr(f"127.0.0.1:{free_udp_port()}")
    config.set_interface_addr("127.0.0.1")
    config.set_fpga_target_addr(f"127.0.0.1:{free_udp_port()}")
    for name, value in setters.items():
        getattr(config, name)(value)
    return config


def test_receive_frame_waits_and_iteration_ends_when_the_client_stops(halvex_sim):
    control, stream = halvex_sim
    with HalvexClient(sim_config(control, stream)) as client:
        assert client.is_running()
        client.wait_for_heartbeat()
        command = SdlCommand()
        command.req_state = SdlState.PointCloud
        assert client.send_sdl_blocking(command) == SdlStatus.Applied

        drained = 0
        while client.try_receive_frame() is not None:  # start from an empty queue
            drained += 1
        start = time.monotonic()
        frame = client.receive_frame(timeout=5.0)
        assert frame is not None and frame.n_points > 1000
        assert time.monotonic() - start < 0.5  # a frame every 100 ms, not the timeout

        # Iteration hands out frames in order and ends when stop() is called from elsewhere.
        stopper = threading.Timer(0.75, client.stop)
        start = time.monotonic()
        stopper.start()
        indices = [f.frame_index for f in client]
        ended = time.monotonic()
        stopper.join()
        assert not client.is_running()
        assert 3 <= len(indices) <= 10 and indices == sorted(set(indices))
        assert indices[0] > frame.frame_index
        assert ended - start < 0.75 + 0.3
        assert client.receive_frame() is None  # stopped and drained: at once
        assert list(client.frames(timeout=5)) == []
        text = repr(client)
        assert text.startswith(f"HalvexClient(running=false, sensor=127.0.0.1:{control}, "
                               f"stream=127.0.0.1:{stream}, frames_received=")
        received = int(text.split("frames_received=")[1].split(",")[0])
        assert received == drained + 1 + len(indices) and "frames_dropped=0" in text
    assert not client.is_running()


def test_receive_timeout_and_argument_checks():
    client = HalvexClient(nobody_config(set_observer_only=True, set_use_msg_timestamp=False))
    assert client.receive_frame() is None  # never started: at once
    with client:
        # The wait releases the interpreter lock: another thread keeps counting meanwhile.
        ticks = []
        done = threading.Event()
        ticker = threading.Thread(target=lambda: [ticks.append(1) or time.sleep(0.002)
                                                  for _ in iter(done.is_set, True)])
        ticker.start()
        start = time.monotonic()
        assert client.receive_frame(timeout=0.2) is None
        assert list(client.frames(timeout=0.1)) == []
        assert 0.29 <= time.monotonic() - start < 1.0
        done.set()
        ticker.join()
        assert len(ticks) > 20
        for bad in (-1.0, float("nan")):
            with pytest.raises(ValueError, match="timeout"):
                client.receive_frame(timeout=bad)
            with pytest.raises(ValueError, match="timeout"):
                client.frames(timeout=bad)
        assert "observer_only=true" in repr(client)
        assert repr(client.frames(timeout=1.5)).endswith("timeout=1.5>")


def test_stop_ends_a_blocking_sdl_wait_at_once():
    # Nobody confirms the command, so without stop() the wait would last the 10 s timeout.
    client = HalvexClient(nobody_config(set_sdl_timeout_sec=10.0))
    client.start()
    result = {}

    def send():
        command = SdlCommand()
        command.req_state = SdlState.Idle
        result["status"] = client.send_sdl_blocking(command)
        result["returned"] = time.monotonic()

    sender = threading.Thread(target=send)
    sender.start()
    time.sleep(0.3)
    assert sender.is_alive()
    start = time.monotonic()
    client.stop()
    stopped = time.monotonic()
    sender.join(5)
    assert result["status"] == SdlStatus.Pending  # sent, outcome unknown
    # The wait ends at once; stop() itself then takes the client's tasks down.
    assert result["returned"] - start < 0.5 and stopped - start < 2.0
    assert not client.is_running()
    client.start()
    assert client.is_running()
    client.stop()


SIGNAL_SCRIPT = textwrap.dedent("""
    import os, signal, threading, time
    import orvane_api

    config = orvane_api.HalvexConfig()
    config.set_bind_addr("127.0.0.1:{stream}")
    config.set_interface_addr("127.0.0.1")
    config.set_fpga_target_addr("127.0.0.1:{control}")
    client = orvane_api.HalvexClient(config)
    client.start()
    threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
    start = time.monotonic()
    frame = client.receive_frame()   # nothing streams: only Ctrl+C ends this wait
    print("receive:", frame, round(time.monotonic() - start, 1), client.is_running())
    print("frames:", list(client))
    client.start()                   # after Ctrl+C stopped it: starts again
    print("restarted:", client.is_running())
    with client:                     # running: `with` keeps it, then stops it
        pass
    print("after with:", client.is_running())
""")


def test_ctrl_c_ends_the_wait_and_start_starts_again():
    script = SIGNAL_SCRIPT.replace("{stream}", str(free_udp_port())).replace(
        "{control}", str(free_udp_port()))
    result = run_python(script, timeout=30)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 4, result.stdout
    label, frame, waited, running = lines[0].split()
    assert (label, frame, running) == ("receive:", "None", "False")
    assert 0.25 <= float(waited) <= 1.0, result.stdout
    assert lines[1:] == ["frames: []", "restarted: True", "after with: False"]


def test_orvane_client_waits_iterates_and_closes():
    program = emulator("ORVANE_POINTSTREAM_SIM")
    port = free_udp_port()
    group = "239.255.93.19"
    with OrvaneClient(f"{group}:{port}", group, "127.0.0.1") as client:
        assert client.receive_frame(timeout=0.1) is None  # nothing sent yet
        proc = subprocess.Popen(
            [program, "--to", f"{group}:{port}", "--multicast-interface", "127.0.0.1",
             "--rate", "6400", "--scene", "wall:8", "--duration", "30", "--log", "warn"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            first = client.receive_frame(timeout=10)
            assert first is not None and first.n_points > 0
            rest = list(itertools.islice(client.frames(timeout=10), 3))
            indices = [first.frame_index] + [f.frame_index for f in rest]
            assert len(indices) == 4 and indices == sorted(set(indices))
            assert "frames_received=4," in repr(client)
        finally:
            stop(proc)
        while client.receive_frame(timeout=0.3) is not None:  # the last frames, if any
            pass
        # close() from another thread ends a wait at once.
        closer = threading.Timer(0.3, client.close)
        closer.start()
        start = time.monotonic()
        assert client.receive_frame() is None
        assert 0.25 <= time.monotonic() - start < 1.0
        closer.join()
        assert client.closed
    assert client.try_receive_frame() is None and list(client) == []
    assert repr(client).startswith(f"OrvaneClient(bind_addr={group}:{port}, group_addr={group}, "
                                   "closed=true, frames_received=")

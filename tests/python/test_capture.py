"""Replaying captures of the emulator's stream from Python (orvane_api.replay)."""
import os
import subprocess

import pytest

import orvane_api
from conftest import emulator
from sim_process import free_udp_port


@pytest.fixture(scope="module")
def capture(tmp_path_factory):
    """A capture the emulator wrote of eight frames of its room scene in PointCloud."""
    path = tmp_path_factory.mktemp("capture") / "room.pcapng"
    subprocess.run([emulator("ORVANE_HALVEX_SIM"), "--control", "127.0.0.1:0", "--stream-to",
                    f"127.0.0.1:{free_udp_port()}", "--state", "pointcloud", "--frames", "8",
                    "--write-capture", str(path), "--log", "warn"], check=True, timeout=30)
    return str(path)


def frames_of(replay):
    """Each frame's index, valid points and every point's fields, as bytes."""
    return [(f.frame_index, f.n_valid_points, f.points_extended().tobytes()) for f in replay]


def test_replay_gives_the_same_frames_every_time_and_a_setting_changes_them(capture):
    first = frames_of(orvane_api.replay(capture))
    again = frames_of(orvane_api.replay(capture, orvane_api.HalvexConfig()))
    assert len(first) >= 5
    assert first == again
    near = orvane_api.HalvexConfig()
    near.set_range_max(3.0)
    narrowed = frames_of(orvane_api.replay(capture, near))
    assert len(narrowed) == len(first)
    assert sum(n for _, n, _ in narrowed) < sum(n for _, n, _ in first)


def test_a_damaged_capture_raises_after_the_frames_before_the_damage(capture, tmp_path):
    data = open(capture, "rb").read()
    cut = tmp_path / "cut.pcapng"
    cut.write_bytes(data[: len(data) * 2 // 3 + 5])
    replay = orvane_api.replay(str(cut))
    frames = 0
    with pytest.raises(OSError, match="damaged at byte"):
        for _ in replay:
            frames += 1
    assert frames >= 3
    assert replay.summary["damage"]


def test_replay_refuses_what_is_not_a_capture(tmp_path):
    with pytest.raises(FileNotFoundError):
        orvane_api.replay(str(tmp_path / "missing.pcapng"))
    text = tmp_path / "text.pcapng"
    text.write_text("not a capture")
    with pytest.raises(OSError, match="not a capture"):
        orvane_api.replay(str(text))
    with pytest.raises(ValueError):
        orvane_api.replay(str(text), rate=-1)


def test_a_client_made_from_a_capture_streams_it_and_stops_at_its_end(capture):
    direct = frames_of(orvane_api.replay(capture))
    client = orvane_api.HalvexClient.from_capture(orvane_api.HalvexConfig(), capture, rate=4.0)
    with client:
        got = [(f.frame_index, f.n_valid_points) for f in client.frames(timeout=10.0)]
        assert client.source_finished()
    # The frames a client hands over are the replay's, bar one published before the first
    # receive subscribed.
    assert len(got) >= len(direct) - 1
    assert set(got) <= {(i, n) for i, n, _ in direct}
    with pytest.raises(OSError):
        orvane_api.HalvexClient.from_capture(orvane_api.HalvexConfig(), capture + ".missing")

"""MCAP exports from Python: a recording (module function and OrvanePlayback) and a capture, each
file complete (magic at both ends, the summary's statistics counting every message); existing
files kept without force. The Node readers (tests/node) check the content point for point."""
import pathlib
import struct

import pytest

import orvane_api
from orvane_api import HalvexConfig, OrvanePlayback, create_test_frame

from conftest import record_frames

MAGIC = b"\x89MCAP0\r\n"
CAPTURE = pathlib.Path(__file__).parents[1] / "data" / "room_linescan.pcapng"


def statistics(path):
    """(messages, chunks) from the Statistics record found through the footer."""
    data = pathlib.Path(path).read_bytes()
    assert data.startswith(MAGIC) and data.endswith(MAGIC)
    summary_start, summary_offsets = struct.unpack_from("<QQ", data, len(data) - 8 - 20)
    at = summary_start
    while at < summary_offsets:
        opcode, length = struct.unpack_from("<BQ", data, at)
        if opcode == 0x0B:
            messages, = struct.unpack_from("<Q", data, at + 9)
            chunks, = struct.unpack_from("<I", data, at + 9 + 22)
            return messages, chunks
        at += 9 + length
    raise AssertionError("no statistics")


def test_recording_exports_every_frame(tmp_path):
    frames = [create_test_frame(timestamp_seconds=1_700_000_000 + i, elevations=8, azimuths=30)
              for i in range(4)]
    record_frames(tmp_path / "run.orvn", frames)
    out = orvane_api.export_mcap(tmp_path / "run.orvn", tmp_path / "run.mcap")
    assert out == str(tmp_path / "run.mcap")
    # 4 clouds and their 4 ego velocities, /tf_static, a DiagnosticArray per second of frames.
    assert statistics(out)[0] == 4 + 4 + 1 + 4
    # Frames 1 and 2 only, without ego motion (the configuration switches it off).
    config = HalvexConfig()
    config.motion_enabled = False
    part = orvane_api.export_mcap(tmp_path / "run.orvn", tmp_path / "part.mcap", first_frame=1,
                                  end_frame=3, config=config)
    assert statistics(part)[0] == 2 + 1 + 2
    with pytest.raises(ValueError, match="end_frame"):
        orvane_api.export_mcap(tmp_path / "run.orvn", tmp_path / "bad.mcap", first_frame=2,
                               end_frame=2)

    with pytest.raises(OSError, match="already exists"):
        orvane_api.export_mcap(tmp_path / "run.orvn", out)
    with OrvanePlayback() as playback:
        playback.open(tmp_path / "run.orvn")
        next(playback)
        again = playback.export_mcap(out, namespace="/front", frame_id="front", config=config,
                                     valid_only=True, force=True)
    assert statistics(again)[0] == 4 + 1 + 4  # motion off in `config`
    with pytest.raises(ValueError, match="no recording is open"):
        OrvanePlayback().export_mcap(tmp_path / "none.mcap")
    with pytest.raises(ValueError, match="namespace"):
        orvane_api.export_mcap(tmp_path / "run.orvn", tmp_path / "bad.mcap", namespace="bad")
    assert not (tmp_path / "bad.mcap").exists()


def test_capture_exports_its_replayed_frames(tmp_path):
    replayed = sum(1 for _ in orvane_api.replay(CAPTURE))
    out = orvane_api.export_mcap(CAPTURE, tmp_path / "room.mcap")
    messages, chunks = statistics(out)
    assert chunks >= 1
    assert messages > replayed + 1  # every frame, /tf_static and the diagnostics

"""LAS export from Python (orvane_api.export_las): from a recording and from a capture, the
file's header and points against the frames the input gives."""
import os
import struct

import numpy as np
import pytest

import orvane_api

DATA = os.path.join(os.path.dirname(__file__), "..", "data")


def read_las(path):
    """(point count, bounds (min xyz, max xyz), points as rows x y z gps radial_velocity snr)."""
    b = open(path, "rb").read()
    assert b[:4] == b"LASF" and b[24:26] == b"\x01\x04"
    offset, = struct.unpack_from("<I", b, 96)
    fmt, length = struct.unpack_from("<BH", b, 104)
    assert (fmt, length) == (6, 38)
    scale = struct.unpack_from("<3d", b, 131)
    bounds = struct.unpack_from("<6d", b, 179)
    count, = struct.unpack_from("<Q", b, 247)
    assert len(b) == offset + count * length
    rows = []
    for i in range(count):
        x, y, z = struct.unpack_from("<3i", b, offset + i * length)
        gps, rv, snr = struct.unpack_from("<dff", b, offset + i * length + 22)
        rows.append((x * scale[0], y * scale[1], z * scale[2], gps, rv, snr))
    lo = (bounds[1], bounds[3], bounds[5])
    hi = (bounds[0], bounds[2], bounds[4])
    return count, (lo, hi), np.array(rows).reshape(-1, 6)


def valid_points(frames):
    cols = [f.points() for f in frames]
    pts = np.concatenate(cols) if cols else np.zeros((0, 7))
    return pts[pts[:, 6] == 1]  # drop_reason Success


@pytest.fixture
def recording(tmp_path):
    path = tmp_path / "r.orvn"
    with orvane_api.OrvaneRecorder(str(path), timestamp_filename=False) as rec:
        for i in range(4):
            rec.record_frame(orvane_api.create_test_frame(
                timestamp_seconds=1_700_000_000 + i, frame_index=i, elevations=8, azimuths=50,
                drop_center=True))
    return path


def test_a_recordings_frames_become_one_las_file(recording, tmp_path):
    out = tmp_path / "sub.las"
    assert orvane_api.export_las(recording, out, first_frame=1, end_frame=3) == str(out)
    playback = orvane_api.OrvanePlayback(filter_points=False)
    playback.open(str(recording))
    expected = valid_points(list(playback)[1:3])
    count, (lo, hi), rows = read_las(out)
    assert count == len(expected) > 0
    assert np.abs(rows[:, :3] - expected[:, :3]).max() <= 0.5e-4 + 1e-6
    assert np.array_equal(rows[:, 4], expected[:, 3].astype(np.float32))
    assert np.array_equal(rows[:, 5], expected[:, 4].astype(np.float32))
    assert lo == tuple(rows[:, :3].min(axis=0)) and hi == tuple(rows[:, :3].max(axis=0))
    # GPS time: 1,700,000,001 s UTC is 1,384,035,219 s GPS (18 leap seconds), less 1e9.
    assert rows[:, 3].min() == pytest.approx(384_035_219.0, abs=1e-3)


def test_a_capture_is_replayed_into_the_file(tmp_path):
    capture = os.path.join(DATA, "room_linescan.pcapng")
    out = tmp_path / "room.las"
    assert orvane_api.export_las(capture, out) == str(out)
    expected = valid_points(list(orvane_api.replay(capture)))
    count, _, rows = read_las(out)
    assert count == len(expected) > 0
    assert np.abs(rows[:, :3] - expected[:, :3]).max() <= 0.5e-4 + 1e-6


def test_refusals(recording, tmp_path):
    out = tmp_path / "a.las"
    orvane_api.export_las(recording, out)
    with pytest.raises(FileExistsError):
        orvane_api.export_las(recording, out)
    orvane_api.export_las(recording, out, force=True)
    with pytest.raises(ValueError):
        orvane_api.export_las(recording, tmp_path / "b.las", first_frame=2, end_frame=2)
    with pytest.raises(OSError, match="no frames exported"):
        orvane_api.export_las(recording, tmp_path / "c.las", first_frame=9)
    with pytest.raises(OSError, match="no such file"):
        orvane_api.export_las(tmp_path / "missing.orvn", tmp_path / "d.las")
    assert not (tmp_path / "b.las").exists() and not (tmp_path / "c.las").exists()

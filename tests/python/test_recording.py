"""Recorder and playback through real files: splitting, limits, pacing, looping, errors."""
import errno
import pathlib
import time

import numpy as np
import pytest

from orvane_api import (HalvexConfig, OrvanePlayback, OrvaneRecorder, RecordStatus,
                        create_test_frame)

from conftest import record_frames

OK, SPLIT, STOP = RecordStatus.OK, RecordStatus.SPLIT, RecordStatus.STOP


def frames(n, step_ns=100_000_000, **options):
    """n small test frames, time-stamped step_ns apart."""
    return [create_test_frame(timestamp_seconds=(i * step_ns) // 10**9,
                              timestamp_nanoseconds=(i * step_ns) % 10**9, frame_index=100 + i,
                              elevations=4, azimuths=16, **options) for i in range(n)]


def play(path, **options):
    player = OrvanePlayback(**options)
    player.open(str(path))
    return list(player)


def test_round_trip_with_splitting(tmp_path):
    source = frames(5, drop_center=True)
    base = tmp_path / "run.bin"
    with OrvaneRecorder(str(base), timestamp_filename=False, frames_per_file=2) as rec:
        statuses = [rec.record_frame(f) for f in source]
        assert (rec.frames_recorded, rec.split_count, rec.is_active) == (5, 3, True)
        assert repr(rec) == "OrvaneRecorder(frames_recorded=5, split_count=3, active=true)"
    assert statuses == [OK, OK, SPLIT, OK, SPLIT]
    # The counters and the file names stay readable after finalize().
    assert (rec.frames_recorded, rec.split_count, rec.is_active) == (5, 3, False)
    assert repr(rec) == "OrvaneRecorder(active=false)"
    files = sorted(p.name for p in tmp_path.iterdir())
    assert files == ["run.000.bin", "run.001.bin", "run.002.bin"]
    assert rec.paths == [tmp_path / name for name in files] and rec.path == rec.paths[-1]

    played = []
    for name in files:
        played += play(tmp_path / name, filter_points=False)
    assert [f.frame_index for f in played] == [100, 101, 102, 103, 104]
    for original, copy in zip(source, played):
        np.testing.assert_array_equal(copy.points_extended(), original.points_extended())
        assert (copy.timestamp, copy.device_id) == (original.timestamp, "SIM-001")

    # the default player drops invalid points as it reads
    filtered = play(tmp_path / files[0])
    assert filtered[0].n_points == filtered[0].n_valid_points == source[0].n_valid_points
    np.testing.assert_array_equal(filtered[0].xyz(), source[0].valid_xyz())


def test_total_limit_stops_and_keeps_stopping(tmp_path):
    path = tmp_path / "limited.orvn"
    rec = OrvaneRecorder(str(path), timestamp_filename=False, max_total_frames=3)
    assert [rec.record_frame(f) for f in frames(4)] == [OK, OK, STOP, STOP]
    assert rec.frames_recorded == 3
    rec.finalize()
    rec.finalize()  # harmless
    with pytest.raises(OSError, match="Recorder has already been finalized"):
        rec.record_frame(frames(1)[0])
    assert len(play(path)) == 3


@pytest.mark.parametrize("path, options, message", [
    ("out", {}, "Output path must have a file extension"),
    ("out.txt", {}, r"Invalid file extension '\.txt'"),
    ("", {}, "Output path cannot be empty"),
    ("a.bin", {"frames_per_file": 10, "max_total_frames": 5},
     r"frames_per_file \(10\) cannot be greater than max_total_frames \(5\)"),
    ("a.bin", {"buffer_size_mb": 65}, "buffer_size should not exceed 64MB"),
    ("a.bin", {"frames_per_file": 0}, "frames_per_file must be greater than 0"),
])
def test_invalid_recorder_configuration(tmp_path, path, options, message):
    with pytest.raises(OSError, match="(?s)Failed to create recorder: .*" + message):
        OrvaneRecorder(str(tmp_path / path) if path else "", timestamp_filename=False, **options)
    assert not (tmp_path / "a.bin").exists()


def test_recorder_never_overwrites_and_stamps_names(tmp_path):
    path = tmp_path / "once.bin"
    record_frames(path, frames(1))
    with pytest.raises(OSError, match="already exists"):
        OrvaneRecorder(str(path), timestamp_filename=False)
    # the default inserts the start time: once_YYYYmmdd_HHMMSS.bin in a new directory
    OrvaneRecorder(str(tmp_path / "sub" / "once.bin")).finalize()
    (stamped,) = (tmp_path / "sub").iterdir()
    assert stamped.name.startswith("once_") and len(stamped.name) == len("once_20240105_142300.bin")
    with pytest.raises(TypeError):
        OrvaneRecorder(str(path), frames_per_file=-1)


def test_paths_take_path_objects_and_name_the_written_file(tmp_path):
    with OrvaneRecorder(tmp_path / "run.orvn") as rec:  # a pathlib.Path, time-stamped name
        rec.record_frame(frames(1)[0])
        assert rec.paths == [rec.path]
    assert isinstance(rec.path, pathlib.Path) and rec.path.parent == tmp_path
    assert rec.path.name.startswith("run_") and rec.path.suffix == ".orvn"
    assert (rec.frames_recorded, rec.split_count) == (1, 1)
    player = OrvanePlayback()
    player.open(rec.path)
    assert [f.frame_index for f in player] == [100]


def test_file_errors_are_the_matching_os_errors(tmp_path):
    taken = tmp_path / "taken.orvn"
    record_frames(taken, frames(1))
    missing = tmp_path / "missing.orvn"
    cases = [
        (lambda: OrvaneRecorder(taken, timestamp_filename=False), FileExistsError, taken),
        (lambda: OrvanePlayback().open(missing), FileNotFoundError, missing),
        (lambda: HalvexConfig.from_json(tmp_path / "missing.json"), FileNotFoundError,
         tmp_path / "missing.json"),
        (lambda: HalvexConfig.from_json(tmp_path), IsADirectoryError, tmp_path),
    ]
    for call, cls, path in cases:
        with pytest.raises(cls) as caught:
            call()
        assert caught.value.errno == getattr(errno, {
            FileExistsError: "EEXIST", FileNotFoundError: "ENOENT",
            IsADirectoryError: "EISDIR"}[cls])
        assert caught.value.filename == str(path)
    # HalvexConfig.from_json documents ValueError: its file errors are both.
    with pytest.raises(ValueError, match="Failed to read config file"):
        HalvexConfig.from_json(tmp_path / "missing.json")


def test_record_status_text_forms():
    assert [str(s) for s in (OK, SPLIT, STOP)] == ["ok", "split", "stop"]
    assert [repr(s) for s in (OK, SPLIT, STOP)] == [
        "RecordStatus.OK", "RecordStatus.SPLIT", "RecordStatus.STOP"]
    assert OK == RecordStatus.OK and OK != SPLIT and int(STOP) == 2
    with pytest.raises(TypeError, match="invalid comparison operator"):
        OK < SPLIT


def test_pacing_at_rate_two(tmp_path):
    path = tmp_path / "paced.bin"
    record_frames(path, frames(6, step_ns=100_000_000))
    player = OrvanePlayback(rate=2.0)
    player.open(str(path))
    released = []
    for _ in player:
        released.append(time.monotonic())
    # 100 ms of recording at twice real time: 50 ms apart. Each frame is released when its
    # predecessor falls due, so the first two come together. Against the schedule, never
    # early and at most a scheduler's hiccup late.
    offsets = np.array(released) - released[0]
    schedule = np.array([0.0, 0.0, 0.05, 0.10, 0.15, 0.20])
    assert len(offsets) == 6
    assert np.all(offsets >= schedule - 0.001), offsets
    assert np.all(offsets - schedule < 0.03), offsets
    assert player.rate == 2.0 and not player.loopback
    assert repr(player) == "OrvanePlayback(rate=Some(2.0), loopback=false, filter_points=true, " \
                           "is_open=true)"


def test_unpaced_playback_and_position(tmp_path):
    path = tmp_path / "fast.bin"
    record_frames(path, frames(5, step_ns=1_000_000_000))
    player = OrvanePlayback()
    assert repr(player) == ("OrvanePlayback(rate=None, loopback=false, filter_points=true, "
                            "is_open=false)")
    assert (player.is_open, player.frame_index, player.rate) == (False, 0, None)
    player.open(str(path))
    start = time.monotonic()
    next(player)
    assert player.frame_index == 0 and player.frame_timestamp == 0.0
    for _ in range(4):
        next(player)
    assert player.frame_index == 4 and player.frame_timestamp == 4.0
    assert time.monotonic() - start < 0.5  # no pacing without a rate
    with pytest.raises(StopIteration):
        next(player)
    player.reset()
    assert next(player).frame_index == 100


def test_looping(tmp_path):
    path = tmp_path / "loop.bin"
    record_frames(path, frames(3))
    with OrvanePlayback(loopback=True) as player:
        player.open(str(path))
        indices = [next(player).frame_index for _ in range(8)]
    assert indices == [100, 101, 102, 100, 101, 102, 100, 101]
    assert player.is_open  # __exit__ leaves the file open


def test_looping_over_a_file_without_frames_ends(tmp_path):
    path = tmp_path / "empty.bin"
    OrvaneRecorder(str(path), timestamp_filename=False).finalize()
    assert play(path, loopback=True) == []
    assert play(path) == []


def test_invalid_rate_is_refused():
    for rate in (0.0, -1.0, float("nan")):
        with pytest.raises(ValueError, match="rate"):
            OrvanePlayback(rate=rate)


def test_playback_errors(tmp_path):
    player = OrvanePlayback()
    with pytest.raises(OSError, match="No file is open"):
        player.reset()
    with pytest.raises(OSError, match="No file is open"):
        next(player)
    foreign = tmp_path / "foreign.bin"
    foreign.write_bytes(b"not a frame log at all, but long enough to hold a header" * 4)
    with pytest.raises(OSError, match="Invalid file signature, not a valid Orvane data log."):
        player.open(str(foreign))
    with pytest.raises(OSError):
        player.open(str(tmp_path / "missing.bin"))
    assert not player.is_open

    # a record whose message is cut short: the frames before it, then an IOError
    path = tmp_path / "cut.bin"
    record_frames(path, frames(3))
    data = path.read_bytes()
    path.write_bytes(data[:-100])
    player.open(str(path))
    assert next(player).frame_index == 100
    assert next(player).frame_index == 101
    with pytest.raises(OSError, match=r"^Error: IOError\("):
        next(player)

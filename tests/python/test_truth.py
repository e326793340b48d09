"""halvex-sim --truth and its Python reader (tools/halvex-sim/halvex_truth.py)."""
import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import emulator

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "halvex-sim"))
import halvex_truth  # noqa: E402


def run_sim(tmp_path, *args):
    path = tmp_path / "truth.bin"
    subprocess.run([emulator("ORVANE_HALVEX_SIM"), "--control", "127.0.0.1:0", "--stream-to",
                    "127.0.0.1:9", "--state", "pointcloud", "--rate", "max", "--frames", "12",
                    "--log", "warn", "--truth", str(path), *args], check=True, timeout=60)
    return path


def test_street_truth_has_every_label_and_the_ego_motion(tmp_path):
    path = run_sim(tmp_path, "--scene", "street", "--ego-yaw-rate", "0.1")
    frames = list(halvex_truth.read(path))
    assert len(frames) == 12
    counters = [f.frame_counter for f in frames]
    assert counters == list(range(counters[0], counters[0] + len(frames)))
    f = frames[2]
    assert f.slots.shape == (181, 16, 8)
    assert f.ego_velocity == (10.0, 0.0, 0.0)
    assert f.ego_yaw_rate == pytest.approx(0.1)
    labels = np.concatenate([fr.slots["label"].ravel() for fr in frames])
    for label in (halvex_truth.SURFACE, halvex_truth.MOVING_OBJECT, halvex_truth.GHOST,
                  halvex_truth.CLUTTER, halvex_truth.NONE):
        assert (labels == label).any(), halvex_truth.LABELS[label]
    s = f.slots
    surface = s["label"] == halvex_truth.SURFACE
    # Static surfaces ahead close in at the sensor's speed along the beam: v = -10 cos(angle).
    expected = -10.0 * np.cos(s["elevation_rad"]) * np.cos(s["azimuth_rad"])
    assert np.allclose(s["radial_velocity_mps"][surface], expected[surface], atol=0.05)
    assert np.all(s["ground_velocity_mps"][surface] == 0)
    clutter = s["label"] == halvex_truth.CLUTTER
    assert np.all(frames_range(frames, halvex_truth.CLUTTER) <= 5.0)
    # A point's slot through its point_index (compared as bytes: its NaN fields equal nothing).
    assert f.slot_of((7 << 12) | (2 * 3 + 32 * 5)).tobytes() == s[7, 3, 5].tobytes()
    assert not clutter.all()


def frames_range(frames, label):
    return np.concatenate([f.slots["range_m"][f.slots["label"] == label] for f in frames])


def test_a_truth_file_is_never_replaced_and_a_damaged_one_is_refused(tmp_path):
    path = run_sim(tmp_path, "--scene", "wall:12")
    frames = list(halvex_truth.read(path))
    # The wall is quick to synthesise: the stream runs on past the twelfth frame before the
    # emulator stops, and the file still holds twelve.
    assert len(frames) == 12 and np.all(frames[0].slots["label"] == halvex_truth.SURFACE)
    size = path.stat().st_size
    r = subprocess.run([emulator("ORVANE_HALVEX_SIM"), "--control", "127.0.0.1:0", "--duration",
                        "0.2", "--truth", str(path)], capture_output=True, text=True, timeout=30)
    assert r.returncode != 0 and "truth" in r.stderr
    assert path.stat().st_size == size
    cut = tmp_path / "cut.bin"
    cut.write_bytes(path.read_bytes()[: size - 10])
    with pytest.raises(ValueError, match="cut short"):
        list(halvex_truth.read(cut))

"""The ego-motion estimate from Python: live beside the client's frames, and for any frame."""
import math
import time

import numpy as np
import pytest

from orvane_api import (EgoMotion, EgoMotionStatus, HalvexClient, MotionLabel, SdlCommand,
                        SdlState, SdlStatus, create_test_frame, estimate_ego_motion)

from conftest import sim_config


def _frames(client, count, timeout=15):
    frames, deadline = [], time.monotonic() + timeout
    while len(frames) < count and time.monotonic() < deadline:
        f = client.receive_frame(timeout=1.0)
        if f is not None:
            frames.append((f, client.ego_motion()))
    assert len(frames) == count
    return frames


def test_the_client_estimates_each_frame_it_hands_out(halvex_sim):
    # A static sensor before a wall 10 m ahead: velocity 0 within a few mm/s, every point
    # static; the same estimate for the frame offline; an IMU rate is taken and reported.
    config = sim_config(*halvex_sim)
    client = HalvexClient(config)
    assert client.ego_motion() is None
    client.start()
    try:
        client.wait_for_heartbeat()
        cmd = SdlCommand()
        cmd.req_state = SdlState.PointCloud
        assert client.send_sdl_blocking(cmd) == SdlStatus.Applied
        for frame, motion in _frames(client, 3):
            assert isinstance(motion, EgoMotion)
            assert motion.status == EgoMotionStatus.Valid and motion.valid
            assert motion.frame_index == frame.frame_index
            assert np.abs(motion.velocity).max() < 0.02
            assert motion.covariance.shape == (3, 3)
            assert np.all(np.diag(motion.covariance) > 0)
            assert motion.points_used == frame.n_valid_points
            assert not motion.angular_velocity_used
            labels, vog = motion.labels, motion.velocity_over_ground
            assert labels.shape == vog.shape == (frame.n_points,)
            assert labels.dtype == np.uint8 and vog.dtype == np.float32
            assert np.mean(labels == int(MotionLabel.Static)) > 0.99
            offline = estimate_ego_motion(frame)
            assert np.array_equal(offline.velocity, motion.velocity)
            assert np.array_equal(offline.labels, labels)
        client.set_angular_velocity((0.0, 0.0, 0.1))
        _, motion = _frames(client, 1)[0]
        assert motion.angular_velocity_used and motion.valid
        client.set_angular_velocity(None)
        _, motion = _frames(client, 1)[0]
        assert not motion.angular_velocity_used
        with pytest.raises(ValueError):
            client.set_angular_velocity((0.0, math.nan, 0.0))
    finally:
        client.stop()

    config.motion_enabled = False
    off = HalvexClient(config)
    off.start()
    try:
        off.wait_for_heartbeat()
        _frames(off, 1)
        assert off.ego_motion() is None
    finally:
        off.stop()


def test_estimate_ego_motion_settings_and_flags():
    frame = create_test_frame(elevations=4, azimuths=8)  # 32 points
    motion = estimate_ego_motion(frame)
    assert motion.status == EgoMotionStatus.TooFewPoints and not motion.valid
    assert np.isnan(motion.velocity).all()
    assert np.all(motion.labels == int(MotionLabel.Unknown))
    assert np.isnan(motion.velocity_over_ground).all()
    assert "too few points" in repr(motion)
    for bad in [dict(moving_threshold_mps=0.0), dict(moving_threshold_mps=math.inf),
                dict(min_points=2), dict(angular_velocity=(0.0, math.inf, 0.0))]:
        with pytest.raises(ValueError):
            estimate_ego_motion(frame, **bad)

"""OrvaneFrame arrays, properties and text forms; the test-frame generator."""
import math

import numpy as np
import pytest

import orvane_api
from orvane_api import OrvaneFrame, create_test_frame

from conftest import patch_points, record_frames

# method name, column-name method, width
ARRAYS = [
    ("xyz", "xyz_columns", 3),
    ("xyzv", "xyzv_columns", 4),
    ("spherical", "spherical_columns", 3),
    ("spherical_v", "spherical_v_columns", 4),
    ("points", "points_columns", 7),
    ("points_extended", "points_extended_columns", 11),
    ("special_test", "special_test_columns", 5),
]


@pytest.fixture(scope="module")
def test_frame():
    return create_test_frame()


@pytest.fixture(scope="module")
def dropped_frame():
    return create_test_frame(drop_center=True)


def expected_angles(elevations=32, azimuths=720):
    """Elevation and azimuth angles (degrees) of every test-frame point, in list order."""
    e = np.repeat(np.arange(elevations), azimuths)
    a = np.tile(np.arange(azimuths), elevations)
    theta = e * 45.0 / max(elevations - 1, 1) - 22.5
    phi = a * 90.0 / max(azimuths - 1, 1) - 45.0
    return theta, phi


def test_default_test_frame(test_frame):
    f = test_frame
    assert (f.n_points, f.n_valid_points) == (23040, 23040)
    assert f.device_id == "SIM-001"
    assert (f.frame_index, f.timestamp) == (0, 0.0)
    pts = f.points()
    assert pts.shape == (23040, 7) and pts.dtype == np.float32
    # the first point: elevation -22.5 degrees, azimuth -45 degrees, 10 m away
    r, az, el = f.spherical(degrees=True)[0]
    assert (r, az, el) == pytest.approx((10.0, -45.0, -22.5), abs=1e-4)
    # eight points per 16,384 ns step
    assert list(pts[:9, 5]) == [0.0] * 8 + [16384.0]
    assert pts[-1, 5] == 16384.0 * (23039 // 8)
    # every point where the formula puts it
    theta, phi = expected_angles()
    sph = f.spherical(degrees=True)
    np.testing.assert_allclose(sph[:, 1], phi, atol=2e-4)
    np.testing.assert_allclose(sph[:, 2], theta, atol=2e-4)
    np.testing.assert_allclose(sph[:, 0], 10.0, rtol=1e-6)
    np.testing.assert_array_equal(pts[:, 6], 1.0)
    np.testing.assert_array_equal(pts[:, 4], 10.0)


def test_extended_columns_and_indices(test_frame):
    ext = test_frame.points_extended()
    np.testing.assert_array_equal(ext[:, :7], test_frame.points())
    np.testing.assert_array_equal(ext[:, 7], 0.0)  # calibrated_reflectance
    np.testing.assert_array_equal(ext[:, 8], 1.0)  # noise_mean_estimate
    np.testing.assert_array_equal(ext[:, 9], 0.0)  # min_ramp_snr
    e = np.repeat(np.arange(32), 720)
    a = np.tile(np.arange(720), 32)
    np.testing.assert_array_equal(ext[:, 10], a * 4096 + e)
    st = test_frame.special_test()
    assert list(st[3 * 720 + 700, :2]) == [700.0, 3.0]
    np.testing.assert_array_equal(st[:, 0], a)
    np.testing.assert_array_equal(st[:, 1], e)
    np.testing.assert_allclose(st[:, 2], 10.0, rtol=1e-6)


def test_xyzv_and_radians(test_frame):
    xyz, xyzv = test_frame.xyz(), test_frame.xyzv()
    np.testing.assert_array_equal(xyzv[:, :3], xyz)
    np.testing.assert_array_equal(xyzv[:, 3], 0.0)
    rad, deg = test_frame.spherical(), test_frame.spherical(degrees=False)
    np.testing.assert_array_equal(rad, deg)
    np.testing.assert_allclose(test_frame.spherical(degrees=True)[:, 1:], rad[:, 1:] * 57.29578,
                               rtol=1e-6)
    np.testing.assert_array_equal(test_frame.spherical_v()[:, :3], rad)


def test_drop_center_marks_exactly_the_centre(dropped_frame):
    theta, phi = expected_angles()
    centre = (np.abs(theta) < 5.625) & (np.abs(phi) < 11.25)
    count = int(centre.sum())
    f = dropped_frame
    assert 0 < count < 23040
    assert f.n_valid_points == 23040 - count
    np.testing.assert_array_equal(f.valid_mask(), ~centre)
    assert f.valid_mask().dtype == np.bool_
    assert f.valid_xyz().shape == (23040 - count, 3)
    np.testing.assert_array_equal(f.valid_xyz(), f.xyz()[~centre])
    pts = f.points()
    np.testing.assert_array_equal(pts[centre, 6], 21.0)
    np.testing.assert_array_equal(pts[centre, 4], 0.0)
    # every valid_ twin is its array restricted to the valid rows
    for name, _, _ in ARRAYS:
        np.testing.assert_array_equal(getattr(f, "valid_" + name)(), getattr(f, name)()[~centre])
    np.testing.assert_array_equal(f.valid_spherical(degrees=True),
                                  f.spherical(degrees=True)[~centre])


@pytest.mark.parametrize("frame", [OrvaneFrame(), orvane_api.create_default_frame()])
def test_empty_frame(frame):
    assert (frame.n_points, frame.n_valid_points, frame.frame_index) == (0, 0, 0)
    assert frame.device_id == "???-000"
    assert frame.timestamp == 0.0
    for name, _, width in ARRAYS:
        for method in (name, "valid_" + name):
            arr = getattr(frame, method)()
            assert arr.shape == (0, width) and arr.dtype == np.float32, method
    assert frame.valid_mask().shape == (0,)
    assert repr(frame) == "OrvaneFrame(frame_index=0, n_points=0, n_valid=0, timestamp=0.000000)"


def test_column_names_match_arrays(test_frame):
    for name, columns, width in ARRAYS:
        names = getattr(OrvaneFrame, columns)()
        assert len(names) == width == getattr(test_frame, name)().shape[1]
        assert all(isinstance(n, str) for n in names)
    assert OrvaneFrame.points_extended_columns() == [
        "x", "y", "z", "radial_vel", "snr_linear", "nanosecs_since_frame", "drop_reason",
        "calibrated_reflectance", "noise_mean_estimate", "min_ramp_snr", "point_index"]
    assert OrvaneFrame.special_test_columns() == [
        "azimuth_idx", "elevation_idx", "range", "doppler", "snr"]
    assert OrvaneFrame.spherical_v_columns() == ["range", "azimuth", "elevation", "radial_vel"]


def test_arrays_are_owned_copies(test_frame):
    a = test_frame.xyz()
    assert a.flags.owndata and a.flags.c_contiguous and a.flags.writeable
    a[:] = 0
    assert test_frame.xyz()[0, 0] != 0
    with pytest.raises(AttributeError):
        test_frame.frame_index = 3


def test_header_arguments_and_repr(capsys):
    f = create_test_frame(timestamp_seconds=1_700_000_000, timestamp_nanoseconds=123_456_789,
                          frame_index=7, elevations=2, azimuths=3, range=5.0)
    assert (f.n_points, f.frame_index) == (6, 7)
    assert f.timestamp == pytest.approx(1_700_000_000.123456789, abs=1e-6)
    assert repr(f) == ("OrvaneFrame(frame_index=7, n_points=6, n_valid=6, "
                       "timestamp=1700000000.123457)")
    np.testing.assert_allclose(f.spherical()[:, 0], 5.0, rtol=1e-6)
    assert f.describe() is None
    out = capsys.readouterr().out.splitlines()
    assert out[:4] == ["Frame 7:", "  Device: SIM-001", "  Points: 6",
                       "  Timestamp: 1700000000.123456789"]
    assert out[4] == "  Proto version: 0.2.2 (Proto)"
    assert out[5] == "  API version: 0.15.0 (API)"
    assert out[8] == "  Sample points:"
    assert len(out) == 9 + 5


@pytest.mark.parametrize("elevations, azimuths", [(0, 720), (32, 0), (1, 1)])
def test_small_test_frames(elevations, azimuths):
    f = create_test_frame(elevations=elevations, azimuths=azimuths)
    assert f.n_points == elevations * azimuths
    if f.n_points == 1:
        assert tuple(f.spherical(degrees=True)[0, 1:]) == pytest.approx((-45.0, -22.5), abs=1e-4)


def test_too_many_elevations_raises_value_error():
    with pytest.raises(ValueError, match="Elevation must be less than 4096"):
        create_test_frame(elevations=4097, azimuths=1)
    with pytest.raises(TypeError):
        create_test_frame(elevations="many")


def test_angles_on_the_z_axis_and_at_the_origin(tmp_path):
    # Python cannot build points, so the special points are written into a recorded file and
    # read back.
    f = create_test_frame(elevations=1, azimuths=3)
    xyz = [tuple(float(v) for v in row) for row in f.xyz()]
    path = tmp_path / "axis.bin"
    record_frames(path, [f])
    patch_points(path, {xyz[0]: (0.0, 0.0, 5.0), xyz[1]: (0.0, 0.0, -2.0),
                        xyz[2]: (0.0, 0.0, 0.0)})
    player = orvane_api.OrvanePlayback()
    player.open(str(path))
    frame = next(player)
    sph = frame.spherical()
    assert tuple(sph[0]) == pytest.approx((5.0, 0.0, math.pi / 2))
    assert sph[0, 2] == np.float32(1.5707964)
    assert tuple(sph[1]) == pytest.approx((2.0, 0.0, -math.pi / 2))
    assert tuple(sph[2]) == (0.0, 0.0, 0.0)
    assert tuple(frame.spherical(degrees=True)[0]) == pytest.approx((5.0, 0.0, 90.0))

"""HalvexConfig, the enumerations, SdlCommand and the client without a sensor."""
import copy
import enum
import json
import math
import pickle

import pytest

import orvane_api
from orvane_api import (DspFrameStartToggle, HalvexClient, HalvexConfig, RecordStatus,
                        SdlCommand, SdlRampLength, SdlState, SdlStatus, StreamTransport,
                        SyncQuality)

from conftest import free_udp_port

# Every setter with a value of its type.
SETTERS = [
    ("set_bind_addr", "127.0.0.1:7000", 'bind_addr: "127.0.0.1:7000"'),
    ("set_group_addr", "239.255.1.2", 'group_addr: "239.255.1.2"'),
    ("set_interface_addr", "127.0.0.1", 'interface_addr: "127.0.0.1"'),
    ("set_batch_size", 7, "batch_size: 7"),
    ("set_recv_buffer_size", 5000, "recv_buffer_size: 5000"),
    ("set_receiver_channel_capacity", 12, "channel_capacity: 12"),
    ("set_use_msg_timestamp", False, "use_msg_timestamp: false"),
    ("set_vel_corr_factor", 1.5, "vel_corr_factor: 1.5"),
    ("set_bandwidth_hz", 6e9, "bandwidth_hz: Some("),
    ("set_elevation_fov_deg", 25.0, "elevation_fov_deg: 25.0"),
    ("set_peak_combine_twin_only", True, "twin_only: true"),
    ("set_peak_combine_cluster_min_size", 3, "cluster_min_size: 3"),
    ("set_peak_combine_beat_thresh_hz", 2.5e6, "beat_thresh_hz: Some("),
    ("set_peak_combine_beat_outlier_removal", False, "beat_outlier_removal: false"),
    ("set_peak_combine_snr_pre_threshold_enabled", False, "snr_pre_threshold_enabled: false"),
    ("set_peak_combine_snr_pre_threshold_max_db", 14.5, "snr_pre_threshold_max_db: 14.5"),
    ("set_peak_combine_snr_pre_threshold_min_db", 9.5, "snr_pre_threshold_min_db: 9.5"),
    ("set_peak_combine_snr_pre_threshold_slope_db_per_hz", 1e-6,
     "snr_pre_threshold_slope_db_per_hz: 1e-6"),
    ("set_rd_outlier_range_thresh_min_m", 0.15, "range_thresh_min_m: 0.15"),
    ("set_rd_outlier_range_thresh_max_m", 0.45, "range_thresh_max_m: 0.45"),
    ("set_rd_outlier_doppler_thresh_min_mps", 0.09, "doppler_thresh_min_mps: 0.09"),
    ("set_rd_outlier_doppler_thresh_max_mps", 0.3, "doppler_thresh_max_mps: 0.3"),
    ("set_rd_outlier_ref_range_m", 120.0, "ref_range_m: 120.0"),
    ("set_range_min", 0.5, "range_min: Some(0.5)"),
    ("set_range_max", 80.0, "range_max: Some(80.0)"),
    ("set_doppler_min", -3.0, "doppler_min: Some(-3.0)"),
    ("set_doppler_max", 3.0, "doppler_max: Some(3.0)"),
    ("set_azimuth_deg_min", -30.0, "azimuth_deg_min: Some(-30.0)"),
    ("set_azimuth_deg_max", 30.0, "azimuth_deg_max: Some(30.0)"),
    ("set_elevation_deg_min", -10.0, "elevation_deg_min: Some(-10.0)"),
    ("set_elevation_deg_max", 10.0, "elevation_deg_max: Some(10.0)"),
    ("set_spatial_filter_enabled", False, "SpatialOutlierConfig { enabled: false"),
    ("set_spatial_min_valid_neighbors", 4, "min_valid_neighbors: 4"),
    ("set_spatial_point_cluster_size", 2, "point_cluster_size: 2"),
    ("set_spatial_support_threshold", 2.5, "support_threshold: 2.5"),
    ("set_interp_range_threshold", 4.5, "range_threshold: 4.5"),
    ("set_interp_doppler_threshold", 0.5, "doppler_threshold: 0.5"),
    ("set_missing_elevations", [2, 4], "missing_elevations: [2, 4]"),
    ("set_keep_invalid_points", True, "filter_invalid_points: false"),
    ("set_motion_enabled", False, "MotionConfig { enabled: false"),
    ("set_motion_moving_threshold_mps", 0.5, "moving_threshold_mps: 0.5"),
    ("set_motion_min_points", 200, "min_points: 200"),
    ("set_eval_mode", True, "EvalConfig { enabled: true"),
    ("set_report_dir", "/tmp/reports", 'report_dir: "/tmp/reports"'),
    ("set_fpga_target_addr", "127.0.0.1:1234", 'target_addr: "127.0.0.1:1234"'),
    ("set_sdl_timeout_sec", 2.5, "timeout_sec: 2.5"),
    ("set_sdl_max_retries", 9, "max_retries: 9"),
    ("set_observer_only", True, "observer_only: true"),
    ("set_stream_transport", StreamTransport.Multicast, "stream_transport: Multicast"),
]


@pytest.mark.parametrize("name, value, shown", SETTERS, ids=[s[0] for s in SETTERS])
def test_setters_change_their_key(name, value, shown):
    config = HalvexConfig()
    assert shown not in repr(config)
    assert getattr(config, name)(v=value) is None
    assert shown in repr(config)


OPTIONAL_KEYS = {"bandwidth_hz", "peak_combine_beat_thresh_hz", "range_min", "range_max",
                 "doppler_min", "doppler_max", "azimuth_deg_min", "azimuth_deg_max",
                 "elevation_deg_min", "elevation_deg_max"}


def configured():
    """A configuration with every key changed by its setter."""
    config = HalvexConfig()
    for name, value, _ in SETTERS:
        getattr(config, name)(value)
    return config


@pytest.mark.parametrize("name, value, shown", SETTERS, ids=[s[0] for s in SETTERS])
def test_every_setting_reads_back(name, value, shown):
    config = HalvexConfig()
    key = name[len("set_"):]
    getattr(config, name)(value)
    read = getattr(config, key)
    if isinstance(value, float):
        assert read == pytest.approx(value, rel=1e-6)  # stored as a 32-bit float
    else:
        assert read == value and type(read) is type(value)
    # The property writes too, as the setter does.
    other = HalvexConfig()
    setattr(other, key, value)
    assert repr(other) == repr(config)


def test_optional_settings_read_none_and_clear():
    config = HalvexConfig()
    assert all(getattr(config, key) is None for key in OPTIONAL_KEYS)
    config.range_min = 0.5
    assert config.range_min == 0.5 and "range_min: Some(0.5)" in repr(config)
    config.range_min = None
    assert config.range_min is None and repr(config) == repr(HalvexConfig())


def test_config_copies_compare_and_round_trip_through_json(tmp_path):
    config = configured()
    for duplicate in (config.copy(), copy.copy(config), copy.deepcopy(config)):
        assert duplicate == config and duplicate is not config
        duplicate.batch_size = 99
        assert duplicate != config and config.batch_size == 7
    assert HalvexConfig() != config and config != repr(config)
    with pytest.raises(TypeError):
        hash(config)

    for original in (HalvexConfig(), config):
        path = tmp_path / "config.json"
        path.write_text(original.to_json())
        assert HalvexConfig.from_json(path) == original
    text = json.loads(config.to_json())
    assert text["receiver"]["multicast"]["bind_addr"] == "127.0.0.1:7000"
    assert text["stream_transport"] == "multicast" and text["bounds"]["range_min"] == 0.5
    assert json.loads(HalvexConfig().to_json())["dsp"]["bandwidth_hz"] is None

    config.vel_corr_factor = math.nan
    with pytest.raises(ValueError, match="vel_corr_factor.*NaN"):
        config.to_json()


def test_setter_argument_errors_come_from_the_binding_layer():
    config = HalvexConfig()
    for name, bad in [("set_batch_size", "32"), ("set_sdl_max_retries", 256),
                      ("set_observer_only", "yes"), ("set_stream_transport", 1),
                      ("set_missing_elevations", [300]), ("set_batch_size", -1)]:
        with pytest.raises(TypeError):
            getattr(config, name)(bad)
    before = repr(config)
    assert before == repr(HalvexConfig())
    config.set_peak_combine_beat_thresh_hz(3.0e6)
    config.set_peak_combine_beat_thresh_hz(0.0)  # 0.0 clears the override
    assert repr(config) == before


def test_repr_is_the_debug_form():
    text = repr(HalvexConfig())
    assert text.startswith("HalvexConfig { receiver: ReceiverConfig { multicast: "
                           'MulticastReceiverConfig { bind_addr: "0.0.0.0:5678"')
    assert 'target_addr: "192.168.1.128:1234"' in text
    assert text.endswith('observer_only: false, stream_transport: Unicast, pose: PoseConfig { '
                         'x: 0.0, y: 0.0, z: 0.0, roll_deg: 0.0, pitch_deg: 0.0, yaw_deg: 0.0 }, '
                         'frame_id: "orvane", parent_frame_id: "base_link" }')


@pytest.mark.parametrize("content, message", [
    ({"sdl": {"timeout_sec": 0}}, "invalid sdl.timeout_sec"),
    ({"unknown_section": {}}, "unknown_section"),
    ({"dsp": {"peak_combine": {"not_a_key": 1}}}, "not_a_key"),
    ({"elevation_interp": {"missing_elevations": [2, 3]}}, "Elevation index 3 must be even"),
    ({"stream_transport": "Multicast"}, "stream_transport"),
])
def test_from_json_errors_are_value_errors(tmp_path, content, message):
    path = tmp_path / "config.json"
    path.write_text(json.dumps(content))
    with pytest.raises(ValueError, match=message):
        HalvexConfig.from_json(str(path))


def test_from_json_reads_and_defaults(tmp_path):
    with pytest.raises(ValueError, match="Failed to read config file"):
        HalvexConfig.from_json(str(tmp_path / "missing.json"))
    (tmp_path / "bad.json").write_text("{ not json")
    with pytest.raises(ValueError, match="Failed to parse config file"):
        HalvexConfig.from_json(tmp_path / "bad.json")  # a pathlib.Path works too
    path = tmp_path / "ok.json"
    path.write_text(json.dumps({"sdl": {"target_addr": "127.0.0.1:4321"},
                                "stream_transport": "multicast"}))
    config = HalvexConfig.from_json(str(path))
    expected = HalvexConfig()
    expected.set_fpga_target_addr("127.0.0.1:4321")
    expected.set_stream_transport(StreamTransport.Multicast)
    assert repr(config) == repr(expected)
    path.write_text("{}")
    assert repr(HalvexConfig.from_json(str(path))) == repr(HalvexConfig())


# class, member, value
ENUM_MEMBERS = [
    (SdlState, "Idle", 6), (SdlState, "PointCloud", 7), (SdlState, "FirmwareUpdate", 15),
    (SdlRampLength, "V16_384us", 2), (DspFrameStartToggle, "CCW", 1),
    (StreamTransport, "Unicast", 0), (StreamTransport, "Multicast", 1),
    (SdlStatus, "Applied", 3), (SdlStatus, "ObserverOnly", 20), (SyncQuality, "Good", 3),
]


@pytest.mark.parametrize("cls, name, value", ENUM_MEMBERS)
def test_enum_members(cls, name, value):
    member = getattr(cls, name)
    assert int(member) == value == member.value
    assert member.name == name
    assert repr(member) == f"{cls.__name__}.{name}"
    assert member == value and value == member and member != value + 1
    assert member == cls(value) and hash(member) == hash(value)
    assert {member: 1}[cls(value)] == 1
    assert member != str(value) and member is not None


@pytest.mark.parametrize("cls", [SdlState, SdlRampLength, DspFrameStartToggle, StreamTransport,
                                 SdlStatus])
def test_unordered_enums_refuse_ordering(cls):
    a = cls(0)
    for op in (lambda x, y: x < y, lambda x, y: x <= y, lambda x, y: x > y,
               lambda x, y: x >= y):
        with pytest.raises(TypeError, match="invalid comparison operator"):
            op(a, a)
    with pytest.raises(ValueError):
        cls(99)


ENUMS = [SdlState, SdlRampLength, DspFrameStartToggle, StreamTransport, SdlStatus, SyncQuality,
         RecordStatus]


@pytest.mark.parametrize("cls", ENUMS, ids=[c.__name__ for c in ENUMS])
def test_enums_behave_like_python_enums(cls):
    members = list(cls)
    assert len(members) >= 2 and all(isinstance(m, cls) for m in members)
    assert issubclass(cls, enum.Enum) and cls.__module__ == "orvane_api"
    assert list(cls.__members__) == [m.name for m in members]
    for m in members:
        assert cls[m.name] is m and cls(m.value) is m and getattr(cls, m.name) is m
        assert pickle.loads(pickle.dumps(m)) is m and copy.deepcopy(m) is m
    first = members[0]
    with pytest.raises(AttributeError, match="cannot reassign member"):
        setattr(cls, first.name, 5)
    with pytest.raises(AttributeError):
        delattr(cls, first.name)
    assert getattr(cls, first.name) is first
    with pytest.raises(ValueError, match=f"^99 is not a valid {cls.__name__}$"):
        cls(99)
    with pytest.raises(KeyError):
        cls["NoSuchMember"]


def test_sync_quality_is_ordered_and_enums_do_not_mix():
    assert SyncQuality.Good >= SyncQuality.Fair
    assert SyncQuality.Unsynced < SyncQuality.Poor < SyncQuality.Fair < SyncQuality.Good \
        < SyncQuality.Excellent
    assert SyncQuality.Poor < 2 and not SyncQuality.Excellent <= 3
    assert SdlStatus.Unknown != SdlState.Unknown  # both 0, different classes
    assert SdlStatus.Applied.text == "Applied"
    assert SdlStatus.Timeout.text == "Timed out — no heartbeat response"
    assert "ObserverOnly (20): The client is in observer-only mode" in SdlStatus.__doc__
    # Each member documents itself; refusals say where their reason is logged.
    assert SdlStatus.SendFailed.__doc__.startswith("The underlying UDP send failed.")
    for status in (SdlStatus.SendFailed, SdlStatus.InvalidParameter, SdlStatus.FovFpsError):
        assert "logged" in status.__doc__ and "init_orvane_logging()" in status.__doc__


def test_sdl_command_defaults_and_setters():
    cmd = SdlCommand()
    assert (cmd.req_state, cmd.frame_rate_fps, cmd.hfov_deg, cmd.hfov_center_deg,
            cmd.ramp_bandwidth_ghz) == (SdlState.Unknown, 10.0, 45.0, 0.0, 6.0)
    assert cmd.ramp_length == SdlRampLength.V16_384us and not cmd.is_linescan
    cmd.req_state = SdlState.PointCloud
    cmd.frame_rate_fps = 12.26
    cmd.hfov_deg = 90.0
    cmd.hfov_center_deg = -60.0
    cmd.ramp_bandwidth_ghz = 4.0
    assert (cmd.req_state, cmd.frame_rate_fps, cmd.hfov_deg, cmd.hfov_center_deg,
            cmd.ramp_bandwidth_ghz) == (SdlState.PointCloud, 12.5, 90.0, -60.0, 4.0)
    assert repr(cmd) == ("SdlCommand { req_state: PointCloud, req_frame_rate: 12.5 fps, "
                         "req_hfov: 90 deg, req_hfov_center: -60 deg, req_ramp_bandwidth: 4 GHz, "
                         "req_ramp_length: 16.384 μs, msg_status: MessageReadyForMCU }")


@pytest.mark.parametrize("field, value, message", [
    ("frame_rate_fps", 20.1, r"frame_rate 20.1 fps out of valid range \[1, 20\]"),
    ("hfov_deg", 0.04, "would enter linescan mode"),
    ("hfov_deg", 121.0, "out of valid range"),
    ("hfov_center_deg", 60.5, "hfov_center 60.5 deg out of valid range"),
    ("ramp_bandwidth_ghz", 0.4, "ramp_bandwidth 0.4 GHz out of valid range"),
    ("req_state", SdlState.Boot, "req_state Boot is not a valid host-requestable state"),
])
def test_sdl_command_refusals_leave_it_unchanged(field, value, message):
    cmd = SdlCommand()
    before = repr(cmd)
    with pytest.raises(ValueError, match=message):
        setattr(cmd, field, value)
    assert repr(cmd) == before


def test_sdl_command_modes_and_read_only_fields():
    line = SdlCommand.linescan(SdlState.PointCloud, 6.0)
    assert line.is_linescan and line.frame_rate_fps == 900.0 and line.hfov_deg == 0.0
    with pytest.raises(ValueError, match="invalid in linescan mode"):
        line.frame_rate_fps = 10.0
    with pytest.raises(ValueError, match="would leave linescan mode"):
        line.hfov_deg = 45.0
    line.configure(SdlState.Idle, 5.0, 30.0, 0.0, 6.0)
    assert not line.is_linescan and line.frame_rate_fps == 5.0
    line.configure(SdlState.Idle, 99.0, 0.0, 0.0, 6.0)  # rate ignored for a static line
    assert line.is_linescan
    with pytest.raises(ValueError, match="frame_rate 99 fps out of valid range"):
        line.configure(SdlState.Idle, 99.0, 10.0, 0.0, 6.0)
    assert line.is_linescan
    cmd = SdlCommand()
    with pytest.raises(AttributeError):
        cmd.ramp_length = SdlRampLength.V8_192us
    with pytest.raises(AttributeError):
        del cmd.hfov_deg
    with pytest.raises(TypeError):
        cmd.req_state = 7  # an SdlState, not a number
    with pytest.raises(TypeError):
        SdlCommand.linescan(SdlState.Idle)


def loopback_config(**extra):
    config = HalvexConfig()
    config.set_bind_addr(f"127.0.0.1:{free_udp_port()}")
    config.set_group_addr("239.255.48.84")
    config.set_interface_addr("127.0.0.1")
    config.set_fpga_target_addr(f"127.0.0.1:{free_udp_port()}")
    for name, value in extra.items():
        getattr(config, name)(value)
    return config


def test_client_without_a_sensor():
    client = HalvexClient(loopback_config())
    assert client.try_receive_frame() is None
    assert not client.is_running()
    assert client.send_sdl(SdlCommand()) == SdlStatus.SendFailed  # not started
    with pytest.raises(RuntimeError, match="not running"):
        client.start_peak_dump("/tmp/never.csv")
    sync = client.time_sync_state()
    assert (sync.quality, sync.valid, sync.offset_ns, sync.sample_count) == (
        SyncQuality.Unsynced, False, 0, 0)
    assert sync.age_ms == 2**64 - 1
    assert repr(sync) == ("TimeSyncState(quality=Unsynced, valid=false, offset_ns=0, "
                          "round_trip_ns=0, jitter_ns=0, sample_count=0, "
                          f"age_ms={2**64 - 1})")
    client.start()
    try:
        assert client.is_running()
        with pytest.raises(OSError, match="Failed to start HalvexClient: .*already running"):
            client.start()
        assert client.try_receive_frame() is None
    finally:
        client.stop()
    client.stop()  # harmless
    assert not client.is_running()


def test_observer_client_sends_nothing():
    client = HalvexClient(loopback_config(set_observer_only=True, set_use_msg_timestamp=False))
    client.start()
    try:
        assert client.send_sdl(SdlCommand()) == SdlStatus.ObserverOnly
        assert client.poll_sdl() == SdlStatus.Idle
    finally:
        client.stop()


def test_invalid_configuration_is_refused_at_creation():
    with pytest.raises(OSError, match="Failed to create HalvexClient: .*batch_size"):
        HalvexClient(loopback_config(set_batch_size=1))
    with pytest.raises(TypeError):
        HalvexClient("config.json")


def test_state_before_any_heartbeat():
    state = HalvexClient(loopback_config()).sensor_state()
    assert state.last_heartbeat_frame == 0
    assert state.device.device_id == "Unknown"
    assert state.device is not state.device  # fresh copies
    assert repr(state.device) == repr(state.device)
    assert state.calibration.reflectance_channel_scales == [1.0] * 7
    assert state.calibration.reflectance_poly_coeffs == [0.0, 0.0, 1.0, 0.0]
    assert len(state.calibration.encoder_eccentricity_coeffs) == 6
    assert repr(state.health).startswith("HealthState(error_word=0x0, hardware_health=0x0, "
                                         "power_health=0x0, velda_board_temp_c=0.0,")
    assert "fpga_temp_c=-273.1," in repr(state.health)
    assert repr(state).startswith("SensorState(device=DeviceInfo(device_id=Unknown, "
                                  "serial_number=0, fpga_version=v0.0.0, mcu_version=v0.0.0), "
                                  "sdl=SdlDeviceState(device_state=Unknown,")
    with pytest.raises(ValueError, match="half-formed SDL readback"):
        state.to_sdl_command()
    for cls in (orvane_api.SensorState, orvane_api.DeviceInfo, orvane_api.TimeSyncState):
        with pytest.raises(TypeError):
            cls()

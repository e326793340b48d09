#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capi/config_handle.h"
#include "config/config_keys.h"
#include "config/float_text.h"
#include "config/halvex_config.h"
#include "orvane/orvane.h"
#include "support/log_capture.h"

// Built from client_config_c_api.c, compiled as C11.
extern "C" int orvane_test_config_c_scenario(const char* good_path, const char* bad_path,
                                             HalvexConfig** out);

// The C interface's opaque configuration (the C++ record of the same name is in orvane::client).
using CHandle = ::HalvexConfig;

namespace orvane::config {
namespace {

using orvane::testing::LogCapture;

constexpr const char* kDefaultDebug =
    "HalvexConfig { receiver: ReceiverConfig { multicast: MulticastReceiverConfig { bind_addr: "
    "\"0.0.0.0:5678\", group_addr: \"239.255.48.84\", interface_addr: \"192.168.1.100\" }, "
    "batch_size: 32, recv_buffer_size: 4096, channel_capacity: 10, use_msg_timestamp: true, "
    "accept_from: \"\" }, "
    "dsp: DspConfig { vel_corr_factor: 1.0, bandwidth_hz: None, elevation_fov_deg: 30.0, "
    "peak_combine: PeakCombineConfig { twin_only: false, cluster_min_size: 1, beat_thresh_hz: "
    "None, beat_outlier_removal: true, snr_pre_threshold_enabled: true, "
    "snr_pre_threshold_max_db: 13.0, snr_pre_threshold_min_db: 10.0, "
    "snr_pre_threshold_slope_db_per_hz: 6e-7 } }, rd_outlier: RdOutlierConfig { "
    "range_thresh_min_m: 0.1, range_thresh_max_m: 0.4, doppler_thresh_min_mps: 0.08, "
    "doppler_thresh_max_mps: 0.2, ref_range_m: 150.0 }, bounds: BoundsConfig { range_min: None, "
    "range_max: None, doppler_min: None, doppler_max: None, azimuth_deg_min: None, "
    "azimuth_deg_max: None, elevation_deg_min: None, elevation_deg_max: None }, spatial_filter: "
    "SpatialOutlierConfig { enabled: true, min_valid_neighbors: 1, point_cluster_size: 1, "
    "support_threshold: 1.0 }, elevation_interp: ElevationInterpConfig { range_threshold: 5.0, "
    "doppler_threshold: 0.25, missing_elevations: [] }, frame_assembler: FrameAssemblerConfig { "
    "filter_invalid_points: true }, motion: MotionConfig { enabled: true, "
    "moving_threshold_mps: 0.3, min_points: 50 }, eval: EvalConfig { enabled: false, report_dir: "
    "\"./reports\" }, sdl: SdlConfig { target_addr: \"192.168.1.128:1234\", timeout_sec: 5.0, "
    "max_retries: 5 }, observer_only: false, stream_transport: Unicast, pose: PoseConfig { x: 0.0, "
    "y: 0.0, z: 0.0, roll_deg: 0.0, pitch_deg: 0.0, yaw_deg: 0.0 }, frame_id: \"orvane\", "
    "parent_frame_id: \"base_link\" }";

constexpr const char* kEveryKeyDebug =
    "HalvexConfig { receiver: ReceiverConfig { multicast: MulticastReceiverConfig { bind_addr: "
    "\"127.0.0.1:15678\", group_addr: \"127.0.0.2\", interface_addr: \"127.0.0.3\" }, "
    "batch_size: 64, recv_buffer_size: 8192, channel_capacity: 4, use_msg_timestamp: false, "
    "accept_from: "
    "\"127.0.0.9, sensor\" }, "
    "dsp: DspConfig { vel_corr_factor: 0.5, bandwidth_hz: Some(1500000000.0), "
    "elevation_fov_deg: 25.5, peak_combine: PeakCombineConfig { twin_only: true, "
    "cluster_min_size: 3, beat_thresh_hz: Some(250000.0), beat_outlier_removal: false, "
    "snr_pre_threshold_enabled: false, snr_pre_threshold_max_db: 14.5, "
    "snr_pre_threshold_min_db: 9.5, snr_pre_threshold_slope_db_per_hz: 1e-6 } }, rd_outlier: "
    "RdOutlierConfig { range_thresh_min_m: 0.2, range_thresh_max_m: 0.8, "
    "doppler_thresh_min_mps: 0.1, doppler_thresh_max_mps: 0.3, ref_range_m: 120.0 }, bounds: "
    "BoundsConfig { range_min: Some(0.5), range_max: Some(200.0), doppler_min: Some(-30.0), "
    "doppler_max: Some(30.25), azimuth_deg_min: Some(-60.0), azimuth_deg_max: Some(60.0), "
    "elevation_deg_min: Some(-15.0), elevation_deg_max: Some(15.0) }, spatial_filter: "
    "SpatialOutlierConfig { enabled: false, min_valid_neighbors: 2, point_cluster_size: 3, "
    "support_threshold: 0.75 }, elevation_interp: ElevationInterpConfig { range_threshold: 4.0, "
    "doppler_threshold: 0.5, missing_elevations: [2, 64, 252] }, frame_assembler: "
    "FrameAssemblerConfig { filter_invalid_points: false }, motion: MotionConfig { enabled: "
    "false, moving_threshold_mps: 0.45, min_points: 120 }, eval: EvalConfig { enabled: true, "
    "report_dir: \"/tmp/halvex-reports\" }, sdl: SdlConfig { target_addr: \"127.0.0.1:11234\", "
    "timeout_sec: 2.5, max_retries: 7 }, observer_only: true, stream_transport: Multicast, pose: "
    "PoseConfig { x: 1.25, y: -0.5, z: 1.75, roll_deg: 0.5, pitch_deg: -2.0, yaw_deg: 90.0 }, "
    "frame_id: \"lidar_front\", parent_frame_id: \"chassis\" }";

// The build must define CLIENT_CONFIG_DATA_DIR as a string literal, since it is passed straight to
// std::string. The contents of the file and the every-key debug text have to be changed together;
// both the C++ reader and the C loader are checked against that pair.
const std::string kEveryKeyFile =
    std::string(CLIENT_CONFIG_DATA_DIR) + "/halvex_config_every_key.json";

// A scratch directory for configuration files, removed with the fixture.
class ConfigFiles : public ::testing::Test {
 protected:
  // Runs before each test of the fixture and of fixtures derived from it. A derived fixture that
  // overrides it must call this version, or dir_ stays empty and write() puts its files in the
  // working directory.
  void SetUp() override {
    // The process id and the test name together keep apart test processes that run at the same
    // time, so one cannot delete another's files.
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("client_config_test_{}_{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Does not fail when the directory already exists, for instance after an interrupted run that
    // had the same process id.
    std::filesystem::create_directories(dir_);
  }
  // Runs even when an ASSERT has ended the test body early. Paths returned by write() are unusable
  // after this.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Stores the text under the scratch directory and returns the full path as a string, which the
  // tests also need for building expected messages. Writing the same name twice replaces the
  // earlier contents.
  std::string write(const std::string& name, const std::string& text) {
    std::filesystem::path p = dir_ / name;
    // Binary mode keeps the bytes exactly as given. The stream is a temporary, destroyed at the
    // end of this statement, so the file is flushed and closed before the caller opens it.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  // Set anew for each test by SetUp. Tests also use it directly to name files that must not exist
  // and to pass a directory where a file is expected.
  std::filesystem::path dir_;
};

// ---- Defaults, JSON reading, debug form --------------------------------------------------------

TEST_F(ConfigFiles, EmptyObjectGivesExactlyTheDefaults) {
  EXPECT_EQ(debug_string(HalvexConfig{}), kDefaultDebug);
  // The fmt formatter has to print the same text as debug_string, not a form of its own.
  EXPECT_EQ(fmt::format("{}", HalvexConfig{}), kDefaultDebug);

  // Must exist before the read, since only lines logged during its lifetime can be checked below.
  LogCapture log;
  auto config = HalvexConfig::from_json(write("empty.json", "{}"));
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(debug_string(*config), kDefaultDebug);
  EXPECT_EQ(*config, HalvexConfig{});
  // The streamed message is evaluated only when the check fails, that is when there is at least
  // one line, so front() is not called on an empty list.
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

TEST(HalvexConfigJson, EveryKeyIsReadIntoItsField) {
  auto config = HalvexConfig::from_json(kEveryKeyFile);
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(debug_string(*config), kEveryKeyDebug);
}

TEST(HalvexConfigJson, PartialSectionsKeepTheOtherDefaults) {
  // A multicast section with only bind_addr keeps the default group and the sensor-network
  // interface (not the 0.0.0.0 of a bare MulticastReceiverConfig).
  auto config = HalvexConfig::parse_json(
      R"({"receiver": {"multicast": {"bind_addr": "127.0.0.1:15678"}},
          "dsp": {"bandwidth_hz": null, "peak_combine": {"beat_thresh_hz": null}},
          "bounds": {"range_min": 1, "range_max": null}})");
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(config->receiver.multicast.bind_addr, "127.0.0.1:15678");
  EXPECT_EQ(config->receiver.multicast.group_addr, "239.255.48.84");
  EXPECT_EQ(config->receiver.multicast.interface_addr, "192.168.1.100");
  EXPECT_EQ(MulticastReceiverConfig{}.interface_addr, "0.0.0.0");
  EXPECT_FALSE(config->dsp.bandwidth_hz);
  EXPECT_FALSE(config->dsp.peak_combine.beat_thresh_hz);
  // The file text has the integer 1 here: a whole number is accepted for a float field and stored
  // as 1.0f. For the optional fields an explicit null means the same as leaving the key out.
  EXPECT_EQ(config->bounds.range_min, 1.0f);
  EXPECT_FALSE(config->bounds.range_max);

  // Starts from the defaults and repeats just the two changes the text makes, so the comparison
  // also covers all the fields not named above.
  HalvexConfig expected;
  expected.receiver.multicast.bind_addr = "127.0.0.1:15678";
  expected.bounds.range_min = 1.0f;
  EXPECT_EQ(debug_string(*config), debug_string(expected));
}

TEST_F(ConfigFiles, InvalidFilesFailWithTheirMessage) {
  struct Case {
    const char* name;
    const char* text;
    const char* chain;       // after "Failed to parse config file: <path>: "; empty: see `whole`
    const char* whole = "";  // the whole chain, for errors without file context
  };
  const Case cases[] = {
      {"syntax_error", R"({"receiver": })",
       "parse error at line 1, column 14: "
       "syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal"},
      {"trailing_comma", R"({"observer_only": true,})",
       "parse error at line 1, column 24: "
       "syntax error while parsing object key - unexpected '}'; expected string literal"},
      {"comment", "{} // no comments",
       "parse error at line 1, column 4: syntax error while parsing value - invalid literal; "
       "last read: '{} /'; expected end of "
       "input"},
      {"not_an_object", "[1, 2]", "invalid configuration: expected an object, got a list"},
      {"unknown_top_level_key", R"({"receivers": {}})",
       "unknown key \"receivers\" (expected one of: receiver, dsp, rd_outlier, bounds, "
       "spatial_filter, elevation_interp, frame_assembler, motion, eval, sdl, observer_only, "
       "stream_transport, pose, frame_id, parent_frame_id)"},
      {"unknown_nested_key", R"({"receiver": {"multicast": {"port": 5678}}})",
       "unknown key \"receiver.multicast.port\" (expected one of: bind_addr, group_addr, "
       "interface_addr)"},
      {"duplicate_top_level_key", R"({"observer_only": true, "observer_only": false})",
       "duplicate key \"observer_only\""},
      {"duplicate_nested_key",
       R"({"dsp": {"peak_combine": {"twin_only": true, "twin_only": true}}})",
       "duplicate key \"dsp.peak_combine.twin_only\""},
      {"section_not_object", R"({"sdl": "127.0.0.1:1234"})",
       "invalid value for \"sdl\": expected an object, got \"127.0.0.1:1234\""},
      {"text_as_number", R"({"receiver": {"batch_size": "32"}})",
       "invalid value for \"receiver.batch_size\": expected an unsigned integer, got \"32\""},
      // A long value is cut short, but never inside a UTF-8 sequence.
      {"long_value_cut_at_character",
       R"({"receiver": {"batch_size": "xéééééééééééééééééééééééééééééé"}})",
       "invalid value for \"receiver.batch_size\": expected an unsigned integer, got "
       "\"xééééééééééééééééé..."},
      {"negative_size", R"({"receiver": {"channel_capacity": -1}})",
       "invalid value for \"receiver.channel_capacity\": expected an unsigned integer, got -1"},
      {"fraction_for_size", R"({"receiver": {"batch_size": 32.5}})",
       "invalid value for \"receiver.batch_size\": expected an unsigned integer, got 32.5"},
      {"u8_overflow", R"({"spatial_filter": {"min_valid_neighbors": 256}})",
       "invalid value for \"spatial_filter.min_valid_neighbors\": expected an integer from 0 to "
       "255, got 256"},
      {"list_entry_overflow", R"({"elevation_interp": {"missing_elevations": [2, 300]}})",
       "invalid value for \"elevation_interp.missing_elevations[1]\": expected an integer from 0 "
       "to 255, got 300"},
      {"null_for_plain_float", R"({"dsp": {"vel_corr_factor": null}})",
       "invalid value for \"dsp.vel_corr_factor\": expected a number, got null"},
      {"text_for_optional_float", R"({"dsp": {"bandwidth_hz": "1e9"}})",
       "invalid value for \"dsp.bandwidth_hz\": expected a number or null, got \"1e9\""},
      {"float_overflow", R"({"rd_outlier": {"ref_range_m": 1e39}})",
       "invalid value for \"rd_outlier.ref_range_m\": 1e+39 is out of range for a 32-bit float"},
      {"number_for_bool", R"({"observer_only": 1})",
       "invalid value for \"observer_only\": expected true or false, got 1"},
      {"capitalised_transport", R"({"stream_transport": "Multicast"})",
       "invalid value for \"stream_transport\": expected \"unicast\" or \"multicast\", got "
       "\"Multicast\""},
      // Validation errors come back as validate() gives them, without file context.
      {"sdl_timeout_zero", R"({"sdl": {"timeout_sec": 0}})", "",
       "invalid sdl.timeout_sec: 0 (must be finite, > 0, and <= 30)"},
      {"odd_elevation", R"({"elevation_interp": {"missing_elevations": [2, 3]}})", "",
       "Elevation index 3 must be even"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::string path = write(std::string(c.name) + ".json", c.text);
    auto config = HalvexConfig::from_json(path);
    ASSERT_FALSE(config);
    std::string expected = *c.chain != '\0'
                               ? fmt::format("Failed to parse config file: {}: {}", path, c.chain)
                               : std::string(c.whole);
    EXPECT_EQ(config.error().chain(), expected);
    // Every failure is logged once at error level with its whole chain.
    EXPECT_EQ(log.count("error halvex_client::halvex_config: " + expected), 1u)
        << ::testing::PrintToString(log.lines());
  }
}

// System errors carry the error number and the path as separate values besides the text, so a
// caller can act on them without parsing the message. The numbers in the expected texts, 2 and 21,
// are the Linux values of ENOENT and EISDIR.
TEST_F(ConfigFiles, UnreadableFileFailsWithTheOsError) {
  std::string missing = (dir_ / "missing.json").string();
  auto config = HalvexConfig::from_json(missing);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().chain(),
            fmt::format("Failed to read config file: {}: No such file or directory (os error 2)",
                        missing));
  EXPECT_EQ(config.error().os_code(), ENOENT);
  EXPECT_EQ(config.error().os_path(), missing);
  // A directory exists, so this reaches a different failure from the missing file: the path is
  // found but its contents cannot be read as a file.
  auto dir = HalvexConfig::from_json(dir_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(
      dir.error().chain(),
      fmt::format("Failed to read config file: {}: Is a directory (os error 21)", dir_.string()));
  EXPECT_EQ(dir.error().os_code(), EISDIR);
}

TEST(HalvexConfigJson, WrittenJsonReadsBackEqual) {
  auto every = HalvexConfig::from_json(kEveryKeyFile);
  ASSERT_TRUE(every) << every.error().chain();
  HalvexConfig odd;
  odd.dsp.peak_combine.snr_pre_threshold_slope_db_per_hz = 6.1e-7f;  // exponent form
  odd.bounds.range_max = 1e16f;
  odd.eval.report_dir = "dir with \"quotes\", \\ and \u00e9";
  odd.elevation_interp.missing_elevations = {2, 254};
  for (const HalvexConfig& config : {HalvexConfig{}, *every, odd}) {
    auto text = config.to_json();
    ASSERT_TRUE(text) << text.error().chain();
    auto back = HalvexConfig::parse_json(*text);
    ASSERT_TRUE(back) << back.error().chain() << "\n" << *text;
    EXPECT_EQ(*back, config) << *text;
  }
  auto text = HalvexConfig{}.to_json();
  EXPECT_TRUE(
      text->starts_with("{\n  \"receiver\": {\n    \"multicast\": {\n      "
                        "\"bind_addr\": \"0.0.0.0:5678\",\n"))
      << *text;
  EXPECT_NE(text->find("\"bandwidth_hz\": null"), std::string::npos);
  EXPECT_NE(text->find("\"parent_frame_id\": \"base_link\"\n}\n"), std::string::npos);

  odd.rd_outlier.ref_range_m = std::numeric_limits<float>::infinity();
  auto refused = odd.to_json();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(),
            "cannot write the configuration as JSON: \"rd_outlier.ref_range_m\" is inf, which "
            "JSON cannot hold");
}

// Two float formats are in use: the debug form for printed configurations and the display form for
// validation messages. This is why the default slope is 6e-7 in the debug text while a negated one
// appears as -0.0000006 in an error.
TEST(HalvexConfigDebugForm, FloatsAndTexts) {
  struct Case {
    float value;
    const char* debug;
    const char* display;
  };
  // The debug form marks whole numbers with ".0" and changes to an exponent for very small and
  // very large values: 0.0001 and 490000000.0 stay decimal, 1.5e-5 and 1e16 do not. The display
  // form drops the ".0" and writes the digits out in full, even for the largest float. Both keep
  // the sign of negative zero, and both use the shortest digits that identify the float, so 0.1f
  // prints as 0.1.
  const Case cases[] = {
      {1.0f, "1.0", "1"},
      {0.25f, "0.25", "0.25"},
      {150.0f, "150.0", "150"},
      {6.0e-7f, "6e-7", "0.0000006"},
      {1.5e-5f, "1.5e-5", "0.000015"},
      {1.0e-4f, "0.0001", "0.0001"},
      {0.1f, "0.1", "0.1"},
      {4.9e8f, "490000000.0", "490000000"},
      {1.0e16f, "1e16", "10000000000000000"},
      {-30.5f, "-30.5", "-30.5"},
      {0.0f, "0.0", "0"},
      {-0.0f, "-0.0", "-0"},
      {std::numeric_limits<float>::max(), "3.4028235e38",
       "340282350000000000000000000000000000000"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN", "NaN"},
      {std::numeric_limits<float>::infinity(), "inf", "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf", "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(float_debug(c.value), c.debug);
    EXPECT_EQ(float_display(c.value), c.display);
  }

  EvalConfig eval;
  eval.report_dir = "a \"b\"\\c\n\x01";
  EXPECT_EQ(debug_string(eval),
            R"(EvalConfig { enabled: false, report_dir: "a \"b\"\\c\n\u{1}" })");
}

// Changes the list and two texts of the copy, the kinds of member that own heap storage, and
// checks that the original keeps its values. The C setter test relies on this when it takes a
// snapshot before calling a setter.
TEST(HalvexConfig, CopiesAreIndependent) {
  HalvexConfig original;
  original.elevation_interp.missing_elevations = {2, 4};
  HalvexConfig copy = original;
  EXPECT_EQ(copy, original);
  copy.elevation_interp.missing_elevations.push_back(6);
  copy.sdl.target_addr = "127.0.0.1:11234";
  copy.eval.report_dir = "elsewhere";
  EXPECT_EQ(original.elevation_interp.missing_elevations, (std::vector<uint8_t>{2, 4}));
  EXPECT_EQ(original.sdl.target_addr, "192.168.1.128:1234");
  EXPECT_EQ(original.eval.report_dir, "./reports");
}

// One key by its dotted path, as the tool's --set does: the file reader's checks, nothing
// changed on failure.
TEST(HalvexConfig, SetByKeyChangesOneKeyWithTheFileReadersChecks) {
  using Cfg = orvane::config::HalvexConfig;
  struct Case {
    const char* key;
    const char* value;
    // Applied to a default configuration to build the expected result, so each case states only
    // its own difference.
    std::function<void(Cfg&)> expect;  // the change; null: the call fails
    // A fragment that must occur somewhere in the error chain, not the whole message. It is
    // ignored when the call is expected to succeed.
    const char* error;
  };
  // Values arrive as plain text. Addresses and transport names need no quotes, and a value in JSON
  // quotes loses them, so "123" in quotes becomes the text 123. Lists, booleans, numbers and null
  // are read in their JSON form. A path with an empty part, as in sdl..timeout_sec, is refused as
  // malformed, separately from a well-formed path that names no key.
  const Case cases[] = {
      {"sdl.target_addr", "[::1]:11234", [](Cfg& c) { c.sdl.target_addr = "[::1]:11234"; }, ""},
      {"sdl.timeout_sec", "2.5", [](Cfg& c) { c.sdl.timeout_sec = 2.5f; }, ""},
      {"receiver.multicast.interface_addr", "127.0.0.1",
       [](Cfg& c) { c.receiver.multicast.interface_addr = "127.0.0.1"; }, ""},
      {"observer_only", "true", [](Cfg& c) { c.observer_only = true; }, ""},
      {"stream_transport", "multicast",
       [](Cfg& c) { c.stream_transport = config::StreamTransport::Multicast; }, ""},
      {"elevation_interp.missing_elevations", "[3, 7]",
       [](Cfg& c) {
         // Odd indices fail validate(), but they are accepted here: setting a key checks its type
         // and range, and the rules between values are left to a later validate() call. This lets
         // a caller set several keys one after another.
         c.elevation_interp.missing_elevations = {3, 7};
       },
       ""},
      {"dsp.bandwidth_hz", "null", [](Cfg& c) { c.dsp.bandwidth_hz.reset(); }, ""},
      {"eval.report_dir", "\"123\"", [](Cfg& c) { c.eval.report_dir = "123"; }, ""},
      {"sdl.timeout", "2", nullptr, "unknown key \"sdl.timeout\""},
      {"sdl.max_retries", "300", nullptr, "sdl.max_retries"},
      {"sdl.timeout_sec", "soon", nullptr, "sdl.timeout_sec"},
      {"sdl..timeout_sec", "2", nullptr, "invalid configuration key \"sdl..timeout_sec\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Cfg config;
    Cfg expected;
    auto r = config.set_by_key(c.key, c.value);
    // Only a successful case changes expected. On failure it keeps the defaults, so the comparison
    // after the branches also proves that a refused value left the configuration untouched.
    if (c.expect) {
      ASSERT_TRUE(r) << r.error().chain();
      c.expect(expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << r.error().chain();
    }
    EXPECT_EQ(config, expected);
  }
}

// ---- validate ----------------------------------------------------------------------------------

TEST(HalvexConfigValidate, RuleViolationsGiveTheirMessage) {
  struct Case {
    const char* name;
    std::function<void(HalvexConfig&)> change;
    const char* message;  // empty: valid
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"batch_size 1", [](auto& c) { c.receiver.batch_size = 1; },
       "batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got 1"},
      {"batch_size 2", [](auto& c) { c.receiver.batch_size = 2; }, ""},
      {"recv_buffer_size 292", [](auto& c) { c.receiver.recv_buffer_size = 292; },
       "recv_buffer_size must be at least 293 bytes, got 292"},
      {"recv_buffer_size 293", [](auto& c) { c.receiver.recv_buffer_size = 293; }, ""},
      {"channel_capacity 0", [](auto& c) { c.receiver.channel_capacity = 0; },
       "channel_capacity must be at least 1 (a channel of capacity 0 cannot be created), got 0"},
      {"bandwidth 4.9e8", [](auto& c) { c.dsp.bandwidth_hz = 4.9e8f; },
       "Invalid bandwidth 490000000 Hz. Must be in range [0.5 GHz, 10 GHz]"},
      {"bandwidth 5e8", [](auto& c) { c.dsp.bandwidth_hz = 5.0e8f; }, ""},
      {"bandwidth 1e10", [](auto& c) { c.dsp.bandwidth_hz = 1.0e10f; }, ""},
      {"bandwidth NaN", [&](auto& c) { c.dsp.bandwidth_hz = nan; },
       "Invalid bandwidth NaN Hz. Must be in range [0.5 GHz, 10 GHz]"},
      {"fov 0", [](auto& c) { c.dsp.elevation_fov_deg = 0.0f; },
       "Invalid elevation_fov_deg 0. Must be in range (0, 180)"},
      {"fov 180", [](auto& c) { c.dsp.elevation_fov_deg = 180.0f; },
       "Invalid elevation_fov_deg 180. Must be in range (0, 180)"},
      {"beat_thresh 0", [](auto& c) { c.dsp.peak_combine.beat_thresh_hz = 0.0f; },
       "peak_combine.beat_thresh_hz must be finite and > 0, got 0"},
      {"beat_thresh inf", [&](auto& c) { c.dsp.peak_combine.beat_thresh_hz = inf; },
       "peak_combine.beat_thresh_hz must be finite and > 0, got inf"},
      {"snr slope NaN",
       [&](auto& c) { c.dsp.peak_combine.snr_pre_threshold_slope_db_per_hz = nan; },
       "peak_combine.snr_pre_threshold_* fields must all be finite (got max=13, min=10, "
       "slope=NaN)"},
      {"snr max < min", [](auto& c) { c.dsp.peak_combine.snr_pre_threshold_max_db = 9.5f; },
       "peak_combine.snr_pre_threshold_max_db (9.5) must be >= snr_pre_threshold_min_db (10)"},
      {"snr slope < 0",
       [](auto& c) { c.dsp.peak_combine.snr_pre_threshold_slope_db_per_hz = -6.0e-7f; },
       "peak_combine.snr_pre_threshold_slope_db_per_hz must be >= 0, got -0.0000006"},
      {"rd range_thresh_min 0", [](auto& c) { c.rd_outlier.range_thresh_min_m = 0.0f; },
       "rd_outlier.range_thresh_min_m must be finite and > 0, got 0"},
      {"rd doppler_thresh_max NaN", [&](auto& c) { c.rd_outlier.doppler_thresh_max_mps = nan; },
       "rd_outlier.doppler_thresh_max_mps must be finite and > 0, got NaN"},
      {"rd ref_range negative", [](auto& c) { c.rd_outlier.ref_range_m = -1.0f; },
       "rd_outlier.ref_range_m must be finite and > 0, got -1"},
      {"rd keys in order",
       [&](auto& c) {
         c.rd_outlier.ref_range_m = 0.0f;
         c.rd_outlier.range_thresh_max_m = inf;
       },
       "rd_outlier.range_thresh_max_m must be finite and > 0, got inf"},
      {"rd range max < min", [](auto& c) { c.rd_outlier.range_thresh_max_m = 0.05f; },
       "rd_outlier.range_thresh_max_m (0.05) must be >= range_thresh_min_m (0.1)"},
      {"rd doppler max < min", [](auto& c) { c.rd_outlier.doppler_thresh_max_mps = 0.07f; },
       "rd_outlier.doppler_thresh_max_mps (0.07) must be >= doppler_thresh_min_mps (0.08)"},
      {"support threshold negative", [](auto& c) { c.spatial_filter.support_threshold = -0.5f; },
       "spatial_filter.support_threshold must be finite and >= 0, got -0.5"},
      {"min_valid_neighbors 15", [](auto& c) { c.spatial_filter.min_valid_neighbors = 15; },
       "spatial_filter.min_valid_neighbors (15) exceeds the maximum reachable neighbor count (14); "
       "every point would be rejected"},
      {"min_valid_neighbors 15 disabled",
       [](auto& c) {
         c.spatial_filter.min_valid_neighbors = 15;
         c.spatial_filter.enabled = false;
       },
       ""},
      {"point_cluster_size 20", [](auto& c) { c.spatial_filter.point_cluster_size = 20; },
       "spatial_filter.point_cluster_size (20) exceeds the maximum reachable neighbor count (14); "
       "every point would be rejected"},
      {"elevation 2, 3",
       [](auto& c) {
         c.elevation_interp.missing_elevations = {2, 3};
       },
       "Elevation index 3 must be even"},
      {"elevation 0", [](auto& c) { c.elevation_interp.missing_elevations = {0}; },
       "Cannot interpolate elevation index 0 (boundary)"},
      {"elevation 254", [](auto& c) { c.elevation_interp.missing_elevations = {254}; },
       "Cannot interpolate elevation index 254 (boundary)"},
      {"target_addr host name", [](auto& c) { c.sdl.target_addr = "localhost:1234"; },
       "invalid fpga.target_addr: 'localhost:1234' (expected ip:port format)"},
      {"target_addr without port", [](auto& c) { c.sdl.target_addr = "127.0.0.1"; },
       "invalid fpga.target_addr: '127.0.0.1' (expected ip:port format)"},
      {"target_addr port too big", [](auto& c) { c.sdl.target_addr = "127.0.0.1:65536"; },
       "invalid fpga.target_addr: '127.0.0.1:65536' (expected ip:port format)"},
      {"target_addr ipv6", [](auto& c) { c.sdl.target_addr = "[::1]:1234"; }, ""},
      {"timeout 0", [](auto& c) { c.sdl.timeout_sec = 0.0f; },
       "invalid sdl.timeout_sec: 0 (must be finite, > 0, and <= 30)"},
      {"timeout 30", [](auto& c) { c.sdl.timeout_sec = 30.0f; }, ""},
      {"timeout 30.5", [](auto& c) { c.sdl.timeout_sec = 30.5f; },
       "invalid sdl.timeout_sec: 30.5 (must be finite, > 0, and <= 30)"},
      {"timeout NaN", [&](auto& c) { c.sdl.timeout_sec = nan; },
       "invalid sdl.timeout_sec: NaN (must be finite, > 0, and <= 30)"},
      {"pose.x beyond 1000 m", [](auto& c) { c.pose.x = 1000.5f; },
       "pose.x must be finite and within +-1000 m, got 1000.5"},
      {"pose.yaw_deg NaN", [&](auto& c) { c.pose.yaw_deg = nan; },
       "pose.yaw_deg must be finite and within +-360 degrees, got NaN"},
      {"pose at its bounds",
       [](auto& c) {
         c.pose.z = -1000.0f;
         c.pose.roll_deg = 360.0f;
       },
       ""},
      {"frame_id empty", [](auto& c) { c.frame_id = ""; }, "frame_id must not be empty"},
      {"frame_id with a leading slash", [](auto& c) { c.frame_id = "/lidar"; },
       "frame_id must not start with '/' (tf2 names frames without it), got \"/lidar\""},
      {"parent_frame_id with a space", [](auto& c) { c.parent_frame_id = "base link"; },
       "parent_frame_id may hold only letters, digits and \"_-./\""},
      {"frame ids with namespaces", [](auto& c) { c.frame_id = "robot1/lidar_front-2.0"; }, ""},
      {"frame_id equal to its parent", [](auto& c) { c.frame_id = "base_link"; },
       "frame_id and parent_frame_id must differ, both are \"base_link\""},
      {"first failing section wins",
       [](auto& c) {
         c.sdl.timeout_sec = 0.0f;
         c.elevation_interp.missing_elevations = {1};
         c.receiver.batch_size = 0;
       },
       "batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HalvexConfig config;
    c.change(config);
    auto r = config.validate();
    if (*c.message == '\0') {
      EXPECT_TRUE(r) << r.error().chain();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().chain(), c.message);
    }
  }
}

// Covers settings that are legal but probably unintended: validate() succeeds and leaves one
// warning in the log. Each block has its own capture, which keeps collecting across several
// validate() calls, so a count that stays at 1 means the later call added nothing.
TEST(HalvexConfigValidate, WarningsDoNotFail) {
  const std::string cluster_warning =
      "peak_combine.cluster_min_size=20 exceeds max reachable neighbor count (14); all channels "
      "will fail the inlier threshold with beat_outlier_removal=true";
  const std::string observer_warning =
      "observer_only with receiver.use_msg_timestamp on — frame timestamps come from the FPGA "
      "clock, which is only host-aligned while a primary (non-observer) client runs time-sync. "
      "Run a primary client alongside, or turn off use_msg_timestamp to stamp on the host.";
  {
    LogCapture log;
    HalvexConfig c;
    c.dsp.peak_combine.cluster_min_size = 20;
    EXPECT_TRUE(c.validate());
    EXPECT_EQ(log.count("warning halvex_dsp::dsp_config: " + cluster_warning), 1u);
    // 14 is the largest reachable count, so the limit itself gives no warning. The default
    // beat_outlier_removal of true is needed for the warning text to apply.
    c.dsp.peak_combine.cluster_min_size = 14;
    EXPECT_TRUE(c.validate());
    EXPECT_EQ(log.count("cluster_min_size"), 1u);
  }
  {
    LogCapture log;
    HalvexConfig c;
    // Timestamps from the messages are on by default, so this one change creates the combination
    // that is warned about. Turning them off further down removes it again.
    c.observer_only = true;
    EXPECT_TRUE(c.validate());
    EXPECT_EQ(log.count("warning halvex_client::halvex_config: " + observer_warning), 1u);
    c.receiver.use_msg_timestamp = false;
    EXPECT_TRUE(c.validate());
    EXPECT_EQ(log.count("observer_only"), 1u);
    // The observer warning comes only when every rule passes.
    c.receiver.use_msg_timestamp = true;
    // 31 is above the limit of 30, so validation fails although the combination that causes the
    // warning is back. The count must not rise to 2.
    c.sdl.timeout_sec = 31.0f;
    EXPECT_FALSE(c.validate());
    EXPECT_EQ(log.count("observer_only"), 1u);
  }
  {
    LogCapture log;
    EXPECT_TRUE(HalvexConfig{}.validate());
    EXPECT_TRUE(log.lines().empty());
  }
}

// ---- C interface, through liborvane.so --------------------------------------------------------

// Captures what liborvane.so logs: its logger is its own (the library keeps its symbols to
// itself) and writes to standard error, which is redirected to a file meanwhile.
class StderrCapture {
 public:
  // Works on descriptor 2, not on a stream object, so it catches output from any code in the
  // process that writes there, including the library. The flush comes first so that text buffered
  // earlier still goes to the real standard error. Captures should be short, since everything else
  // written to standard error meanwhile ends up in the file too.
  StderrCapture() {
    std::fflush(stderr);
    // An unnamed temporary file that the system removes once it is closed, so nothing is left to
    // clean up.
    file_ = std::tmpfile();
    // Keeps a second descriptor for the real standard error, without which it could not be
    // restored after the redirect.
    saved_ = ::dup(2);
    ::dup2(::fileno(file_), 2);
  }
  // Restores standard error when a failed ASSERT leaves the test before stop() was called. After
  // an explicit stop() it changes nothing.
  ~StderrCapture() { stop(); }
  // Ends the redirect and returns what was captured. Further calls return the same text, because
  // the work is done only while saved_ holds a descriptor.
  std::string stop() {
    if (saved_ >= 0) {
      // Has to come before the descriptor is switched back, or text still buffered would go to the
      // real standard error and be missing from the result.
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      // Marks the capture as finished, so that neither a second stop() nor the destructor restores
      // the descriptor or closes the file again.
      saved_ = -1;
      // The duplicated descriptor shares its file position with file_, so after the writes the
      // position is at the end. Without this the loop below would read nothing.
      std::rewind(file_);
      char buf[4096];
      size_t n = 0;
      while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text_.append(buf, n);
      std::fclose(file_);
    }
    return text_;
  }

 private:
  // Open from construction until stop() closes it, and not to be used after that.
  std::FILE* file_ = nullptr;
  // The duplicate of the real standard error while the redirect is active, and -1 once it has
  // ended.
  int saved_ = -1;
  std::string text_;
};

// Adds a running library logger to the scratch directory. Tests that look for logged text need
// this fixture even if they write no files.
class ConfigCApi : public ConfigFiles {
 protected:
  // Called once before the first test of the suite. The variable is set before the logger starts
  // so that it applies from the beginning, and the final 1 replaces a value inherited from the
  // environment, which might otherwise silence the lines the tests look for.
  static void SetUpTestSuite() {
    // The library's logger at info level, whatever the environment says.
    ::setenv("ORVANE_LOG", "info", 1);
    orvane_log_init_c();
  }
};

// Frees a C configuration at scope exit.
struct CConfig {
  // Owned by this object. It may be null, as after a failed load, because halvex_config_free
  // accepts null.
  CHandle* p;
  explicit CConfig(CHandle* h) : p(h) {}
  ~CConfig() { halvex_config_free(p); }
  // A copy would hold the same pointer, and the configuration would then be freed twice.
  CConfig(const CConfig&) = delete;
  CConfig& operator=(const CConfig&) = delete;
};

TEST_F(ConfigCApi, EverySetterChangesExactlyItsKey) {
  using Cfg = orvane::config::HalvexConfig;
  struct Case {
    const char* name;
    std::function<void(CHandle*)> set;
    std::function<void(Cfg&)> expect;
  };
  const uint8_t elevations[] = {2, 4};
  const Case cases[] = {
      {"bind_addr", [](auto* h) { halvex_config_set_bind_addr(h, "127.0.0.1:15678"); },
       [](Cfg& c) { c.receiver.multicast.bind_addr = "127.0.0.1:15678"; }},
      {"group_addr", [](auto* h) { halvex_config_set_group_addr(h, "127.0.0.2"); },
       [](Cfg& c) { c.receiver.multicast.group_addr = "127.0.0.2"; }},
      {"interface_addr", [](auto* h) { halvex_config_set_interface_addr(h, "127.0.0.1"); },
       [](Cfg& c) { c.receiver.multicast.interface_addr = "127.0.0.1"; }},
      {"batch_size", [](auto* h) { halvex_config_set_batch_size(h, 7); },
       [](Cfg& c) { c.receiver.batch_size = 7; }},
      {"recv_buffer_size", [](auto* h) { halvex_config_set_recv_buffer_size(h, 9000); },
       [](Cfg& c) { c.receiver.recv_buffer_size = 9000; }},
      {"channel_capacity", [](auto* h) { halvex_config_set_receiver_channel_capacity(h, 3); },
       [](Cfg& c) { c.receiver.channel_capacity = 3; }},
      {"use_msg_timestamp", [](auto* h) { halvex_config_set_use_msg_timestamp(h, false); },
       [](Cfg& c) { c.receiver.use_msg_timestamp = false; }},
      {"accept_from", [](auto* h) { halvex_config_set_accept_from(h, "127.0.0.9, sensor"); },
       [](Cfg& c) { c.receiver.accept_from = "127.0.0.9, sensor"; }},
      {"vel_corr_factor", [](auto* h) { halvex_config_set_vel_corr_factor(h, 0.5f); },
       [](Cfg& c) { c.dsp.vel_corr_factor = 0.5f; }},
      {"bandwidth_hz", [](auto* h) { halvex_config_set_bandwidth_hz(h, 1.5e9f); },
       [](Cfg& c) { c.dsp.bandwidth_hz = 1.5e9f; }},
      {"elevation_fov_deg", [](auto* h) { halvex_config_set_elevation_fov_deg(h, 20.0f); },
       [](Cfg& c) { c.dsp.elevation_fov_deg = 20.0f; }},
      {"twin_only", [](auto* h) { halvex_config_set_peak_combine_twin_only(h, true); },
       [](Cfg& c) { c.dsp.peak_combine.twin_only = true; }},
      {"cluster_min_size", [](auto* h) { halvex_config_set_peak_combine_cluster_min_size(h, 4); },
       [](Cfg& c) { c.dsp.peak_combine.cluster_min_size = 4; }},
      {"beat_thresh_hz", [](auto* h) { halvex_config_set_peak_combine_beat_thresh_hz(h, 2e5f); },
       [](Cfg& c) { c.dsp.peak_combine.beat_thresh_hz = 2e5f; }},
      {"beat_outlier_removal",
       [](auto* h) { halvex_config_set_peak_combine_beat_outlier_removal(h, false); },
       [](Cfg& c) { c.dsp.peak_combine.beat_outlier_removal = false; }},
      {"snr_pre_threshold_enabled",
       [](auto* h) { halvex_config_set_peak_combine_snr_pre_threshold_enabled(h, false); },
       [](Cfg& c) { c.dsp.peak_combine.snr_pre_threshold_enabled = false; }},
      {"snr_pre_threshold_max_db",
       [](auto* h) { halvex_config_set_peak_combine_snr_pre_threshold_max_db(h, 15.0f); },
       [](Cfg& c) { c.dsp.peak_combine.snr_pre_threshold_max_db = 15.0f; }},
      {"snr_pre_threshold_min_db",
       [](auto* h) { halvex_config_set_peak_combine_snr_pre_threshold_min_db(h, 8.0f); },
       [](Cfg& c) { c.dsp.peak_combine.snr_pre_threshold_min_db = 8.0f; }},
      {"snr_pre_threshold_slope_db_per_hz",
       [](auto* h) { halvex_config_set_peak_combine_snr_pre_threshold_slope_db_per_hz(h, 1e-6f); },
       [](Cfg& c) { c.dsp.peak_combine.snr_pre_threshold_slope_db_per_hz = 1e-6f; }},
      {"range_thresh_min_m",
       [](auto* h) { halvex_config_set_rd_outlier_range_thresh_min_m(h, 0.2f); },
       [](Cfg& c) { c.rd_outlier.range_thresh_min_m = 0.2f; }},
      {"range_thresh_max_m",
       [](auto* h) { halvex_config_set_rd_outlier_range_thresh_max_m(h, 0.6f); },
       [](Cfg& c) { c.rd_outlier.range_thresh_max_m = 0.6f; }},
      {"doppler_thresh_min_mps",
       [](auto* h) { halvex_config_set_rd_outlier_doppler_thresh_min_mps(h, 0.05f); },
       [](Cfg& c) { c.rd_outlier.doppler_thresh_min_mps = 0.05f; }},
      {"doppler_thresh_max_mps",
       [](auto* h) { halvex_config_set_rd_outlier_doppler_thresh_max_mps(h, 0.3f); },
       [](Cfg& c) { c.rd_outlier.doppler_thresh_max_mps = 0.3f; }},
      {"ref_range_m", [](auto* h) { halvex_config_set_rd_outlier_ref_range_m(h, 100.0f); },
       [](Cfg& c) { c.rd_outlier.ref_range_m = 100.0f; }},
      {"range_min", [](auto* h) { halvex_config_set_range_min(h, 1.0f); },
       [](Cfg& c) { c.bounds.range_min = 1.0f; }},
      {"range_max", [](auto* h) { halvex_config_set_range_max(h, 90.0f); },
       [](Cfg& c) { c.bounds.range_max = 90.0f; }},
      {"doppler_min", [](auto* h) { halvex_config_set_doppler_min(h, -5.0f); },
       [](Cfg& c) { c.bounds.doppler_min = -5.0f; }},
      {"doppler_max", [](auto* h) { halvex_config_set_doppler_max(h, 5.0f); },
       [](Cfg& c) { c.bounds.doppler_max = 5.0f; }},
      {"azimuth_deg_min", [](auto* h) { halvex_config_set_azimuth_deg_min(h, -40.0f); },
       [](Cfg& c) { c.bounds.azimuth_deg_min = -40.0f; }},
      {"azimuth_deg_max", [](auto* h) { halvex_config_set_azimuth_deg_max(h, 40.0f); },
       [](Cfg& c) { c.bounds.azimuth_deg_max = 40.0f; }},
      {"elevation_deg_min", [](auto* h) { halvex_config_set_elevation_deg_min(h, -12.0f); },
       [](Cfg& c) { c.bounds.elevation_deg_min = -12.0f; }},
      {"elevation_deg_max", [](auto* h) { halvex_config_set_elevation_deg_max(h, 12.0f); },
       [](Cfg& c) { c.bounds.elevation_deg_max = 12.0f; }},
      {"spatial_filter_enabled",
       [](auto* h) { halvex_config_set_spatial_filter_enabled(h, false); },
       [](Cfg& c) { c.spatial_filter.enabled = false; }},
      {"min_valid_neighbors", [](auto* h) { halvex_config_set_spatial_min_valid_neighbors(h, 3); },
       [](Cfg& c) { c.spatial_filter.min_valid_neighbors = 3; }},
      {"point_cluster_size", [](auto* h) { halvex_config_set_spatial_point_cluster_size(h, 4); },
       [](Cfg& c) { c.spatial_filter.point_cluster_size = 4; }},
      {"support_threshold", [](auto* h) { halvex_config_set_spatial_support_threshold(h, 0.5f); },
       [](Cfg& c) { c.spatial_filter.support_threshold = 0.5f; }},
      {"interp_range_threshold", [](auto* h) { halvex_config_set_interp_range_threshold(h, 3.0f); },
       [](Cfg& c) { c.elevation_interp.range_threshold = 3.0f; }},
      {"interp_doppler_threshold",
       [](auto* h) { halvex_config_set_interp_doppler_threshold(h, 0.1f); },
       [](Cfg& c) { c.elevation_interp.doppler_threshold = 0.1f; }},
      {"missing_elevations",
       [&](auto* h) { halvex_config_set_missing_elevations(h, elevations, 2); },
       [](Cfg& c) {
         c.elevation_interp.missing_elevations = {2, 4};
       }},
      {"keep_invalid_points", [](auto* h) { halvex_config_set_keep_invalid_points(h, true); },
       [](Cfg& c) { c.frame_assembler.filter_invalid_points = false; }},
      {"motion_enabled", [](auto* h) { halvex_config_set_motion_enabled(h, false); },
       [](Cfg& c) { c.motion.enabled = false; }},
      {"motion_moving_threshold_mps",
       [](auto* h) { halvex_config_set_motion_moving_threshold_mps(h, 0.5f); },
       [](Cfg& c) { c.motion.moving_threshold_mps = 0.5f; }},
      {"motion_min_points", [](auto* h) { halvex_config_set_motion_min_points(h, 200); },
       [](Cfg& c) { c.motion.min_points = 200; }},
      {"eval_mode", [](auto* h) { halvex_config_set_eval_mode(h, true); },
       [](Cfg& c) { c.eval.enabled = true; }},
      {"report_dir", [](auto* h) { halvex_config_set_report_dir(h, "/tmp/r\xc3\xa9ports"); },
       [](Cfg& c) { c.eval.report_dir = "/tmp/r\xc3\xa9ports"; }},
      {"fpga_target_addr",
       [](auto* h) { halvex_config_set_fpga_target_addr(h, "127.0.0.1:11234"); },
       [](Cfg& c) { c.sdl.target_addr = "127.0.0.1:11234"; }},
      {"sdl_timeout_sec", [](auto* h) { halvex_config_set_sdl_timeout_sec(h, 2.5f); },
       [](Cfg& c) { c.sdl.timeout_sec = 2.5f; }},
      {"sdl_max_retries", [](auto* h) { halvex_config_set_sdl_max_retries(h, 9); },
       [](Cfg& c) { c.sdl.max_retries = 9; }},
      {"observer_only", [](auto* h) { halvex_config_set_observer_only(h, true); },
       [](Cfg& c) { c.observer_only = true; }},
      {"stream_transport",
       [](auto* h) { halvex_config_set_stream_transport(h, HALVEX_STREAM_TRANSPORT_MULTICAST); },
       [](Cfg& c) { c.stream_transport = config::StreamTransport::Multicast; }},
      {"pose_x", [](auto* h) { halvex_config_set_pose_x(h, 1.5f); },
       [](Cfg& c) { c.pose.x = 1.5f; }},
      {"pose_y", [](auto* h) { halvex_config_set_pose_y(h, -0.5f); },
       [](Cfg& c) { c.pose.y = -0.5f; }},
      {"pose_z", [](auto* h) { halvex_config_set_pose_z(h, 2.0f); },
       [](Cfg& c) { c.pose.z = 2.0f; }},
      {"pose_roll_deg", [](auto* h) { halvex_config_set_pose_roll_deg(h, 3.0f); },
       [](Cfg& c) { c.pose.roll_deg = 3.0f; }},
      {"pose_pitch_deg", [](auto* h) { halvex_config_set_pose_pitch_deg(h, -4.0f); },
       [](Cfg& c) { c.pose.pitch_deg = -4.0f; }},
      {"pose_yaw_deg", [](auto* h) { halvex_config_set_pose_yaw_deg(h, 90.0f); },
       [](Cfg& c) { c.pose.yaw_deg = 90.0f; }},
      {"frame_id", [](auto* h) { halvex_config_set_frame_id(h, "lidar_left"); },
       [](Cfg& c) { c.frame_id = "lidar_left"; }},
      {"parent_frame_id", [](auto* h) { halvex_config_set_parent_frame_id(h, "chassis"); },
       [](Cfg& c) { c.parent_frame_id = "chassis"; }},
  };
  EXPECT_EQ(std::size(cases),
            std::size(orvane::config::kConfigKeys));  // one per setter of the family
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CConfig h(halvex_config_new());
    ASSERT_NE(h.p, nullptr);
    const Cfg before = h.p->config;
    Cfg expected = before;
    c.expect(expected);
    ASSERT_NE(debug_string(expected), debug_string(before));
    c.set(h.p);
    EXPECT_EQ(debug_string(h.p->config), debug_string(expected));
    c.set(nullptr);  // a null configuration is ignored
  }
}

TEST_F(ConfigCApi, SetterEdgeCases) {
  CConfig h(halvex_config_new());
  // A reference into the live handle, so each check sees the effect of the latest setter call.
  const auto& c = h.p->config;

  // Text setters ignore null and non-UTF-8 texts.
  halvex_config_set_bind_addr(h.p, "127.0.0.1:15678");
  // A valid address is stored first, so an ignored call can be told apart from one that clears the
  // field or puts back the default. The byte 0xff in the next call cannot occur in UTF-8.
  halvex_config_set_bind_addr(h.p, nullptr);
  halvex_config_set_bind_addr(h.p, "127.0.0.1:\xff");
  halvex_config_set_fpga_target_addr(h.p, "\xc0\xaf");     // overlong '/'
  halvex_config_set_report_dir(h.p, "/tmp/\xed\xa0\x80");  // surrogate
  EXPECT_EQ(c.receiver.multicast.bind_addr, "127.0.0.1:15678");
  EXPECT_EQ(c.sdl.target_addr, "192.168.1.128:1234");
  EXPECT_EQ(c.eval.report_dir, "./reports");

  // 0.0 clears the beat threshold.
  halvex_config_set_peak_combine_beat_thresh_hz(h.p, 3e5f);
  // A value has to be present before 0.0 is passed, because the threshold is unset by default and
  // clearing it would otherwise go unnoticed.
  EXPECT_EQ(c.dsp.peak_combine.beat_thresh_hz, 3e5f);
  halvex_config_set_peak_combine_beat_thresh_hz(h.p, 0.0f);
  EXPECT_FALSE(c.dsp.peak_combine.beat_thresh_hz);

  // The missing-elevation list keeps at most 128 entries; a null list changes nothing, an
  // empty one clears it.
  std::vector<uint8_t> many(200);
  // Fills the list with 0 to 199, all distinct, so the check shows that the first 128 entries, 0
  // to 127, are kept and not some other part. The setter stores odd and boundary indices without
  // complaint; only validate() rejects them.
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint8_t>(i);
  halvex_config_set_missing_elevations(h.p, many.data(), many.size());
  EXPECT_EQ(c.elevation_interp.missing_elevations,
            std::vector<uint8_t>(many.begin(), many.begin() + 128));
  // The length is not zero here, so the null pointer alone must stop the setter before it reads
  // any entry.
  halvex_config_set_missing_elevations(h.p, nullptr, 5);
  EXPECT_EQ(c.elevation_interp.missing_elevations.size(), 128u);
  // The reverse case: a valid pointer with length 0 counts as an empty list, and the 128 entries
  // are dropped.
  halvex_config_set_missing_elevations(h.p, many.data(), 0);
  EXPECT_TRUE(c.elevation_interp.missing_elevations.empty());

  // keep_invalid_points stores the negation; an unknown transport is refused and logged.
  halvex_config_set_keep_invalid_points(h.p, true);
  EXPECT_FALSE(c.frame_assembler.filter_invalid_points);
  halvex_config_set_keep_invalid_points(h.p, false);
  EXPECT_TRUE(c.frame_assembler.filter_invalid_points);
  halvex_config_set_stream_transport(h.p, HALVEX_STREAM_TRANSPORT_MULTICAST);
  // Starts after the valid transport was set. Multicast is not the default, so a refused value
  // that fell back to Unicast would fail the check below.
  StderrCapture err;
  halvex_config_set_stream_transport(h.p, static_cast<::StreamTransport>(2));
  halvex_config_set_stream_transport(h.p, static_cast<::StreamTransport>(-1));
  std::string text = err.stop();
  EXPECT_EQ(c.stream_transport, config::StreamTransport::Multicast);
  EXPECT_NE(text.find("halvex_client::cbind::config_cpp: halvex_config_set_stream_transport: "
                      "unknown transport 2"),
            std::string::npos)
      << text;

  halvex_config_free(nullptr);
}

// The C loader has only null to signal failure, so the reason has to be found in the log. The
// cases cover a reading error, a validation error, a path that is not UTF-8 and a null path.
TEST_F(ConfigCApi, FromJsonReturnsNullAndLogsOnFailure) {
  struct Case {
    const char* name;
    std::string path;
    // Fragments that must all occur in the captured text. Their order is not checked, and other
    // lines may be present.
    std::vector<std::string> logged;
  };
  std::string unknown = write("unknown.json", R"({"sdl": {"port": 1234}})");
  std::string invalid = write("invalid.json", R"({"sdl": {"timeout_sec": 31}})");
  std::string unknown_error = fmt::format(
      "Failed to parse config file: {}: unknown key \"sdl.port\" (expected one of: "
      "target_addr, timeout_sec, max_retries)",
      unknown);
  // An unknown key is logged twice: by the reader with the full chain, then by the C function with
  // the outermost message only. The newline after the path in the second fragment proves that this
  // line ends there. The file with the invalid byte in its name is never created, since the path
  // is to be refused for its encoding.
  const Case cases[] = {
      {"unknown key",
       unknown,
       {"ERROR halvex_client::halvex_config: " + unknown_error,
        "ERROR halvex_client::cbind::config_cpp: halvex_config_from_json failed: Failed to parse "
        "config file: " +
            unknown + "\n"}},
      {"validation error",
       invalid,
       {"ERROR halvex_client::cbind::config_cpp: halvex_config_from_json failed: invalid "
        "sdl.timeout_sec: 31 (must be finite, > 0, and <= 30)"}},
      {"path not UTF-8",
       (dir_ / "bad\xff.json").string(),
       {"ERROR halvex_client::cbind::config_cpp: halvex_config_from_json: path contains invalid "
        "UTF-8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture err;
    CHandle* h = halvex_config_from_json(c.path.c_str());
    // Standard error is restored before the checks, and the text is complete only now that the
    // capture has been flushed.
    std::string text = err.stop();
    EXPECT_EQ(h, nullptr);
    for (const std::string& line : c.logged) EXPECT_NE(text.find(line), std::string::npos) << text;
  }
  StderrCapture err;
  EXPECT_EQ(halvex_config_from_json(nullptr), nullptr);
  EXPECT_NE(err.stop().find("ERROR halvex_client::cbind::config_cpp: halvex_config_from_json: "
                            "null path pointer"),
            std::string::npos);

  // A successful load as the counterpart to the failures: the C route must give the same
  // configuration as the C++ reader does for this file.
  CConfig good(halvex_config_from_json(kEveryKeyFile.c_str()));
  ASSERT_NE(good.p, nullptr);
  EXPECT_EQ(debug_string(good.p->config), kEveryKeyDebug);
}

TEST_F(ConfigCApi, PlainCProgramUsesTheWholeFamily) {
  std::string bad = write("bad.json", R"({"observer_only": true, "observer_only": true})");
  CHandle* out = nullptr;
  StderrCapture err;  // keeps the expected failure logs out of the test output
  int failed_step = orvane_test_config_c_scenario(kEveryKeyFile.c_str(), bad.c_str(), &out);
  err.stop();
  CConfig h(out);
  ASSERT_EQ(failed_step, 0);
  ASSERT_NE(h.p, nullptr);

  HalvexConfig e;
  e.receiver = {.multicast = {.bind_addr = "127.0.0.1:15678",
                              .group_addr = "127.0.0.2",
                              .interface_addr = "127.0.0.1"},
                .batch_size = 16,
                .recv_buffer_size = 2048,
                .channel_capacity = 3,
                .use_msg_timestamp = false};
  e.dsp = {.vel_corr_factor = 0.5f,
           .bandwidth_hz = 1.0e9f,
           .elevation_fov_deg = 20.0f,
           .peak_combine = {.twin_only = true,
                            .cluster_min_size = 2,
                            .beat_thresh_hz = 1.0e5f,
                            .beat_outlier_removal = false,
                            .snr_pre_threshold_enabled = false,
                            .snr_pre_threshold_max_db = 12.0f,
                            .snr_pre_threshold_min_db = 9.0f,
                            .snr_pre_threshold_slope_db_per_hz = 1.0e-6f}};
  e.rd_outlier = {0.2f, 0.5f, 0.1f, 0.3f, 100.0f};
  e.bounds = {1.0f, 100.0f, -10.0f, 10.0f, -45.0f, 45.0f, -10.0f, 10.0f};
  e.spatial_filter = {true, 2, 2, 0.5f};
  e.elevation_interp = {3.0f, 0.2f, {2, 4, 252}};
  e.frame_assembler.filter_invalid_points = false;
  e.motion = {false, 0.4f, 80};
  e.eval = {true, "/tmp/halvex-c-reports"};
  e.sdl = {"127.0.0.1:11234", 2.0f, 3};
  e.observer_only = true;
  e.stream_transport = config::StreamTransport::Multicast;
  EXPECT_EQ(debug_string(h.p->config), debug_string(e));
  EXPECT_TRUE(h.p->config.validate());
}

TEST(PoseConfig, TransformRotatesAboutFixedXThenYThenZ) {
  using Vec = std::array<double, 3>;
  struct Case {
    const char* name;
    PoseConfig pose;
    Vec in, out;
  };
  const Case cases[] = {
      {"identity", {}, {1, 2, 3}, {1, 2, 3}},
      {"translation", {.x = 1, .y = -2, .z = 0.5f}, {1, 0, 0}, {2, -2, 0.5}},
      {"yaw 90: x to y", {.yaw_deg = 90}, {1, 0, 0}, {0, 1, 0}},
      {"pitch 90: x to -z", {.pitch_deg = 90}, {1, 0, 0}, {0, 0, -1}},
      {"roll 90: y to z", {.roll_deg = 90}, {0, 1, 0}, {0, 0, 1}},
      // Roll first: y turns to z, which the yaw leaves; x stays x under the roll, then turns
      // to y. Applied in the other order, y would end at -x.
      {"roll then yaw: y to z", {.roll_deg = 90, .yaw_deg = 90}, {0, 1, 0}, {0, 0, 1}},
      {"roll then yaw: x to y", {.roll_deg = 90, .yaw_deg = 90}, {1, 0, 0}, {0, 1, 0}},
      {"mounted 1.2 m up, turned left", {.z = 1.2f, .yaw_deg = 90}, {10, 0, 0}, {0, 10, 1.2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RigidTransform t = to_transform(c.pose);
    const Vec got = t.apply(c.in);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], c.out[i], 1e-6) << "axis " << i;
    const auto& q = t.rotation;
    EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1.0, 1e-12);
  }
  // The quaternion of yaw 90 is (0, 0, sin 45, cos 45), as tf2's setRPY(0, 0, pi/2) gives.
  const auto q = to_transform({.yaw_deg = 90}).rotation;
  EXPECT_NEAR(q[2], std::sqrt(0.5), 1e-9);
  EXPECT_NEAR(q[3], std::sqrt(0.5), 1e-9);
}

}  // namespace
}  // namespace orvane::config

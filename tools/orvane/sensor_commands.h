// The orvane subcommands that drive a sensor (or the emulator): demo, stream, state, sdl,
// dump-peaks, calibrate.
//
// Without --config the client uses the library's defaults, which address a real sensor network;
// --sensor, --bind, --interface and --set change any key without a file. The demo builds a
// loopback configuration for its in-process emulator.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "subcommand.h"
#include "support/error.h"

namespace orvane::cli {

// Options every sensor subcommand shares. The configuration is the file's (or the library's
// defaults), then --sensor, --bind and --interface, then each --set in order; the result is
// validated as a whole.
// A capture replayed in place of the sensor (--capture FILE, --capture-rate, --capture-loop).
struct CaptureSourceOptions {
  std::filesystem::path file;
  double rate = 1;  // 0 as fast as possible, 1 the capture's pace
  bool loop = false;
};

struct SensorOptions {
  std::optional<std::filesystem::path> config;    // JSON configuration; library defaults without
  std::optional<std::string> sensor;              // sdl.target_addr
  std::optional<std::string> bind;                // receiver.multicast.bind_addr
  std::optional<std::string> interface;           // receiver.multicast.interface_addr
  std::vector<std::string> set;                   // KEY=VALUE, KEY dotted as in the JSON file
  bool observer = false;                          // receive only, send nothing to the sensor
  double heartbeat_timeout_s = 10;                // how long to wait for the first heartbeat
  std::optional<CaptureSourceOptions> capture{};  // replay this instead of a sensor
};

// Adds the options above (--config, --sensor, --bind, --interface, --set, --observer,
// --heartbeat-timeout) to a subcommand, parsed into `options`.
void add_sensor_options(CLI::App* cmd, SensorOptions& options);
// Replaces add_sensor_options' --config by one that may be given several times (into
// `configs`; `several` says what the subcommand does with two or more, after the text every
// subcommand shares), and adds --merge-wait MS (into `merge_wait_ms`): a fleet of sensors.
void add_fleet_options(CLI::App* cmd, std::vector<std::filesystem::path>& configs,
                       std::optional<double>& merge_wait_ms, const char* several);
// Adds --capture FILE, --capture-rate R and --capture-loop: the stream replayed from a capture
// instead of a sensor (the subcommands that only receive: stream, publish, view).
void add_capture_source_options(CLI::App* cmd, SensorOptions& options);

struct DemoOptions {
  std::filesystem::path out_dir = "demo-output";
  uint32_t frames = 30;
  double rate = 1.0;  // emulated time per real time
};
Result<void> run_demo(const DemoOptions& options);

struct StreamOptions {
  SensorOptions sensor;
  // Every --config given; with two or more, one client per file on one runtime (a fleet) and
  // merged clouds instead of frames (the single-sensor options --sensor, --bind, --interface,
  // --capture, --record and --png then do not apply).
  std::vector<std::filesystem::path> configs;
  std::optional<double> merge_wait_ms;  // the fleet's wait for a set's missing frames
  std::optional<uint64_t> frames;
  std::optional<double> duration_s;
  std::optional<std::filesystem::path> record;
  std::optional<std::filesystem::path> png;
  bool force = false;  // replace an existing --png file
};
Result<void> run_stream(const StreamOptions& options);

struct CaptureOptions {
  SensorOptions sensor;
  std::optional<uint64_t> frames;
  std::optional<double> duration_s;
  std::filesystem::path out;         // .pcapng; never overwritten
  std::optional<uint64_t> split_mb;  // start a new file at this size
};
// Captures the sensor's raw stream (every datagram as received) to pcapng while receiving
// frames with stream's live status line; prints stream's summary and the capture's.
Result<void> run_capture(const CaptureOptions& options);

Result<void> run_state(const SensorOptions& options);

struct SdlOptions {
  SensorOptions sensor;
  std::optional<std::string> state;  // standby, warmup, idle, pointcloud, cooldown
  std::optional<float> fps;
  std::optional<float> hfov_deg;
  std::optional<float> center_deg;
  std::optional<float> bandwidth_ghz;
};
Result<void> run_sdl(const SdlOptions& options);

struct DumpPeaksOptions {
  SensorOptions sensor;
  std::filesystem::path out;
  std::optional<uint64_t> max_frames;
  std::optional<uint64_t> max_peaks;
  bool add_timestamp = false;
  double timeout_s = 60;  // give up (and end the dump) after this long
};
Result<void> run_dump_peaks(const DumpPeaksOptions& options);

struct CalibrateOptions {
  SensorOptions sensor;
  bool refine = false;
  std::optional<uint32_t> iterations;
};
Result<void> run_calibrate(const CalibrateOptions& options);

Subcommand register_demo(CLI::App& app);
Subcommand register_stream(CLI::App& app);
Subcommand register_capture(CLI::App& app);
Subcommand register_state(CLI::App& app);
Subcommand register_sdl(CLI::App& app);
Subcommand register_dump_peaks(CLI::App& app);
Subcommand register_calibrate(CLI::App& app);

}  // namespace orvane::cli

// orvane: the command-line tool of the Halvex host library. One program, one subcommand per
// task: see a live sensor (or the built-in emulator), command it, and work with recordings.
//
// Every failure ends with one line "orvane: error: ..." on standard error and a non-zero exit
// status: 1 when the work failed, 2 when the command line was wrong.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "dds_commands.h"
#include "recording_commands.h"
#include "sensor_commands.h"
#include "support/logging.h"
#include "terminal.h"
#ifdef ORVANE_HAVE_VIEWER
#include "view_command.h"
#endif

namespace {

using namespace orvane::cli;

constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Warnings and errors of the library, except the configuration reader's error record: the tool
// reports that error itself, as its one error line.
constexpr std::string_view kDefaultLog = "warn,orvane::config::halvex_config=off";
// The demo's status line and summary report drops and time sync; its log shows errors only.
constexpr std::string_view kDemoLog = "error";

int report(const orvane::Result<void>& r) {
  if (r) return 0;
  std::fflush(stdout);
  std::fprintf(stderr, "orvane: error: %s\n", r.error().chain().c_str());
  return kFailed;
}

void add_sensor_options(CLI::App* cmd, SensorOptions& o) {
  cmd->add_option("--config", o.config,
                  "Client configuration (JSON). Without it the library's defaults apply: the "
                  "sensor at 192.168.1.128:1234, stream on port 5678")
      ->type_name("FILE");
  cmd->add_option("--sensor", o.sensor,
                  "The sensor's command address (sdl.target_addr), overriding the file; IPv6 "
                  "in brackets: [fe80::1]:1234")
      ->type_name("HOST:PORT");
  cmd->add_option("--bind", o.bind,
                  "Where the stream is received (receiver.multicast.bind_addr), overriding the "
                  "file; 0.0.0.0:5678 receives on every interface")
      ->type_name("ADDR:PORT");
  cmd->add_option("--interface", o.interface,
                  "This host's address on the sensor's network, which joins the stream's "
                  "multicast group (receiver.multicast.interface_addr), overriding the file; "
                  "0.0.0.0 lets the system choose")
      ->type_name("ADDR");
  cmd->add_option("--set", o.set,
                  "Set any configuration key, dotted as in the JSON file, overriding the file and "
                  "the options above (repeatable): --set sdl.timeout_sec=2 --set "
                  "stream_transport=multicast")
      ->type_name("KEY=VALUE")
      ->take_all()
      ->allow_extra_args(false);
  cmd->add_flag("--observer", o.observer,
                "Only receive the stream; send nothing to the sensor (no commands, no time sync)");
  cmd->add_option("--heartbeat-timeout", o.heartbeat_timeout_s,
                  "Seconds to wait for the sensor's first heartbeat")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
}

}  // namespace

int main(int argc, char** argv) try {
  CLI::App app{
      "orvane: command-line tool of the Halvex FMCW LiDAR host library.\n"
      "Start with 'orvane demo' (no sensor needed: it runs the built-in emulator on loopback).",
      "orvane"};
  app.get_formatter()->column_width(34);
  app.require_subcommand(1);
  app.set_version_flag("--version", "orvane " ORVANE_VERSION);
  std::string log_directives;
  app.add_option("--log", log_directives,
                 "Log filter such as 'info' or 'warn,halvex_receiver=debug' (default: the "
                 "ORVANE_LOG environment variable, else warn)")
      ->type_name("DIRECTIVES");

  // demo
  DemoOptions demo;
  auto* demo_cmd = app.add_subcommand(
      "demo",
      "Run the sensor emulator in-process on 127.0.0.1, stream from it, record the frames to "
      "OUT/demo.orvn, render the last frame to OUT/frame.png and export it to OUT/frame.ply "
      "and OUT/frame.pcd");
  demo_cmd->add_option("--out", demo.out_dir, "Output folder (its four demo files are replaced)")
      ->type_name("DIR")
      ->capture_default_str();
  demo_cmd->add_option("--frames", demo.frames, "Frames to receive")
      ->check(CLI::Range(1u, 100000u))
      ->capture_default_str();
  demo_cmd->add_option("--rate", demo.rate, "Emulated time per real time (2: twice as fast)")
      ->check(CLI::Range(0.05, 20.0))
      ->capture_default_str();

  // stream
  StreamOptions stream;
  auto* stream_cmd = app.add_subcommand(
      "stream",
      "Receive frames from a sensor with a live status line (frames/s, points/s, valid share, "
      "drops, time-sync quality). Commands PointCloud unless --observer. Ctrl+C stops cleanly "
      "and finalises the recording");
  add_sensor_options(stream_cmd, stream.sensor);
  auto* frames_opt = stream_cmd->add_option("--frames", stream.frames, "Stop after N frames")
                         ->type_name("N")
                         ->check(CLI::PositiveNumber);
  auto* duration_opt =
      stream_cmd->add_option("--duration", stream.duration_s, "Stop after S seconds")
          ->type_name("S")
          ->check(CLI::PositiveNumber);
  frames_opt->excludes(duration_opt);
  stream_cmd
      ->add_option("--record", stream.record,
                   "Record every frame to this .orvn or .bin file (never overwritten)")
      ->type_name("FILE");
  stream_cmd->add_option("--png", stream.png, "Render the last frame to this PNG file")
      ->type_name("FILE");

  // state
  SensorOptions state;
  auto* state_cmd = app.add_subcommand(
      "state",
      "Print the decoded sensor state: device ID, versions, SDL state, temperatures, health, "
      "counters, time sync and link health");
  add_sensor_options(state_cmd, state);

  // sdl
  SdlOptions sdl;
  auto* sdl_cmd = app.add_subcommand(
      "sdl",
      "Send an SDL command and report its status. Fields not given keep the sensor's current "
      "setting");
  add_sensor_options(sdl_cmd, sdl.sensor);
  sdl_cmd->add_option("--state", sdl.state, "Requested state")
      ->check(CLI::IsMember({"standby", "warmup", "idle", "pointcloud", "cooldown"}));
  sdl_cmd->add_option("--fps", sdl.fps, "Frame rate, 1 ... 20 frames per second")->type_name("FPS");
  sdl_cmd
      ->add_option("--hfov", sdl.hfov_deg,
                   "Horizontal field of view, 0 ... 120 degrees (0: "
                   "linescan)")
      ->type_name("DEG");
  sdl_cmd->add_option("--center", sdl.center_deg, "Centre of the field of view, degrees")
      ->type_name("DEG");
  sdl_cmd->add_option("--bandwidth", sdl.bandwidth_ghz, "Ramp bandwidth, 0.5 ... 10 GHz")
      ->type_name("GHZ");

  // info
  std::string info_file;
  auto* info_cmd = app.add_subcommand(
      "info",
      "Summarise a recording: frames, time span, point counts, valid share, device, versions");
  info_cmd->add_option("FILE", info_file, "Recording (.orvn or .bin)")->required();

  // play
  PlayOptions play;
  std::string play_file;
  auto* play_cmd = app.add_subcommand("play", "Play a recording back, one line per frame");
  play_cmd->add_option("FILE", play_file, "Recording (.orvn or .bin)")->required();
  play_cmd->add_option("--rate", play.rate, "Speed: 1 real time, 2 twice as fast, 0 no pacing")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  play_cmd->add_flag("--loop", play.loop, "Start over at the end (until Ctrl+C)");

  // export
  ExportOptions exp;
  std::string export_file, export_format, export_frames, export_out;
  auto* export_cmd = app.add_subcommand(
      "export",
      "Write each frame of a recording to its own file, OUT/frame_NNNNNN.<format> (NNNNNN: "
      "the frame's position in the recording). PLY and PCD are binary with x y z first; CSV "
      "has a header line");
  export_cmd->add_option("FILE", export_file, "Recording (.orvn or .bin)")->required();
  export_cmd->add_option("--format", export_format, "Output format")
      ->required()
      ->check(CLI::IsMember({"ply", "pcd", "csv"}, CLI::ignore_case));
  export_cmd
      ->add_option("--frames", export_frames,
                   "Frames A up to B-1 (A:B, A:, :B or a single A; counting from 0)")
      ->type_name("A:B");
  export_cmd->add_flag("--valid-only", exp.valid_only, "Leave out invalid points");
  export_cmd->add_option("--out", export_out, "Output folder (created if missing)")
      ->type_name("DIR")
      ->required();

  // render
  RenderOptions render;
  std::string render_file, render_out;
  auto* render_cmd = app.add_subcommand(
      "render",
      "Render one frame to a PNG: bird's-eye view coloured by radial velocity (white at 0) "
      "beside a range image, with a legend of the scales");
  render_cmd->add_option("FILE", render_file, "Recording (.orvn or .bin)")->required();
  render_cmd->add_option("--frame", render.frame, "Frame position, from 0 (default: the last)")
      ->type_name("N");
  render_cmd->add_option("--out", render_out, "PNG file to write")->type_name("PNG")->required();

  // dump-peaks
  DumpPeaksOptions dump;
  auto* dump_cmd = app.add_subcommand(
      "dump-peaks",
      "Write every raw peak the sensor sends to a CSV file, from one frame boundary to another "
      "(diagnostics)");
  add_sensor_options(dump_cmd, dump.sensor);
  dump_cmd->add_option("--out", dump.out, "CSV file to write (never overwritten)")
      ->type_name("FILE")
      ->required();
  dump_cmd->add_option("--frames", dump.max_frames, "Whole frames to dump")->type_name("N");
  dump_cmd->add_option("--peaks", dump.max_peaks, "Stop after about N peaks")->type_name("N");
  dump_cmd->add_flag("--timestamp", dump.add_timestamp, "Put the start time into the file name");
  dump_cmd->add_option("--timeout", dump.timeout_s, "End the dump after S seconds at the latest")
      ->type_name("S")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();

  // calibrate
  CalibrateOptions calibrate;
  auto* calibrate_cmd = app.add_subcommand(
      "calibrate",
      "Background-noise calibration: 'default' writes the factory mask for this sensor; "
      "'refine' writes it and refines it from captures taken with the window covered");
  std::string calibrate_mode;
  calibrate_cmd->add_option("MODE", calibrate_mode, "default or refine")
      ->required()
      ->check(CLI::IsMember({"default", "refine"}));
  calibrate_cmd
      ->add_option("--iterations", calibrate.iterations, "Refinement iterations (default 5)")
      ->type_name("N");
  add_sensor_options(calibrate_cmd, calibrate.sensor);

  // publish
  PublishOptions publish;
  auto* publish_cmd = app.add_subcommand(
      "publish",
      "Publish a sensor's frames as ROS 2 topics over DDS: NS/points (sensor_msgs/PointCloud2) "
      "and NS/diagnostics (diagnostic_msgs/DiagnosticArray, once a second), from a live client "
      "or a recording. Cyclone DDS is configured by CYCLONEDDS_URI. Ctrl+C stops cleanly");
  add_sensor_options(publish_cmd, publish.sensor);
  publish_cmd->add_option("--namespace", publish.ns, "ROS namespace of the topics")
      ->type_name("NS")
      ->capture_default_str();
  publish_cmd->add_option("--frame-id", publish.frame_id, "frame_id of every message's header")
      ->type_name("ID")
      ->capture_default_str();
  publish_cmd
      ->add_option("--domain", publish.domain,
                   "DDS domain, 0 ... 232 (default: ROS_DOMAIN_ID, else 0)")
      ->type_name("N");
  publish_cmd->add_flag("--reliable", publish.reliable,
                        "Reliable delivery: subscribers that keep up lose no frame (default: "
                        "ROS 2's sensor-data QoS, best effort, keep last 5)");
  publish_cmd->add_flag("--valid-only", publish.valid_only,
                        "Publish valid points only (default: every point, invalid ones with NaN "
                        "coordinates, so full frames are organised clouds)");
  auto* publish_recording = publish_cmd
                                ->add_option("--recording", publish.recording,
                                             "Replay this recording instead of a live sensor")
                                ->type_name("FILE");
  publish_cmd->add_option("--rate", publish.rate, "Replay speed: 1 real time, 0 no pacing")
      ->check(CLI::NonNegativeNumber)
      ->needs(publish_recording)
      ->capture_default_str();
  publish_cmd->add_flag("--loop", publish.loop, "Replay: start over at the end")
      ->needs(publish_recording);
  auto* publish_frames =
      publish_cmd->add_option("--frames", publish.frames, "Stop after publishing N frames")
          ->type_name("N")
          ->check(CLI::PositiveNumber);
  publish_cmd->add_option("--duration", publish.duration_s, "Stop after S seconds")
      ->type_name("S")
      ->check(CLI::PositiveNumber)
      ->excludes(publish_frames);
  publish_cmd
      ->add_option("--wait-subscribers", publish.wait_subscribers,
                   "Publish nothing before N subscribers have matched")
      ->type_name("N");
  for (const char* sensor_only : {"--config", "--observer"}) {
    publish_cmd->get_option(sensor_only)->excludes(publish_recording);
  }

  // subscribe
  SubscribeOptions subscribe;
  auto* subscribe_cmd = app.add_subcommand(
      "subscribe",
      "Subscribe to NS/points over DDS and print one line per cloud (points, valid share, "
      "latency from the frame stamp and from publishing, frames lost), then a summary");
  subscribe_cmd->add_option("--namespace", subscribe.ns, "ROS namespace of the topics")
      ->type_name("NS")
      ->capture_default_str();
  subscribe_cmd
      ->add_option("--domain", subscribe.domain,
                   "DDS domain, 0 ... 232 (default: ROS_DOMAIN_ID, else 0)")
      ->type_name("N");
  subscribe_cmd->add_flag("--reliable", subscribe.reliable,
                          "Request reliable delivery (matches reliable publishers only)");
  subscribe_cmd->add_option("--count", subscribe.count, "Stop after N clouds")
      ->type_name("N")
      ->check(CLI::PositiveNumber);
  subscribe_cmd
      ->add_option("--timeout", subscribe.timeout_s, "Fail when no cloud arrives for S seconds")
      ->type_name("S")
      ->check(CLI::PositiveNumber);
  subscribe_cmd
      ->add_option("--delay", subscribe.delay_ms,
                   "Hold each cloud this long before taking the next (acts as a slow consumer)")
      ->type_name("MS")
      ->check(CLI::NonNegativeNumber);
#ifdef ORVANE_HAVE_VIEWER
  // view
  ViewOptions view;
  auto* view_cmd = app.add_subcommand(
      "view",
      "Serve a live 3-D view of the point cloud to web browsers: from the sensor (the "
      "default), the built-in emulator (--demo) or a recording with playback controls "
      "(--recording). Open the address it prints; Ctrl+C stops");
  add_sensor_options(view_cmd, view.sensor);
  auto* view_recording =
      view_cmd->add_option("--recording", view.recording, "Play this recording (.orvn or .bin)")
          ->type_name("FILE");
  auto* view_demo = view_cmd->add_flag(
      "--demo", view.demo, "Stream from the sensor emulator, run in-process on 127.0.0.1");
  view_recording->excludes(view_demo);
  for (const char* sensor_only : {"--config", "--observer", "--heartbeat-timeout"}) {
    view_cmd->get_option(sensor_only)->excludes(view_recording)->excludes(view_demo);
  }
  view_cmd
      ->add_option("--listen", view.listen,
                   "Address and port to serve on (0.0.0.0:PORT lets other hosts watch; port 0: "
                   "any free port)")
      ->type_name("HOST:PORT")
      ->capture_default_str();
  view_cmd->add_flag("--open", view.open, "Open the page in the desktop's web browser");
  view_cmd->add_option("--duration", view.duration_s, "Stop after S seconds")
      ->type_name("S")
      ->check(CLI::PositiveNumber);
#endif

  // A first argument that is neither an option nor a subcommand gets its own message.
  if (argc > 1 && argv[1][0] != '-') {
    std::string_view first = argv[1];
    bool known = false;
    std::string names;
    for (const auto* sub : app.get_subcommands({})) {
      known = known || sub->get_name() == first;
      names += (names.empty() ? "" : ", ") + sub->get_name();
    }
    if (!known) {
      std::fprintf(stderr, "orvane: error: unknown subcommand '%s' (expected one of: %s)\n",
                   argv[1], names.c_str());
      return kUsage;
    }
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string what = e.what();
    std::string sub;
    for (const auto* s : app.get_subcommands()) sub = " " + s->get_name();
    std::fprintf(stderr, "orvane: error: %s (see 'orvane%s --help')\n", what.c_str(), sub.c_str());
    return kUsage;
  }

  const char* env = std::getenv(orvane::log::kEnvVar);
  auto log_init = orvane::log::init_with_directives(
      !log_directives.empty() ? std::string_view(log_directives)
                              : (env != nullptr && *env != '\0' ? std::string_view(env)
                                 : demo_cmd->parsed()           ? kDemoLog
                                                                : kDefaultLog));
  if (!log_init) {
    std::fprintf(stderr, "orvane: error: %s\n", log_init.error().chain().c_str());
    return kUsage;
  }
  install_interrupt_handler();

  if (demo_cmd->parsed()) return report(run_demo(demo));
  if (stream_cmd->parsed()) return report(run_stream(stream));
  if (state_cmd->parsed()) return report(run_state(state));
  if (sdl_cmd->parsed()) return report(run_sdl(sdl));
  if (info_cmd->parsed()) return report(run_info(info_file));
  if (play_cmd->parsed()) {
    play.file = play_file;
    return report(run_play(play));
  }
  if (export_cmd->parsed()) {
    exp.file = export_file;
    exp.out_dir = export_out;
    exp.format = *parse_export_format(export_format);
    if (!export_frames.empty()) {
      auto range = parse_frame_range(export_frames);
      if (!range) {
        std::fprintf(stderr, "orvane: error: %s\n", range.error().chain().c_str());
        return kUsage;
      }
      exp.frames = *range;
    }
    return report(run_export(exp));
  }
  if (render_cmd->parsed()) {
    render.file = render_file;
    render.out = render_out;
    return report(run_render(render));
  }
  if (dump_cmd->parsed()) return report(run_dump_peaks(dump));
  if (publish_cmd->parsed()) return report(run_publish(publish));
  if (subscribe_cmd->parsed()) return report(run_subscribe(subscribe));
#ifdef ORVANE_HAVE_VIEWER
  if (view_cmd->parsed()) return report(run_view(view));
#endif
  if (calibrate_cmd->parsed()) {
    calibrate.refine = calibrate_mode == "refine";
    return report(run_calibrate(calibrate));
  }
  return kUsage;
} catch (const std::exception& e) {
  std::fprintf(stderr, "orvane: error: internal error: %s\n", e.what());
  return kFailed;
}

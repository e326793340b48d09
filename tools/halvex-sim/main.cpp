// halvex-sim: the Halvex sensor emulator as a command-line program. It listens for commands on
// the control address, streams peaks and heartbeats, and on exit (after --duration or --frames, or
// on SIGINT/SIGTERM) writes what it sent and injected to the --report file.
#include <signal.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "sim/halvex_sim.h"
#include "sim/report.h"
#include "support/logging.h"

namespace {

using orvane::sim::HalvexSimConfig;

// The whole string has to be one number: from_chars stops at the first character it cannot use,
// and a stop before the end counts as failure. So 2.5 is accepted, while 2.5s, an empty string, a
// leading space or a leading plus sign give nullopt. The locale plays no part.
std::optional<double> number(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "A:B" into two numbers (B optional when `b` already holds a default).
bool pair_of(const std::string& text, double& a, double& b, bool b_required) {
  auto colon = text.find(':');
  auto first = number(std::string_view(text).substr(0, colon));
  if (!first) return false;
  // a is written before B is looked at, so a false return can leave a changed. With b_required
  // false and no colon, b keeps what the caller put in it.
  a = *first;
  if (colon == std::string::npos) return !b_required;
  auto second = number(std::string_view(text).substr(colon + 1));
  if (!second) return false;
  b = *second;
  return true;
}

// A CLI11 check passes on an empty string and fails on any other, which becomes the error text. It
// runs pair_of on throwaway variables while the command line is parsed, so the same call on the
// kept text later in main is known to succeed.
std::string check_pair(const std::string& text, bool b_required) {
  double a = 0, b = 0;
  return pair_of(text, a, b, b_required) ? std::string()
                                         : "expected " + std::string(b_required ? "A:B" : "A[:B]");
}

}  // namespace

// Works in a fixed order: bind options to variables, parse, turn the texts into config, block the
// signals, start the emulator, wait for a reason to end, stop it, then write the files. Exit
// status 2 means an option value was rejected after parsing, 1 that the emulator did not start or
// a file could not be written, and 0 a normal end, which includes SIGINT and SIGTERM.
int main(int argc, char** argv) {
  HalvexSimConfig config;
  // Options that need more than a plain conversion land in these strings and are interpreted after
  // parsing. In the ones that start empty, empty means the option was not given, so the matching
  // part of config keeps its default.
  std::string state = "idle", rate = "1", scene = "room", report_path, stream_to;
  std::string fault_streams = "both", burst, backwards, stall, late, reject,
              log_directives = "info";
  // -1 marks --restart as not given, because 0 is a valid time for it. For duration, fault_period
  // and restart_period, 0 means off.
  double duration = 0, restart_at = -1, fault_period = 0, restart_period = 0;
  uint64_t frame_limit = 0;
  orvane::sim::DatagramFaults faults;

  // add_option keeps a reference to its variable and writes to it during the parse, so these
  // variables have to live until then. capture_default_str reads the variable at once for the help
  // text, which is why defaults are set before the options are declared.
  CLI::App app{
      "halvex-sim: emulates a Halvex FMCW LiDAR sensor on UDP. It answers register reads "
      "and writes, applies SDL commands through a firmware-like state machine, and streams "
      "peaks (one datagram per 16.384 us ramp while in PointCloud) and one heartbeat per frame "
      "in every state, synthesised from a ground-truth scene. Defaults stay on loopback: the "
      "stream goes to --stream-to if given, else to the multicast group written to the "
      "push-destination register (interface --multicast-interface), else back to the address "
      "of the last command's sender at --stream-port. Probabilities are per datagram; times "
      "marked 'emulated' run at --rate times real time.",
      "halvex-sim"};
  app.get_formatter()->column_width(36);
  app.add_option("--control", config.control_addr,
                 "ADDR:PORT where commands are received (port 0: any free port); [::1]:PORT "
                 "receives them over IPv6 (the stream stays IPv4, from 127.0.0.1)")
      ->capture_default_str();
  app.add_option("--stream-to", stream_to,
                 "ADDR:PORT: fixed stream destination, overriding the push-destination register");
  app.add_option("--stream-port", config.stream_port,
                 "Stream port used with the push-destination register (reply-to-sender or group)")
      ->capture_default_str();
  app.add_option("--multicast-interface", config.multicast_interface,
                 "IPv4 interface multicast streams leave through")
      ->capture_default_str();
  app.add_flag("--allow-non-loopback", config.allow_non_loopback,
               "Allow streaming to unicast addresses outside 127.0.0.0/8 learned from commands");
  app.add_option("--state", state, "Initial state: standby, warmup, idle, pointcloud or cooldown")
      ->check(CLI::IsMember({"standby", "warmup", "idle", "pointcloud", "cooldown"}))
      ->capture_default_str();
  app.add_option("--fps", config.fps, "Frame rate 1 ... 20 (900 with --hfov 0: linescan)")
      ->capture_default_str();
  app.add_option("--hfov", config.hfov_deg, "Horizontal field of view, degrees (0: linescan)")
      ->capture_default_str();
  app.add_option("--bandwidth", config.ramp_bandwidth_ghz, "Ramp bandwidth, GHz (0.5 ... 10)")
      ->capture_default_str();
  app.add_option("--rate", rate,
                 "Emulated time per real time: a factor such as 10, or 'max' for as fast as "
                 "possible")
      ->capture_default_str();
  app.add_option("--scene", scene,
                 "room (walls, floor, boxes, one moving at 2 m/s), wall:METRES (the plane "
                 "x = METRES filling the field of view), street (driving at 10 m/s past "
                 "buildings, a glass shop front, cars, a pedestrian, in light rain) or warehouse "
                 "(driving at 2 m/s down a rack aisle with a forklift, a polished floor, dust)")
      ->capture_default_str();
  std::string effects, ego_velocity, truth_path;
  // NaN stands for not given, since zero and negative rates are real values: --ego-yaw-rate 0 has
  // to be able to override a turning scene.
  double ego_yaw_rate = std::numeric_limits<double>::quiet_NaN();
  app.add_option("--effects", effects,
                 "Realism effects on top of the scene's own: all, none, or a comma list of "
                 "noise, multipath, mixed, clutter, dark, moving, ego (prefix - to switch one "
                 "off), e.g. 'none,ego'")
      ->type_name("LIST");
  app.add_option("--ego-velocity", ego_velocity,
                 "VX,VY,VZ: the sensor's own velocity, m/s in its frame (overrides the scene's)")
      ->type_name("VX,VY,VZ");
  app.add_option("--ego-yaw-rate", ego_yaw_rate,
                 "The sensor's yaw rate, rad/s, positive turning left (overrides the scene's)");
  app.add_option("--truth", truth_path,
                 "Write the ground truth of every frame, per point slot, to this file (never "
                 "replaced; README 'Ground truth' describes it)")
      ->type_name("FILE");
  app.add_option("--duration", duration,
                 "Exit 0 after this many real seconds (0: run until a signal)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--frames", frame_limit,
                 "Exit 0 once this many point-cloud frames were sent whole, however slowly the "
                 "machine runs; --truth then holds exactly these (0: no limit; with --duration, "
                 "whichever comes first)")
      ->type_name("N");
  app.add_option("--report", report_path,
                 "Write a JSON report of what was sent and injected at exit");
  std::string capture_path;
  app.add_option("--write-capture", capture_path,
                 "Write every stream datagram sent to this pcapng file (never replaced)")
      ->type_name("FILE");
  std::string mask_dump_path;
  app.add_option("--mask-dump", mask_dump_path,
                 "Write the eight whitening-mask RAMs (8 x 4096 bytes, channel 0 first) to this "
                 "file at exit");
  app.add_option("--seed", config.seed, "Seed of the noise and fault generator")
      ->capture_default_str();
  app.add_option("--serial", config.identity.serial_number, "Serial number in heartbeats")
      ->capture_default_str();
  app.add_option("--product-id", config.identity.product_id,
                 "Product id in heartbeats (4: Halvex 30, HVX-30-<serial>)")
      ->capture_default_str();
  app.add_option("--elevation-fov", config.synth.elevation_fov_deg,
                 "Vertical field of view of the beams, degrees (the host's dsp.elevation_fov_deg)")
      ->capture_default_str();
  bool no_mirror = false;
  app.add_flag("--no-mirror-doppler", no_mirror,
               "Do not add the scan mirror's Doppler to returns (the host removes it by default)");
  app.add_option("--noise-peaks", config.synth.noise_peak_probability,
                 "Probability of a random noise peak on a channel without a return")
      ->check(CLI::Range(0.0, 1.0));
  app.add_flag("--window-covered", config.window_covered,
               "Stream background noise only, shaped by the written mask RAMs");
  app.add_option("--clock-error-ns", config.clock.initial_error_ns,
                 "Initial FPGA clock error against the host clock, ns")
      ->capture_default_str();
  app.add_option("--clock-drift-ppm", config.clock.drift_ppm, "FPGA clock drift, ppm")
      ->capture_default_str();
  int sdl_delay_ms = static_cast<int>(config.sdl_apply_delay.count());
  app.add_option("--sdl-delay-ms", sdl_delay_ms,
                 "Emulated ms the firmware takes to apply a valid SDL command")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--azimuth-offset", config.calibration.encoder_azimuth_offset,
                 "Encoder count of azimuth zero, reported in heartbeats");
  // Held as an int and limited to -128 ... 127, the range of int8_t, so the later narrowing cast
  // cannot change the value.
  int datum_x = 0;
  app.add_option("--datum-x-mm", datum_x, "Range offset datum_delta_x, mm (-128 ... 127)")
      ->check(CLI::Range(-128, 127));
  app.add_option("--mirror-bias", config.calibration.doppler_calibration_mirror_bias,
                 "Doppler mirror bias, millionths");
  app.add_option("--mirror-offset", config.calibration.doppler_calibration_mirror_offset,
                 "Doppler mirror offset, millionths");

  auto* f =
      app.add_option_group("Faults", "Injected on request; every one is counted in the report");
  f->add_option("--loss", faults.loss, "Probability a datagram is lost")
      ->check(CLI::Range(0.0, 1.0));
  f->add_option("--burst", burst, "P:LEN: probability a burst of LEN consecutive losses starts")
      ->check([](const std::string& s) { return check_pair(s, true); });
  f->add_option("--duplicate", faults.duplicate, "Probability a datagram is sent twice")
      ->check(CLI::Range(0.0, 1.0));
  f->add_option("--reorder", faults.reorder,
                "Probability a datagram is held back and sent after the next one (or the next "
                "--reorder-depth ones)")
      ->check(CLI::Range(0.0, 1.0));
  f->add_option("--reorder-depth", faults.reorder_depth,
                "How many later datagrams of its stream overtake a held-back one")
      ->check(CLI::Range(1, 64))
      ->capture_default_str();
  f->add_option("--bad-opcode", faults.bad_opcode, "Probability the opcode byte is made invalid")
      ->check(CLI::Range(0.0, 1.0));
  f->add_option("--wrong-size", faults.wrong_size, "Probability of one extra payload byte")
      ->check(CLI::Range(0.0, 1.0));
  f->add_option("--truncate", faults.truncate, "Probability a datagram is cut short")
      ->check(CLI::Range(0.0, 1.0));
  f->add_option("--flip-crc", faults.flip_crc, "Probability the CRC trailer is inverted")
      ->check(CLI::Range(0.0, 1.0));
  f->add_option("--fault-streams", fault_streams, "Streams the datagram faults apply to")
      ->check(CLI::IsMember({"peaks", "heartbeats", "both"}))
      ->capture_default_str();
  f->add_option("--heartbeat-backwards", backwards,
                "AT[:STEPS]: at emulated second AT the frame counter jumps back STEPS (5)")
      ->check([](const std::string& s) { return check_pair(s, false); });
  f->add_option("--stall", stall, "AT:SECONDS: at emulated second AT nothing is sent for SECONDS")
      ->check([](const std::string& s) { return check_pair(s, true); });
  f->add_option("--restart", restart_at,
                "AT: at emulated second AT the sensor restarts (counters, clock, masks, state)")
      ->check(CLI::NonNegativeNumber);
  f->add_option("--fault-period", fault_period,
                "S: every S emulated seconds (at least 20) a burst of 500 lost peaks datagrams at "
                "a tenth of the period, 2 % reordering (0.1 % duplicates) from a fifth for 10 s "
                "(at most 30 % of the period), a 2-s stall at 60 %")
      ->check(CLI::Range(20.0, 1e9));
  // needs makes CLI11 refuse this option without --fault-period, so a restart period cannot be
  // given and then passed over by the fault_period > 0 block below.
  f->add_option("--restart-period", restart_period,
                "S: every S emulated seconds (a multiple of --fault-period) a restart at S minus "
                "a fifth of the fault period and a heartbeat counter reset at S minus a tenth")
      ->check(CLI::PositiveNumber)
      ->needs("--fault-period");
  f->add_option("--drop-responses", config.control_faults.response_loss,
                "Probability a register-read response is not sent")
      ->check(CLI::Range(0.0, 1.0));
  f->add_option("--late-responses", late,
                "P[:MS]: probability a register-read response is sent MS ms late (120)")
      ->check([](const std::string& s) { return check_pair(s, false); });
  f->add_option("--sdl-reject", reject,
                "STATUS[:COUNT]: reject the next COUNT (1) SDL commands with this msg_status")
      ->check([](const std::string& s) { return check_pair(s, false); });
  app.add_option("--log", log_directives, "Log directives, e.g. debug or halvex_sim=debug")
      ->capture_default_str();

  // The macro returns from main on a parse error or after --help, so everything below runs on
  // values that passed their checks.
  CLI11_PARSE(app, argc, argv);

  if (auto r = orvane::log::init_with_directives(log_directives); !r) {
    std::fprintf(stderr, "halvex-sim: %s\n", r.error().chain().c_str());
    return 2;
  }
  auto usage = [](const std::string& message) {
    std::fprintf(stderr, "halvex-sim: %s\n", message.c_str());
    return 2;
  };

  using orvane::protocol::SdlState;
  config.initial_state = state == "standby"      ? SdlState::Standby
                         : state == "warmup"     ? SdlState::WarmUp
                         : state == "pointcloud" ? SdlState::PointCloud
                         : state == "cooldown"   ? SdlState::CoolDown
                                                 : SdlState::Idle;
  // 0 in config.rate stands for max, so a typed 0 is refused rather than taken as full speed; 0.5
  // is accepted and runs at half real time.
  if (rate == "max") {
    config.rate = 0;
  } else if (auto v = number(rate); v && *v > 0) {
    config.rate = *v;
  } else {
    return usage("--rate must be a positive number or 'max', got '" + rate + "'");
  }
  // The scene comes first: the effects list and the ego motion below start from what the scene
  // already carries and change that.
  auto parsed_scene = orvane::sim::Scene::parse(scene);
  if (!parsed_scene) return usage(parsed_scene.error().chain());
  config.scene = *parsed_scene;
  if (!effects.empty()) {
    auto fx = orvane::sim::Effects::parse(effects, config.scene.effects());
    if (!fx) return usage("--effects: " + fx.error().chain());
    config.scene.set_effects(*fx);
  }
  {
    // Starts as a copy of the scene's motion, so giving only a yaw rate keeps the scene's
    // velocity, and the other way round. changed stays false when neither option is given, and the
    // scene's motion is then left alone.
    orvane::sim::EgoMotion ego = config.scene.ego();
    bool changed = false;
    if (!ego_velocity.empty()) {
      std::array<double, 3> v{};
      size_t pos = 0;
      bool ok = true;
      for (size_t i = 0; i < 3 && ok; ++i) {
        size_t end = ego_velocity.find(',', pos);
        // A comma must follow the first two parts and must not follow the third. 1,2 fails at i =
        // 1 because no comma is found, and 1,2,3,4 fails at i = 2 because one is.
        if ((i < 2) != (end != std::string::npos)) ok = false;
        if (end == std::string::npos) end = ego_velocity.size();
        // For 1,-2,0 the parts are cut from 0 to 1, 2 to 4 and 5 to 6; without another comma the
        // end of the text closes the part. An empty part, as in 1,,3, makes number fail.
        auto part = number(ego_velocity.substr(pos, end - pos));
        // from_chars also reads inf and nan, so a part has to be finite as well as within the
        // limit.
        ok = ok && part && std::isfinite(*part) && std::abs(*part) <= 100;
        if (ok) v[i] = *part;
        pos = end + 1;
      }
      if (!ok)
        return usage("--ego-velocity must be VX,VY,VZ (m/s, each within ±100), got '" +
                     ego_velocity + "'");
      ego.velocity = {v[0], v[1], v[2]};
      changed = true;
    }
    if (!std::isnan(ego_yaw_rate)) {
      if (!(std::abs(ego_yaw_rate) <= 10)) return usage("--ego-yaw-rate must lie within ±10 rad/s");
      ego.yaw_rate = ego_yaw_rate;
      changed = true;
    }
    if (changed) {
      config.scene.set_ego(ego);
      // An explicit motion applies even where the scene stands still or the list switched it off.
      auto fx = config.scene.effects();
      fx.ego = true;
      config.scene.set_effects(fx);
    }
  }
  if (!truth_path.empty()) config.write_truth = truth_path;
  config.truth_frame_limit = frame_limit;
  if (!stream_to.empty()) config.stream_to = stream_to;
  if (!capture_path.empty()) config.write_capture = capture_path;
  config.synth.mirror_doppler = !no_mirror;
  config.sdl_apply_delay = std::chrono::milliseconds(sdl_delay_ms);
  config.calibration.datum_delta_mm[0] = static_cast<int8_t>(datum_x);
  // Shared by the A:B options below. Each block with an optional B sets b to its default right
  // before the call, since b otherwise still holds the value of an earlier option.
  double a = 0, b = 0;
  if (!burst.empty() && pair_of(burst, a, b, true)) {
    faults.burst_probability = a;
    faults.burst_length = static_cast<uint32_t>(b);
  }
  // Each test names the other choice, so "both" passes the two of them; with "peaks" the first
  // copies and the second does not.
  if (fault_streams != "heartbeats") config.peak_faults = faults;
  if (fault_streams != "peaks") config.heartbeat_faults = faults;
  if (!backwards.empty()) {
    // For 30, a becomes 30 and b stays 5; for 30:8, b becomes 8. The result needs no test, because
    // the option's check has accepted the same text.
    b = 5;
    pair_of(backwards, a, b, false);
    config.events.heartbeat_backwards_at_s = a;
    config.events.heartbeat_backwards_by = static_cast<uint32_t>(b);
  }
  if (!stall.empty() && pair_of(stall, a, b, true)) {
    config.events.stall_at_s = a;
    config.events.stall_for_s = b;
  }
  if (restart_at >= 0) config.events.restart_at_s = restart_at;
  if (fault_period > 0) {
    // How many fault periods fit in one restart period. 60 over 20 gives 3 and passes; 50 over 20
    // gives 2.5, which is 0.5 from the nearest whole number, and is refused. The small tolerance
    // absorbs rounding in the division, and without a restart period the test is skipped.
    const double periods = restart_period / fault_period;
    if (restart_period > 0 && std::abs(periods - std::round(periods)) > 1e-9) {
      std::fprintf(stderr, "--restart-period must be a multiple of --fault-period\n");
      return 2;
    }
    config.schedule = orvane::sim::FaultSchedule::periodic(fault_period, restart_period);
  }
  if (!late.empty()) {
    // Milliseconds used when only a probability is given: 0.1 means 0.1 and 120, 0.1:50 means 0.1
    // and 50.
    b = 120;
    pair_of(late, a, b, false);
    config.control_faults.late_response = a;
    config.control_faults.late_by = std::chrono::milliseconds(static_cast<int64_t>(b));
  }
  if (!reject.empty()) {
    b = 1;
    pair_of(reject, a, b, false);
    config.control_faults.sdl_reject_status = static_cast<uint8_t>(a);
    config.control_faults.sdl_reject_count = static_cast<uint32_t>(b);
  }

  // Signals are taken synchronously by this thread; block them before any thread starts so
  // the emulator's threads never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // A thread inherits the signal mask of its creator, which is why the mask is set before this
  // call: with a signal left unblocked in some thread, its default action would end the process
  // before the report is written.
  auto sim = orvane::sim::HalvexSim::start(config);
  if (!sim) {
    std::fprintf(stderr, "%s\n", sim.error().chain().c_str());
    return 1;
  }
  // Taken after the start, so start-up time does not count against --duration. With duration 0 the
  // deadline is already past, and the loop leaves it unread.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(duration);
  // A frame is whole once the next one has started: its last ramp went out and its truth was
  // written.
  auto frames_done = [&] {
    // With --frames 10 this turns true when the count reaches 11. Without a limit it stays false,
    // so a signal or the deadline has to end the loop.
    return frame_limit > 0 && (*sim)->report().pointcloud_frames > frame_limit;
  };
  while (!frames_done()) {
    // sigtimedwait doubles as the sleep between checks: 5 ms with a frame limit, so that the stop
    // follows the last frame closely, otherwise 100 ms.
    timespec wait{0, frame_limit > 0 ? 5'000'000 : 100'000'000};
    if (duration > 0) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // The last wait is cut to the time left: with 30 ms to go it lasts 30 ms and not 100. left
      // is below one second here, so it fits in tv_nsec with zero seconds.
      if (left.count() < wait.tv_nsec) wait = {0, static_cast<long>(left.count())};
    }
    // Returns the signal number, or -1 on a timeout or an interruption. -1 matches neither signal,
    // so the loop goes round and tests its conditions again.
    int sig = sigtimedwait(&signals, nullptr, &wait);
    if (sig == SIGINT || sig == SIGTERM) {
      std::fprintf(stderr, "halvex-sim: %s, stopping\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
      break;
    }
  }
  (*sim)->stop();
  const auto report = (*sim)->report();
  if (!mask_dump_path.empty()) {
    const auto masks = (*sim)->masks();
    std::string bytes;
    // The channels are joined in order with no header or separator, so a reader finds a channel by
    // its offset. The string serves as a byte buffer and may hold zero bytes.
    for (const auto& channel : masks) bytes.append(channel.begin(), channel.end());
    if (auto r = orvane::sim::write_text_file(mask_dump_path, bytes); !r) {
      std::fprintf(stderr, "halvex-sim: %s\n", r.error().chain().c_str());
      return 1;
    }
  }
  if (!report_path.empty()) {
    if (auto r = orvane::sim::write_text_file(report_path, orvane::sim::report_json(report)); !r) {
      std::fprintf(stderr, "halvex-sim: %s\n", r.error().chain().c_str());
      return 1;
    }
  }
  return 0;
}

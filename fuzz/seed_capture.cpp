// Writes the seed inputs of the point-stream and SDL fuzz targets from emulator traffic:
//   point_stream/  consecutive PointGroup datagrams of the point-stream device emulator (with
//                  noise points, frame changes, a lost and a repeated group), in the target's
//                  length-prefixed form with frame takes between them;
//   sdl/           SDL commands the host sends, followed by the SDL readbacks of the heartbeats
//                  the sensor emulator streamed while it applied them.
//
//   build/fuzz_seed_capture fuzz/seeds
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frame/point_group.h"
#include "protocol/packet.h"
#include "sensor/sdl_manager.h"
#include "sim/halvex_sim_config.h"
#include "sim/pointstream_sim.h"
#include "sim/sensor_model.h"

namespace {

using namespace orvane;
using Bytes = std::vector<uint8_t>;

void write(const std::filesystem::path& path, const Bytes& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  std::printf("%s: %zu bytes\n", path.c_str(), bytes.size());
}

// `groups` datagrams of a device with `groups_per_frame`; `skip` and `repeat` name a group
// (by index) that is lost or sent twice; a frame take follows every `take_every` datagrams.
Bytes point_stream(uint32_t groups_per_frame, int groups, int skip, int repeat, int take_every) {
  sim::PointStreamSimConfig config;
  config.groups_per_frame = groups_per_frame;
  config.noise_fraction = 0.1;
  sim::PointGroupSource source(config);
  sim::PointStreamReport report;
  auto time = std::chrono::system_clock::time_point{} + std::chrono::seconds(1'700'000'000);
  Bytes out;
  frame::PointGroupWrapper group;
  for (int i = 0; i < groups; ++i) {
    source.next(time, group, report);
    time += std::chrono::microseconds(1560);
    if (i == skip) continue;
    Bytes d(8192);
    auto n = group.serialize_to_buffer(d);
    if (!n) std::abort();
    d.resize(*n);
    for (int copies = (i == repeat ? 2 : 1); copies > 0; --copies) {
      out.push_back(static_cast<uint8_t>(d.size()));
      out.push_back(static_cast<uint8_t>(d.size() >> 8));
      out.insert(out.end(), d.begin(), d.end());
      if ((i + 1) % take_every == 0) out.push_back(0);
    }
  }
  return out;
}

// The SDL manager sends `command` to the emulator's firmware model; every heartbeat the model
// streams afterwards becomes one record (step "next heartbeat", then its readback) until the
// manager reports a final status or `max_heartbeats` have passed.
Bytes sdl_session(const protocol::SdlCommand& command, sim::HalvexSimConfig config,
                  int max_heartbeats) {
  config.control_addr = "127.0.0.1:0";
  sim::SensorModel model(config, 1'700'000'000'000'000'000);
  int64_t now = 0;
  sensor::SdlManager manager(
      [&](std::vector<uint8_t> d) -> Result<void> {
        model.handle_control(d, 0x7f000001, now);
        return {};
      },
      std::chrono::seconds(5), 5);
  Bytes out;
  out.reserve(1 + command.bytes.size());
  out.push_back(5);  // max_retries 5, reliable sends
  out.insert(out.end(), command.bytes.begin(), command.bytes.end());
  if (manager.send_orchestrated(command, 0) != sensor::SdlStatus::Pending) return out;
  std::vector<sim::OutDatagram> datagrams;
  uint64_t counter = 0;
  for (int hb = 0; hb < max_heartbeats && now < 10'000'000'000;) {
    now += 1'000'000;
    datagrams.clear();
    model.generate(now, 1 << 20, datagrams);
    for (const auto& d : datagrams) {
      auto p = protocol::HalvexUdpPacket::parse(d.data());
      if (!p) continue;
      const auto* heartbeat = std::get_if<protocol::HeartbeatMessage>(&p->payload);
      if (!heartbeat) continue;
      ++hb;
      sensor::SensorStateRawV1 raw =
          sensor::SensorStateRawV1::from_heartbeat(*heartbeat, ++counter);
      out.push_back(1);
      auto readback = heartbeat->sdl_readback();
      out.insert(out.end(), readback.bytes.begin(), readback.bytes.end());
      auto status = manager.poll(raw);
      if (status != sensor::SdlStatus::Pending) return out;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seed_capture <seeds directory>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  write(dir / "point_stream" / "three_frames", point_stream(2, 7, -1, -1, 2));
  write(dir / "point_stream" / "lost_and_repeated_group", point_stream(2, 7, 2, 4, 3));

  sim::HalvexSimConfig idle;
  idle.fps = 10;
  protocol::SdlCommand point_cloud;
  (void)point_cloud.configure(protocol::SdlState::PointCloud, protocol::SdlRampLength::V16_384us,
                              20, 100, 0, 6);
  write(dir / "sdl" / "point_cloud_20fps_applied", sdl_session(point_cloud, idle, 12));

  protocol::SdlCommand standby;
  (void)standby.configure(protocol::SdlState::Standby, protocol::SdlRampLength::V16_384us, 10, 45,
                          0, 6);
  write(dir / "sdl" / "standby_applied", sdl_session(standby, idle, 6));

  auto linescan = protocol::SdlCommand::linescan(protocol::SdlState::PointCloud,
                                                 protocol::SdlRampLength::V16_384us, 0, 6);
  if (linescan) write(dir / "sdl" / "linescan_applied", sdl_session(*linescan, idle, 12));

  protocol::SdlCommand over_cap = point_cloud;
  over_cap.set_req_hfov(1001);  // 100.1° at 20 fps: above the cap, refused before sending
  write(dir / "sdl" / "hfov_over_cap_at_20fps", sdl_session(over_cap, idle, 1));
  return 0;
}

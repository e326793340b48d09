// Test helper: a DDS subscriber in a process of its own that decodes each PointCloud2 it
// receives field by field, by the names, offsets and datatypes its field list declares (as a
// ROS consumer would), and writes it as text.
//
//   dds_cloud_dump NAMESPACE DOMAIN COUNT OUT_DIR
//
// Subscribes reliably to NAMESPACE/points, takes COUNT clouds (failing after 30 s without one)
// and writes OUT_DIR/cloud_NNNNNN.csv for each: a first line
//   # stamp SEC.NANOSEC frame_id ID height H width W is_dense D point_step P
// then a header line with the field names in declared order, then one line per point in data
// order, every value printed exactly (shortest round trip), NaN as "nan". Loopback only: the
// test sets CYCLONEDDS_URI to the loopback configuration.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "dds/subscriber.h"

int main(int argc, char** argv) {
  using namespace orvane;
  if (argc != 5) {
    std::fprintf(stderr, "usage: dds_cloud_dump NAMESPACE DOMAIN COUNT OUT_DIR\n");
    return 2;
  }
  const auto domain = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const auto count = std::strtoull(argv[3], nullptr, 10);
  const std::filesystem::path out_dir = argv[4];
  auto sub = dds::CloudSubscriber::create({domain, argv[1], true});
  if (!sub) {
    std::fprintf(stderr, "%s\n", sub.error().chain().c_str());
    return 1;
  }
  std::printf("subscribed\n");
  std::fflush(stdout);

  uint64_t written = 0;
  int idle_polls = 0;
  std::string failure;
  while (written < count && failure.empty()) {
    auto taken = (*sub)->take(std::chrono::milliseconds(100), [&](const dds::ReceivedCloud& c) {
      const auto& m = *c.message;
      auto view = dds::CloudView::of(m);
      if (!view) {
        failure = view.error().chain();
        return;
      }
      std::string text =
          fmt::format("# stamp {}.{:09} frame_id {} height {} width {} is_dense {} point_step {}\n",
                      m.header.stamp.sec, m.header.stamp.nanosec, m.header.frame_id, m.height,
                      m.width, m.is_dense ? 1 : 0, m.point_step);
      for (uint32_t f = 0; f < m.fields._length; ++f) {
        text += fmt::format("{}{}", f == 0 ? "" : ",", m.fields._buffer[f].name);
      }
      text += "\n";
      for (uint64_t i = 0; i < view->points(); ++i) {
        for (uint32_t f = 0; f < m.fields._length; ++f) {
          const auto& pf = m.fields._buffer[f];
          const double v = view->value({pf.offset, pf.datatype}, i);
          // Floats print as floats, so the text is the shortest exact form of the value sent.
          if (pf.datatype == 7) {
            text += fmt::format("{}{}", f == 0 ? "" : ",", static_cast<float>(v));
          } else {
            text += fmt::format("{}{}", f == 0 ? "" : ",", v);
          }
        }
        text += "\n";
      }
      std::ofstream(out_dir / fmt::format("cloud_{:06}.csv", written)) << text;
      ++written;
    });
    if (!taken) {
      failure = taken.error().chain();
    } else if (*taken == 0 && ++idle_polls > 300) {
      failure = fmt::format("no cloud for 30 s after {} of {}", written, count);
    } else if (*taken > 0) {
      idle_polls = 0;
    }
  }
  if (!failure.empty()) {
    std::fprintf(stderr, "dds_cloud_dump: %s\n", failure.c_str());
    return 1;
  }
  std::printf("wrote %llu clouds\n", static_cast<unsigned long long>(written));
  return 0;
}

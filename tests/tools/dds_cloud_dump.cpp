// Test helper: a DDS subscriber in a process of its own that decodes each PointCloud2 it
// receives field by field, by the names, offsets and datatypes its field list declares (as a
// ROS consumer would), and writes it as text.
//
//   dds_cloud_dump NAMESPACE DOMAIN COUNT OUT_DIR [--tf-static]
//
// Subscribes reliably to NAMESPACE/points, takes COUNT clouds (failing after 30 s without one)
// and writes OUT_DIR/cloud_NNNNNN.csv for each: a first line
//   # stamp SEC.NANOSEC frame_id ID height H width W is_dense D point_step P
// then a header line with the field names in declared order, then one line per point in data
// order, every value printed exactly (shortest round trip), NaN as "nan". Loopback only: the
// test sets CYCLONEDDS_URI to the loopback configuration.
//
// With --tf-static it first reads /tf_static as tf2's listeners do (reliable, transient local,
// keep last 1: a subscriber joining after the publisher still gets the message), decoded by
// Cyclone from the type's generated descriptor, and writes OUT_DIR/tf_static.csv: a header line,
// then one line per transform: parent,child,x,y,z,qx,qy,qz,qw.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "dds/domain.h"
#include "dds/ros_types.h"
#include "dds/subscriber.h"

namespace {

// Waits up to 30 s for one TFMessage on /tf_static and writes its transforms; "" or the reason
// it failed.
std::string dump_tf_static(uint32_t domain, const std::filesystem::path& out_dir) {
  using namespace orvane;
  auto participant = dds::create_participant(domain, false);
  if (!participant) return participant.error().chain();
  dds_entity_t topic = dds_create_topic(participant->get(), &tf2_msgs_msg_dds__TFMessage__desc,
                                        "rt/tf_static", nullptr, nullptr);
  if (topic < 0) return dds::retcode_text(topic);
  dds::Qos qos = dds::static_qos();
  dds_entity_t reader = dds_create_reader(participant->get(), topic, qos.get(), nullptr);
  if (reader < 0) return dds::retcode_text(reader);
  for (int polls = 0; polls < 300; ++polls) {
    void* samples[1] = {nullptr};
    dds_sample_info_t info[1];
    const dds_return_t n = dds_take(reader, samples, info, 1, 1);
    if (n < 0) return dds::retcode_text(n);
    if (n == 1 && info[0].valid_data) {
      const auto& m = *static_cast<const tf2_msgs_msg_dds__TFMessage_*>(samples[0]);
      std::string text = "parent,child,x,y,z,qx,qy,qz,qw\n";
      for (uint32_t i = 0; i < m.transforms._length; ++i) {
        const auto& t = m.transforms._buffer[i];
        const auto& v = t.transform.translation;
        const auto& q = t.transform.rotation;
        text += fmt::format("{},{},{},{},{},{},{},{},{}\n", t.header.frame_id, t.child_frame_id,
                            v.x, v.y, v.z, q.x, q.y, q.z, q.w);
      }
      dds_return_loan(reader, samples, n);
      std::ofstream(out_dir / "tf_static.csv") << text;
      return "";
    }
    if (n > 0) dds_return_loan(reader, samples, n);
    dds_sleepfor(DDS_MSECS(100));
  }
  return "no message on /tf_static for 30 s";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvane;
  const bool tf_static = argc == 6 && std::string(argv[5]) == "--tf-static";
  if (argc != 5 && !tf_static) {
    std::fprintf(stderr, "usage: dds_cloud_dump NAMESPACE DOMAIN COUNT OUT_DIR [--tf-static]\n");
    return 2;
  }
  const auto domain = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const auto count = std::strtoull(argv[3], nullptr, 10);
  const std::filesystem::path out_dir = argv[4];
  if (tf_static) {
    if (auto failure = dump_tf_static(domain, out_dir); !failure.empty()) {
      std::fprintf(stderr, "dds_cloud_dump: /tf_static: %s\n", failure.c_str());
      return 1;
    }
    std::printf("tf_static\n");
    std::fflush(stdout);
  }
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

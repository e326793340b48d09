// Helpers shared by the recording tests: temporary directories, files and sample frames.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/frame.h"

namespace orvane::recording::test_util {

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the XXXXXX suffix in place, so the template has to be a writable string and
    // path_ is taken from it only afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane_rec_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal through ec instead of throwing, which would
    // end the process from inside a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Two copies would both remove the same directory, the first of them while the other is still in
  // use.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened gives an empty vector, the same result as an empty file.
inline std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces any old content; the stream closes on return, so the file can be read back straight
// away.
inline void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A frame with distinct header fields and `n_points` points; every third point is invalid.
inline frame::OrvaneFrameWrapper sample_frame(uint32_t index, size_t n_points) {
  frame::OrvaneFrameWrapper f;
  f.header.message_type = frame::MessageType::ORVANE_FRAME;
  f.header.frame_index = index;
  f.header.timestamp_seconds = 1'700'000'000 + index;
  // Stays below one second for every index: 13 gives 300'000'007, and the largest value is
  // 900'000'007.
  f.header.timestamp_nanoseconds = static_cast<int32_t>(100'000'000u * (index % 10) + 7);
  f.header.device_type = frame::kDeviceTypeHvx;
  f.header.device_number = 42;
  f.header.proto_version = frame::kProtoVersion;
  f.header.api_version = frame::kApiVersion;
  f.header.firmware_version = {frame::kVersionKindFirmware, frame::kReleaseTagRc, 1, 4, 2};
  f.header.hdl_version = {frame::kVersionKindHdl, frame::kReleaseTagAlpha, 3, 0, 9};
  EXPECT_TRUE(f.config.set_full_config("fps=10;fov=90x45"));
  f.points.resize(n_points);
  for (size_t i = 0; i < n_points; ++i) {
    auto& p = f.points[i];
    p.nanosecs_since_frame = static_cast<uint32_t>(i * 37);
    // Packs i / 32 from bit 12 up and i % 32 below it: point 70 becomes (2 << 12) | 6 = 8198.
    p.point_index = static_cast<uint32_t>(((i / 32) << 12) | (i % 32));
    p.x = static_cast<float>(i) * 0.25f;
    p.y = -static_cast<float>(index);
    p.z = 1.5f;
    p.radial_vel = 0.125f * static_cast<float>(i % 8);
    p.snr_linear = 10.0f + static_cast<float>(i % 5);
    p.calibrated_reflectance = 0.5f;
    p.noise_mean_estimate = 2.0f;
    p.min_ramp_snr = 9.0f;
    p.drop_reason = i % 3 == 2 ? frame::DropReason::REJECTED : frame::DropReason::SUCCESS;
  }
  return f;
}

// Sizes the buffer from serialized_size() first; a failed write is recorded as a test failure, but
// the bytes are still returned.
inline std::vector<uint8_t> serialize(const frame::OrvaneFrameWrapper& f) {
  std::vector<uint8_t> bytes(f.serialized_size());
  auto n = f.serialize_to_buffer(bytes);
  EXPECT_TRUE(n.has_value());
  return bytes;
}

}  // namespace orvane::recording::test_util

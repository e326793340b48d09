// The recorder and playback C interface, called through liborvane.so.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane/orvane.h"
#include "recording_test_util.h"

// The function is compiled as C, so its symbol carries no C++ name mangling, and extern "C" makes
// this declaration refer to that symbol. C linkage does not encode parameter types, so a signature
// that differs from the C definition would still link; the two must be changed together.
extern "C" int recording_c_round_trip(const char* dir, const uint8_t* message, size_t length);

namespace {

using orvane::recording::test_util::read_file;
using orvane::recording::test_util::sample_frame;
using orvane::recording::test_util::serialize;
using orvane::recording::test_util::TempDir;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so dir_ is a separate directory per test
// and file names such as run.bin can be reused. SetUpTestSuite runs once, before the first of
// them.
class RecordingCapi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { orvane_log_init_c(); }  // the library's own logger
  TempDir dir_;
};

OrvaneRecorder* create(const std::string& path, uint32_t frames_per_file = 0,
                       uint32_t max_total_frames = 0, uint64_t buffer_mb = 4) {
  // A 0 in a limit's place means no limit. The third argument is the per-file frame count and the
  // sixth the total, so swapping positions would compile and silently set another limit.
  return orvane_recorder_create(path.c_str(), false, frames_per_file, 0, 0, max_total_frames, 0, 0,
                                buffer_mb);
}

TEST_F(RecordingCapi, CreateRefusesBadArguments) {
  const std::string p = (dir_ / "run.bin").string();
  EXPECT_EQ(orvane_recorder_create(nullptr, false, 0, 0, 0, 0, 0, 0, 4), nullptr);
  // The byte 0xFF cannot occur in valid UTF-8, so this path is refused although the name is not
  // empty and its extension is accepted.
  EXPECT_EQ(orvane_recorder_create((dir_.path().string() + "/r\xff.bin").c_str(), false, 0, 0, 0, 0,
                                   0, 0, 4),
            nullptr);
  EXPECT_EQ(create(p, 0, 0, 0), nullptr);   // buffer_size_mb has no default
  EXPECT_EQ(create(p, 0, 0, 65), nullptr);  // above 64 MB
  EXPECT_EQ(create(p, 10, 5), nullptr);     // total below per-file
  // 2^44 MB is 2^44 * 2^20 = 2^64 bytes, one more than uint64_t can hold. The conversion to bytes
  // must still end in a refusal.
  EXPECT_EQ(orvane_recorder_create(p.c_str(), false, 0, 0, 0, 0, 0, 0, uint64_t{1} << 44), nullptr);
  // The extension is missing; only .bin and .orvn are accepted.
  EXPECT_EQ(create((dir_ / "out").string()), nullptr);
  // Checked before the first successful create, since that call puts a file in the directory. Up
  // to here the refusals must have left nothing behind.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
  OrvaneRecorder* ok = create(p, 0, 0, 64);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(create(p), nullptr);  // the file exists now
  EXPECT_EQ(orvane_recorder_finalize(ok), 1);
  EXPECT_EQ(fs::file_size(p), 36u);
}

TEST_F(RecordingCapi, RecordStatusesAndNullHandles) {
  OrvaneRecorder* r = create((dir_ / "run.bin").string(), 2, 4);
  ASSERT_NE(r, nullptr);
  std::vector<int32_t> statuses;
  for (uint32_t i = 0; i < 5; ++i) {
    const auto bytes = serialize(sample_frame(i, 100));
    statuses.push_back(orvane_recorder_record_frame(&r, bytes.data(), bytes.size()));
  }
  // Frames 0 and 1 fill the first file, and frame 2 opens the second, giving 1. Frame 3 is written
  // but reaches the total of 4, so it already returns 2; frame 4 returns 2 without being written,
  // which is why the count below is 4 and not 5.
  EXPECT_EQ(statuses, (std::vector<int32_t>{0, 0, 1, 2, 2}));
  EXPECT_EQ(orvane_recorder_frames_recorded(&r), 4);
  // The count is of files, not of changes between them: four frames at two per file give 2.
  EXPECT_EQ(orvane_recorder_split_count(&r), 2);

  const uint8_t garbage[16] = {0xFF, 0xFF, 0xFF, 0xFF};
  OrvaneRecorder* fresh = create((dir_ / "other.bin").string());
  ASSERT_NE(fresh, nullptr);
  // Bytes that do not parse as a message give -1, while a null argument gives -2. Neither call
  // adds to the frame count.
  EXPECT_EQ(orvane_recorder_record_frame(&fresh, garbage, sizeof garbage), -1);
  EXPECT_EQ(orvane_recorder_record_frame(&fresh, nullptr, 10), -2);
  EXPECT_EQ(orvane_recorder_frames_recorded(&fresh), 0);
  EXPECT_EQ(orvane_recorder_finalize(fresh), 1);

  // Recording and the getters take the address of the handle, so there are two null cases: no
  // address, and an address holding a null handle. Both give -2 from recording and -1 from the
  // getters.
  OrvaneRecorder* null_handle = nullptr;
  EXPECT_EQ(orvane_recorder_record_frame(nullptr, garbage, sizeof garbage), -2);
  EXPECT_EQ(orvane_recorder_record_frame(&null_handle, garbage, sizeof garbage), -2);
  EXPECT_EQ(orvane_recorder_frames_recorded(nullptr), -1);
  EXPECT_EQ(orvane_recorder_frames_recorded(&null_handle), -1);
  EXPECT_EQ(orvane_recorder_split_count(&null_handle), -1);
  EXPECT_EQ(orvane_recorder_finalize(nullptr), -1);
  EXPECT_EQ(orvane_recorder_finalize(r), 1);
}

TEST_F(RecordingCapi, PlaybackRoundTrip) {
  const std::string path = (dir_ / "run.orvn").string();
  std::vector<orvane::frame::OrvaneFrameWrapper> frames;
  OrvaneRecorder* r = create(path);
  ASSERT_NE(r, nullptr);
  for (uint32_t i = 0; i < 3; ++i) {
    // The frames have 30, 31 and 32 points, so a frame returned out of turn cannot compare equal
    // to the expected one.
    frames.push_back(sample_frame(i, 30 + i));
    const auto bytes = serialize(frames.back());
    ASSERT_EQ(orvane_recorder_record_frame(&r, bytes.data(), bytes.size()), 0);
  }
  ASSERT_EQ(orvane_recorder_finalize(r), 1);

  OrvanePlayback* pb = orvane_playback_create(false);
  ASSERT_NE(pb, nullptr);
  EXPECT_FALSE(orvane_playback_is_file_open(&pb));
  // The result is 1 for a frame, 0 at the end of the file and a negative value for an error, so a
  // loop on == 1 has to look at the last result to tell the end from a failure.
  EXPECT_EQ(orvane_playback_next_frame(&pb), -1);  // no file open
  EXPECT_FALSE(orvane_playback_reset(&pb));
  EXPECT_FALSE(orvane_playback_open_file(&pb, nullptr));
  EXPECT_FALSE(orvane_playback_open_file(&pb, (dir_.path().string() + "/missing.bin").c_str()));
  ASSERT_TRUE(orvane_playback_open_file(&pb, path.c_str()));
  EXPECT_TRUE(orvane_playback_is_file_open(&pb));

  std::vector<uint8_t> buffer(64 * 1024);
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < frames.size(); ++i) {
      ASSERT_EQ(orvane_playback_next_frame(&pb), 1);
      // 99 is not an index in this file, so a call that reports success without writing the output
      // is caught.
      uint64_t index = 99;
      uint64_t ts = 0;
      ASSERT_TRUE(orvane_playback_current_frame_index(&pb, &index));
      ASSERT_TRUE(orvane_playback_current_frame_timestamp(&pb, &ts));
      EXPECT_EQ(index, i);
      EXPECT_EQ(ts, static_cast<uint64_t>(frames[i].header.timestamp_seconds) * 1'000'000'000u +
                        static_cast<uint64_t>(frames[i].header.timestamp_nanoseconds));

      const auto expected = serialize(frames[i]);
      // A buffer one byte too short gives 0 and does not use up the frame: the next call, with
      // enough room, still returns it whole.
      EXPECT_EQ(orvane_playback_current_frame(&pb, buffer.data(), expected.size() - 1), 0);
      const int64_t n = orvane_playback_current_frame(&pb, buffer.data(), buffer.size());
      ASSERT_EQ(n, static_cast<int64_t>(expected.size()));
      orvane::frame::OrvaneFrameWrapper back;
      ASSERT_TRUE(back.update_from_buffer({buffer.data(), static_cast<size_t>(n)}));
      EXPECT_EQ(back, frames[i]);
    }
    EXPECT_EQ(orvane_playback_next_frame(&pb), 0);
    // This runs after the second pass as well, so pb still has its file open for the null-argument
    // checks below.
    ASSERT_TRUE(orvane_playback_reset(&pb));
  }

  OrvanePlayback* null_handle = nullptr;
  uint64_t out = 0;
  EXPECT_EQ(orvane_playback_next_frame(nullptr), -2);
  EXPECT_EQ(orvane_playback_next_frame(&null_handle), -2);
  EXPECT_EQ(orvane_playback_current_frame(&null_handle, buffer.data(), buffer.size()), -1);
  EXPECT_EQ(orvane_playback_current_frame(&pb, nullptr, 100), -1);
  EXPECT_FALSE(orvane_playback_current_frame_index(&null_handle, &out));
  EXPECT_FALSE(orvane_playback_current_frame_index(&pb, nullptr));
  EXPECT_FALSE(orvane_playback_current_frame_timestamp(nullptr, &out));
  EXPECT_FALSE(orvane_playback_current_frame_timestamp(&pb, nullptr));
  EXPECT_FALSE(orvane_playback_is_file_open(&null_handle));
  EXPECT_FALSE(orvane_playback_open_file(&null_handle, path.c_str()));
  EXPECT_FALSE(orvane_playback_reset(nullptr));
  orvane_playback_free(nullptr);
  orvane_playback_free(pb);

  // Filtering drops the invalid points (every third one in the sample frames).
  OrvanePlayback* filtered = orvane_playback_create(true);
  ASSERT_TRUE(orvane_playback_open_file(&filtered, path.c_str()));
  ASSERT_EQ(orvane_playback_next_frame(&filtered), 1);
  const int64_t n = orvane_playback_current_frame(&filtered, buffer.data(), buffer.size());
  ASSERT_GT(n, 0);
  orvane::frame::OrvaneFrameWrapper back;
  ASSERT_TRUE(back.update_from_buffer({buffer.data(), static_cast<size_t>(n)}));
  // The first recorded frame has 30 points, of which 10 are invalid, leaving 20. The equal valid
  // count shows that the right ones were dropped.
  EXPECT_EQ(back.n_points(), 20u);
  EXPECT_EQ(back.n_valid_points(), 20u);
  orvane_playback_free(filtered);
}

TEST_F(RecordingCapi, UsableFromC11) {
  // The message's bytes come back unchanged: it is already in the form the library writes.
  const auto message = serialize(sample_frame(5, 40));
  // A nonzero result is the number of the step that failed in the C function; 4, for example,
  // means that the split count was wrong.
  EXPECT_EQ(recording_c_round_trip(dir_.path().c_str(), message.data(), message.size()), 0);
}

}  // namespace

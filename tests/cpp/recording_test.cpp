/*
 * Tests the recording path in both directions: recorder settings and file names, the bytes a
 * recorder leaves on disk, and what playback makes of intact and damaged files. Most tests work in
 * a temporary directory, write through OrvaneRecorder and then read the file back raw or through
 * OrvanePlaybackBase. A log is a 36-byte file header followed by records of a 26-byte frame header
 * and a serialised message, and many expected sizes and patch offsets below are sums of these
 * numbers. Time limits are driven by an injected clock, so no test has to wait.
 */
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/test_frame.h"
#include "recording/data_log.h"
#include "recording/file_io.h"
#include "recording/output_path.h"
#include "recording/playback.h"
#include "recording/recorder.h"
#include "recording/text.h"
#include "recording_test_util.h"
#include "support/log_capture.h"

namespace orvane::recording {
namespace {

using test_util::read_file;
using test_util::sample_frame;
using test_util::serialize;
using test_util::TempDir;
using test_util::write_file;
namespace fs = std::filesystem;

// Decodes the 26 bytes at the given offset. The size check is an EXPECT because a function that
// returns a value cannot use ASSERT, so callers pass offsets inside the file.
FrameLogHeader frame_header_at(const std::vector<uint8_t>& file, size_t offset) {
  EXPECT_GE(file.size(), offset + kFrameLogHeaderSize);
  return FrameLogHeader::decode(
      std::span<const uint8_t, kFrameLogHeaderSize>(file.data() + offset, kFrameLogHeaderSize));
}

// Every FrameLogHeader of a data log, walking the records from byte 36.
std::vector<FrameLogHeader> frame_headers(const fs::path& p) {
  const auto bytes = read_file(p);
  std::vector<FrameLogHeader> out;
  size_t at = kDataStart;
  while (at + kFrameLogHeaderSize <= bytes.size()) {
    out.push_back(frame_header_at(bytes, at));
    // The next header starts right after this record's message, so the walk relies on each
    // data_size being correct.
    at += kFrameLogHeaderSize + out.back().data_size;
  }
  // Landing exactly on the end shows that the last record is complete and nothing trails it; a
  // wrong data_size or a partial header would leave the two numbers apart.
  EXPECT_EQ(at, bytes.size()) << p;
  return out;
}

// The optional limits stay unset, which means one unlimited file. Tests then switch on just the
// limit they are about.
RecorderConfig config_for(const fs::path& p) {
  RecorderConfig c;
  c.output_path = p;
  c.buffer_size = 4 * kMegabyte;
  return c;
}

// ---- File format -------------------------------------------------------------------------------

TEST(DataLog, HeadersEncodeLittleEndianWithoutPadding) {
  // The four signature letters are followed by the size of the header that comes next, 28, as a
  // 32-bit number. 8 + 28 gives the 36 bytes at which records begin.
  EXPECT_EQ(DataLogPrefix{}.encode(), (std::array<uint8_t, 8>{'O', 'R', 'V', 'N', 28, 0, 0, 0}));

  DataLogHeader h;
  h.created_seconds = 0x0102030405060708;
  h.created_nanoseconds = 999'999'999;  // 0x3B9AC9FF
  const auto hb = h.encode();
  // In order: seconds, nanoseconds, the packed version 0x000F0052 as 52 00 0F 00, the frame header
  // size 26, and eight bytes that are zero in a new log.
  const std::array<uint8_t, 28> expected_h = {8,    7,    6,    5, 4,    3, 2,  1, 0xFF, 0xC9,
                                              0x9A, 0x3B, 0x52, 0, 0x0F, 0, 26, 0, 0,    0,
                                              0,    0,    0,    0, 0,    0, 0,  0};
  EXPECT_EQ(hb, expected_h);
  EXPECT_EQ(DataLogHeader::decode(hb), h);

  FrameLogHeader f;
  f.timestamp_seconds = -2;
  f.timestamp_nanoseconds = 0x11223344;
  f.message_version = 0xA1B2C3D4;
  f.frame_index_log = 100;
  f.data_size = 0x00012345;
  f.message_type = 2;
  const auto fb = f.encode();
  // The fields take 8 + 4 + 4 + 4 + 4 + 2 = 26 bytes. Writing them one by one matters, since a
  // plain struct with these members would normally be padded to 32. The size therefore sits at
  // offset 20 and the type at 24, which the damage tests below use for patching.
  const std::array<uint8_t, 26> expected_f = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x44,
                                              0x33, 0x22, 0x11, 0xD4, 0xC3, 0xB2, 0xA1, 100,  0,
                                              0,    0,    0x45, 0x23, 0x01, 0,    2,    0};
  EXPECT_EQ(fb, expected_f);
  EXPECT_EQ(FrameLogHeader::decode(fb), f);
}

TEST(DataLog, PackedVersionForm) {
  struct Case {
    uint32_t packed;
    const char* text;
    uint8_t kind;
    uint8_t tag;
  };
  // The upper three bytes are major, minor and patch. In the last byte the low digit gives the
  // kind and the high digit the release tag: 0x13 is kind 3, firmware, with tag 1, dev. Values
  // outside the known ones read as 0 and leave the version numbers intact.
  const Case cases[] = {
      {kApiVersionPacked, "0.15.0", frame::kVersionKindApi, frame::kReleaseTagRelease},
      {0x01020394, "1.2.3", frame::kVersionKindHdl, 0},   // bit 7 set: tag reads as 0
      {0x07080947, "7.8.9-rc", 0, frame::kReleaseTagRc},  // kind 7 is no kind: reads as 0
      {0x00000013, "0.0.0-dev", frame::kVersionKindFirmware, frame::kReleaseTagDev},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packed);
    const auto v = unpack_version(c.packed);
    EXPECT_EQ(v.to_string(), c.text);
    EXPECT_EQ(v.version_kind, c.kind);
    EXPECT_EQ(v.release_tag, c.tag);
  }
  EXPECT_EQ(unpack_version(kApiVersionPacked).to_verbose_string(), "0.15.0 (API)");
  EXPECT_EQ(unpack_version(pack_version(frame::kProtoVersion)), frame::kProtoVersion);
}

// ---- Output naming -----------------------------------------------------------------------------

TEST(OutputPath, NamesFromStampAndIndex) {
  TempDir dir;
  // A fixed calendar time is passed in, so the stamped names can be compared literally. std::tm
  // counts years from 1900 and months from zero, which makes month 0 January.
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 5;
  tm.tm_hour = 14;
  tm.tm_min = 23;
  tm.tm_sec = 0;
  struct Case {
    const char* base;
    bool stamp;
    std::optional<uint32_t> index;
    const char* expected;
  };
  // The index goes between the stem and the extension with at least three digits, so 1 becomes 001
  // while 1234 keeps its four. A missing index adds nothing, whereas index 0 still adds .000. A
  // base without an extension is accepted here, although the recorder configuration refuses one.
  const Case cases[] = {
      {"run.bin", false, std::nullopt, "run.bin"},
      {"run.bin", true, 0, "run_20240105_142300.000.bin"},
      {"run.bin", true, 1, "run_20240105_142300.001.bin"},
      {"run.orvn", false, 1234, "run.1234.orvn"},
      {"run", true, std::nullopt, "run_20240105_142300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto p = generate_output_path(dir / c.base, c.stamp, tm, c.index);
    ASSERT_TRUE(p) << p.error().chain();
    EXPECT_EQ(*p, dir / c.expected);
  }
  // A base path without directory stays relative, exactly as given.
  auto rel = generate_output_path("no_such_run_name.bin", false);
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, fs::path("no_such_run_name.bin"));
}

TEST(OutputPath, CreatesMissingDirectoriesAndRefusesExistingFiles) {
  TempDir dir;
  // The capture has to exist before the call, because the message about the missing directory is
  // logged while the path is being generated.
  orvane::testing::LogCapture log;
  const fs::path nested = dir / "a/b/c";
  auto p = generate_output_path(nested / "run.bin", false);
  ASSERT_TRUE(p) << p.error().chain();
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(
      log.contains("Output directory does not exist. Creating: \"" + nested.string() + "\""));

  // Generating a path creates the directories but not the file, so the test writes it to make the
  // name taken.
  write_file(*p, {1, 2, 3});
  auto again = generate_output_path(nested / "run.bin", false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Output file \"" + p->string() + "\" already exists");
  // A dangling symbolic link counts as existing as well.
  fs::create_symlink(dir / "nowhere", dir / "link.bin");
  // A plain existence check follows the link and would report the missing target as free, so the
  // link itself has to be looked at.
  EXPECT_FALSE(generate_output_path(dir / "link.bin", false));

  // A regular file stands where a directory is needed, which makes creating the parents fail
  // whatever the user's permissions are.
  write_file(dir / "plain", {});
  auto under_file = generate_output_path(dir / "plain/x/run.bin", false);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message(),
            "Failed to create output directory: \"" + (dir / "plain/x").string() + "\"");
}

// A link planted at the name after the name was checked (the race generate_output_path cannot
// close) is not written through: creating the file refuses it, and what it points to is kept.
TEST(OutputPath, FileWriterNeverOpensThroughALink) {
  TempDir dir;
  write_file(dir / "victim", {7, 7});
  // Both kinds of link matter: through the first an existing file could be overwritten, through
  // the second a new file could appear at the target.
  for (const char* points_to : {"victim", "nowhere"}) {
    SCOPED_TRACE(points_to);
    // Removes the link from the previous round and not its target; in the first round there is
    // nothing to remove, which is no error.
    fs::remove(dir / "run.orvn");
    fs::create_symlink(dir / points_to, dir / "run.orvn");
    auto w = FileWriter::create_new(dir / "run.orvn");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(),
              "Output file \"" + (dir / "run.orvn").string() + "\" already exists");
    EXPECT_TRUE(fs::is_symlink(dir / "run.orvn"));
  }
  EXPECT_EQ(read_file(dir / "victim"), (std::vector<uint8_t>{7, 7}));
  // Opening a dangling link with ordinary create flags would have made this file.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

// ---- Recorder configuration --------------------------------------------------------------------

TEST(RecorderConfig, ValidationCollectsEveryMessage) {
  struct Case {
    const char* name;
    RecorderConfig config;
    std::vector<std::string> messages;
  };
  // Each row starts from a fresh valid configuration and changes just what it names, so the
  // expected messages belong to that change alone.
  auto base = [] { return config_for("out/run.bin"); };
  auto with = [&](auto change) {
    RecorderConfig c = base();
    change(c);
    return c;
  };
  // Validation goes on after a failure, so an empty path yields two messages, in a fixed order.
  // Extensions are compared with case, hence the refusal of .BIN. 2^44 megabytes would be 2^64
  // bytes and wrap to 0; the expected message is the one for too large a buffer, so the conversion
  // must saturate.
  const std::vector<Case> cases = {
      {"valid", base(), {}},
      {"orvn", with([](auto& c) { c.output_path = "x.orvn"; }), {}},
      {"empty path",
       with([](auto& c) { c.output_path = ""; }),
       {"Output path cannot be empty", "Output path must have a file extension (.bin or .orvn)"}},
      {"no extension",
       with([](auto& c) { c.output_path = "out"; }),
       {"Output path must have a file extension (.bin or .orvn)"}},
      {"wrong extension",
       with([](auto& c) { c.output_path = "out.BIN"; }),
       {"Invalid file extension '.BIN'. Only '.bin' and '.orvn' are supported"}},
      {"zeros",
       with([](auto& c) {
         // Zero is an error and does not mean unlimited; leaving the field unset does.
         c.frames_per_file = 0;
         c.duration_per_file = 0;
         c.max_total_frames = 0;
         c.max_total_duration = 0;
       }),
       {"frames_per_file must be greater than 0", "duration_per_file must be greater than 0",
        "max_total_frames must be greater than 0", "max_total_duration must be greater than 0"}},
      {"buffer 0",
       with([](auto& c) { c.buffer_size = 0; }),
       {"buffer_size should be at least 1MB for reasonable performance"}},
      {"buffer 64 MB", with([](auto& c) { c.buffer_size = megabytes_to_bytes(64); }), {}},
      {"buffer 65 MB",
       with([](auto& c) { c.buffer_size = megabytes_to_bytes(65); }),
       {"buffer_size should not exceed 64MB to avoid excessive memory usage"}},
      {"buffer overflowing u64",
       with([](auto& c) { c.buffer_size = megabytes_to_bytes(1ull << 44); }),
       {"buffer_size should not exceed 64MB to avoid excessive memory usage"}},
      {"small sizes",
       with([](auto& c) {
         // One byte below the minimum of 1,048,576, to fix the limit exactly.
         c.size_per_file = kMegabyte - 1;
         c.max_total_size = kMegabyte - 1;
       }),
       {"size_per_file must not be less than 1 MB", "max_total_size must not be less than 1 MB"}},
      {"totals below per-file",
       with([](auto& c) {
         c.frames_per_file = 10;
         c.max_total_frames = 5;
         c.duration_per_file = 60;
         c.max_total_duration = 59;
         // Each size is acceptable by itself, so the message can come only from comparing the two.
         c.size_per_file = 2 * kMegabyte;
         c.max_total_size = kMegabyte;
       }),
       {"frames_per_file (10) cannot be greater than max_total_frames (5)",
        "duration_per_file (60) cannot be greater than max_total_duration (59)",
        "size_per_file (2097152) cannot be greater than max_total_size (1048576)"}},
      {"equal totals allowed",
       with([](auto& c) {
         // The per-file limit may equal the total: five frames then fit in one file.
         c.frames_per_file = 5;
         c.max_total_frames = 5;
       }),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.config.validation_messages(), c.messages);
    auto v = c.config.validate();
    EXPECT_EQ(v.has_value(), c.messages.empty());
    if (!v) {
      // validate() joins the same messages into one error, each on a line of its own, so nothing
      // found by the list is lost to callers that see just the error.
      std::string joined;
      for (const auto& m : c.messages) joined += "\n" + m;
      EXPECT_EQ(v.error().message(), "RecorderConfig validation failed:" + joined);
    }
  }
}

TEST(RecorderConfig, FailedValidationIsLoggedAndCreatesNothing) {
  TempDir dir;
  orvane::testing::LogCapture log;
  RecorderConfig c = config_for(dir / "sub/run.bin");
  c.frames_per_file = 10;
  c.max_total_frames = 5;
  auto r = OrvaneRecorder::create(c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(log.contains("RecorderConfig validation failed"));
  EXPECT_TRUE(log.contains("frames_per_file (10) cannot be greater than max_total_frames (5)"));
  // The directory is still missing, so validation ran before the path was prepared. A refused
  // configuration must leave no trace on disk.
  EXPECT_FALSE(fs::exists(dir / "sub"));
}

TEST(RecorderConfig, TextForm) {
  // Turning a configuration into text does not validate it: the total duration of 125 s is below
  // the 3725 s per file and is printed all the same.
  RecorderConfig c = config_for("logs/run.bin");
  c.timestamp_filename = true;
  c.frames_per_file = 100;
  c.duration_per_file = 3725;
  c.size_per_file = 1536 * kMegabyte;
  c.max_total_duration = 125;
  // Five megabytes times 1024 twice is 5 TB. Units step by 1024, so the 1536 MB above print as 1.5
  // GB.
  c.max_total_size = 5 * kMegabyte * 1024 * 1024;
  EXPECT_EQ(c.to_string(),
            "RecorderConfig {\n"
            "  Output: logs/run.bin (with timestamp)\n"
            "  Per-file limits:\n"
            "    Frames: 100\n"
            "    Duration: 1h 2m 5s\n"
            "    Size: 1.5 GB\n"
            "  Total limits:\n"
            "    Frames: unlimited\n"
            "    Duration: 2m 5s\n"
            "    Size: 5.0 TB\n"
            "  Buffer size: 4.0 MB\n"
            "}");
  EXPECT_EQ(format_size(1023), "1023 B");
  EXPECT_EQ(format_size(1024), "1.0 KB");
  EXPECT_EQ(format_size(uint64_t{3} << 50), "3072.0 TB");  // four divisions at most
  EXPECT_EQ(format_duration(59), "59s");
  // Smaller units are kept when they are zero, and larger ones appear only once reached: 60 gives
  // minutes and seconds, 3600 gives hours as well.
  EXPECT_EQ(format_duration(60), "1m 0s");
  EXPECT_EQ(format_duration(3600), "1h 0m 0s");
}

// ---- Recorder ----------------------------------------------------------------------------------

TEST(Recorder, EmptyRecordingIs36Bytes) {
  TempDir dir;
  const auto before = std::chrono::system_clock::now();
  auto r = OrvaneRecorder::create(config_for(dir / "empty.bin"));
  ASSERT_TRUE(r) << r.error().chain();
  // The file header is on disk before the first frame.
  EXPECT_EQ(fs::file_size(dir / "empty.bin"), 36u);
  ASSERT_TRUE(r->finalize());
  EXPECT_FALSE(r->is_active());

  const auto bytes = read_file(dir / "empty.bin");
  ASSERT_EQ(bytes.size(), 36u);
  const auto prefix = DataLogPrefix::decode(std::span<const uint8_t, 8>(bytes.data(), 8));
  EXPECT_EQ(prefix, DataLogPrefix{});
  // The header follows the eight prefix bytes; both together fill the whole file while there are
  // no frames.
  const auto h = DataLogHeader::decode(std::span<const uint8_t, 28>(bytes.data() + 8, 28));
  EXPECT_EQ(h.api_version, 0x000F0052u);
  EXPECT_EQ(h.frame_header_size, 26u);
  EXPECT_EQ(h.total_frames, 0u);
  const auto created = std::chrono::system_clock::time_point(
      std::chrono::seconds(h.created_seconds) + std::chrono::nanoseconds(h.created_nanoseconds));
  // Rounding one side down and the other up to microseconds allows for a creation time taken or
  // stored at a coarser resolution than the test's own clock reading.
  EXPECT_LE(std::chrono::floor<std::chrono::microseconds>(before),
            std::chrono::ceil<std::chrono::microseconds>(created));
  EXPECT_LT(h.created_nanoseconds, 1'000'000'000u);

  struct stat st {};
  ASSERT_EQ(::stat((dir / "empty.bin").c_str(), &st), 0);
  // The process umask can be read only by setting it, so it is set to 0 for a moment and put back
  // at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // New files ask for read and write for everyone and leave the rest to the umask; with 022 the
  // result is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(Recorder, FrameRecordIsHeaderPlusMessage) {
  TempDir dir;
  const auto frame = sample_frame(7, 1000);
  const auto message = serialize(frame);
  auto r = OrvaneRecorder::create(config_for(dir / "one.orvn"));
  ASSERT_TRUE(r) << r.error().chain();
  auto s = r->record_frame(frame);
  ASSERT_TRUE(s) << s.error().chain();
  EXPECT_EQ(*s, RecordStatus::ok());
  // The running total includes the file header and the frame header, so it equals the size on disk
  // and can be compared with the size limits directly.
  EXPECT_EQ(r->total_bytes(), 36 + 26 + message.size());
  ASSERT_TRUE(r->finalize());

  const auto bytes = read_file(dir / "one.orvn");
  ASSERT_EQ(bytes.size(), 36 + 26 + message.size());
  const auto h = frame_header_at(bytes, 36);
  EXPECT_EQ(h.timestamp_seconds, frame.header.timestamp_seconds);
  EXPECT_EQ(h.timestamp_nanoseconds, frame.header.timestamp_nanoseconds);
  // The record stores the version of the message format, while the file header holds the API
  // version.
  EXPECT_EQ(h.message_version, pack_version(frame::kProtoVersion));
  EXPECT_EQ(h.frame_index_log, 0u);
  EXPECT_EQ(h.data_size, message.size());
  EXPECT_EQ(h.message_type, 2u);
  // The message starts at 36 + 26 = 62 and is stored exactly as serialised.
  EXPECT_TRUE(std::equal(message.begin(), message.end(), bytes.begin() + 62));
}

TEST(Recorder, SplitsAtFramesPerFileAndCountsOn) {
  TempDir dir;
  RecorderConfig c = config_for(dir / "run.bin");
  c.frames_per_file = 2;
  auto r = OrvaneRecorder::create(c);
  ASSERT_TRUE(r) << r.error().chain();
  std::vector<RecordStatus> statuses;
  for (uint32_t i = 0; i < 5; ++i) statuses.push_back(r->record_frame(sample_frame(i, 10)).value());
  const auto split = RecordStatus::split(StopReason::FrameLimit);
  // A split is reported by the call that wrote the first frame of a new file. With two frames per
  // file those are calls three and five, and both frames are recorded; a caller must not send them
  // again.
  EXPECT_EQ(statuses, (std::vector<RecordStatus>{RecordStatus::ok(), RecordStatus::ok(), split,
                                                 RecordStatus::ok(), split}));
  EXPECT_EQ(r->frames_recorded(), 5u);
  // Counts files and not changes of file: five frames give two changes but three files.
  EXPECT_EQ(r->split_count(), 3u);
  ASSERT_TRUE(r->finalize());

  // With a per-file limit the first file is numbered from the start, so the plain name is never
  // used.
  EXPECT_FALSE(fs::exists(dir / "run.bin"));
  std::vector<uint32_t> indices;
  for (const char* name : {"run.000.bin", "run.001.bin", "run.002.bin"}) {
    for (const auto& h : frame_headers(dir / name)) indices.push_back(h.frame_index_log);
  }
  // The index runs on across files, so frames can be put back in order after a split.
  EXPECT_EQ(indices, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(frame_headers(dir / "run.002.bin").size(), 1u);
}

TEST(Recorder, TotalFrameLimitStopsAndKeepsStopping) {
  TempDir dir;
  RecorderConfig c = config_for(dir / "run.bin");
  c.max_total_frames = 3;
  auto r = OrvaneRecorder::create(c);
  ASSERT_TRUE(r);
  const auto stop = RecordStatus::stop(StopReason::FrameLimit);
  std::vector<RecordStatus> statuses;
  for (uint32_t i = 0; i < 3; ++i) statuses.push_back(r->record_frame(sample_frame(i, 10)).value());
  // Taken while the recorder is still open, to be compared after the refused call.
  const auto size_after_three = fs::file_size(dir / "run.bin");
  statuses.push_back(r->record_frame(sample_frame(3, 10)).value());
  // The third call writes its frame and already says stop, since it reached the limit; the fourth
  // says stop without writing. The status alone therefore does not tell whether the frame was
  // stored, and frames_recorded() does.
  EXPECT_EQ(statuses,
            (std::vector<RecordStatus>{RecordStatus::ok(), RecordStatus::ok(), stop, stop}));
  EXPECT_EQ(r->frames_recorded(), 3u);
  EXPECT_EQ(fs::file_size(dir / "run.bin"), size_after_three);  // the fourth was not written
  // The recorder has not been finalised yet, so this also shows that complete records reach the
  // file as they are recorded.
  EXPECT_EQ(frame_headers(dir / "run.bin").size(), 3u);
}

TEST(Recorder, DurationAndSizeLimits) {
  using namespace std::chrono_literals;
  TempDir dir;
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  RecorderConfig c = config_for(dir / "run.bin");
  c.duration_per_file = 10;
  c.max_total_duration = 25;
  // The clock captures now by reference, so each advance in the loop below is what the recorder
  // sees on its next call.
  auto r = OrvaneRecorder::create(c, [&] { return now; });
  ASSERT_TRUE(r);
  struct Step {
    std::chrono::seconds advance;
    RecordStatus expected;
  };
  // The calls fall at 0, 9, 10, 15, 20 and 25 seconds. The first file is 10 s old at the third
  // call and the second one at the fifth, so reaching the limit exactly is enough to split. At 25
  // s the total limit is met and ends the recording before the frame is written.
  const Step steps[] = {
      {0s, RecordStatus::ok()},
      {9s, RecordStatus::ok()},
      {1s, RecordStatus::split(StopReason::DurationLimit)},
      {5s, RecordStatus::ok()},
      {5s, RecordStatus::split(StopReason::DurationLimit)},
      {5s, RecordStatus::stop(StopReason::DurationLimit)},  // 25 s: refused before writing
  };
  for (const auto& s : steps) {
    now += s.advance;
    EXPECT_EQ(r->record_frame(sample_frame(0, 10)).value(), s.expected) << s.advance.count();
  }
  EXPECT_EQ(r->frames_recorded(), 5u);
  EXPECT_EQ(r->split_count(), 3u);
  ASSERT_TRUE(r->finalize());

  // Frames of about 0.4 MB: the third fills a 1 MB file, the fifth brings the total to 2 MB.
  TempDir sized;
  RecorderConfig s = config_for(sized / "run.bin");
  s.size_per_file = kMegabyte;
  s.max_total_size = 2 * kMegabyte;
  auto rs = OrvaneRecorder::create(s);
  ASSERT_TRUE(rs);
  std::vector<RecordStatus> statuses;
  // With 48 bytes per point, 9000 points are about 432,000 bytes. Two frames stay below 1,048,576
  // and three pass it, so the fourth call splits. Five frames make about 2,160,000, above
  // 2,097,152, so the fifth is written and reports stop, and the sixth is refused.
  for (uint32_t i = 0; i < 6; ++i) {
    statuses.push_back(rs->record_frame(sample_frame(i, 9000)).value());
  }
  const auto split = RecordStatus::split(StopReason::SizeLimit);
  const auto stop = RecordStatus::stop(StopReason::SizeLimit);
  EXPECT_EQ(statuses, (std::vector<RecordStatus>{RecordStatus::ok(), RecordStatus::ok(),
                                                 RecordStatus::ok(), split, stop, stop}));
  EXPECT_EQ(rs->frames_recorded(), 5u);
  EXPECT_EQ(rs->split_count(), 2u);
}

TEST(Recorder, FileNamesCarryTheStartTime) {
  TempDir dir;
  RecorderConfig c = config_for(dir / "run.orvn");
  c.timestamp_filename = true;
  c.frames_per_file = 1;
  auto r = OrvaneRecorder::create(c);
  ASSERT_TRUE(r);
  // The first file is opened by create(), so its path is known before a frame is recorded.
  const std::string first = r->current_path().filename().string();
  ASSERT_TRUE(r->record_frame(sample_frame(0, 1)));
  // With one frame per file this second call moves to the next file, which changes current_path().
  ASSERT_TRUE(r->record_frame(sample_frame(1, 1)));
  const std::string second = r->current_path().filename().string();
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(run_\d{8}_\d{6}\.000\.orvn)"))) << first;
  // The first 20 characters are "run_", eight digits of date, an underscore, six digits of time
  // and a dot. The stamp is taken once at the start, so the files of one recording sort together.
  EXPECT_EQ(second.substr(0, 20), first.substr(0, 20));  // same stamp in every file
  EXPECT_EQ(second.substr(20), "001.orvn");
}

TEST(Recorder, NeverOverwritesAnExistingFile) {
  TempDir dir;
  write_file(dir / "taken.bin", {9, 9, 9});
  auto r = OrvaneRecorder::create(config_for(dir / "taken.bin"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Output file \"" + (dir / "taken.bin").string() + "\" already exists");
  EXPECT_EQ(read_file(dir / "taken.bin"), (std::vector<uint8_t>{9, 9, 9}));

  // A split that runs into an existing name fails the call and writes nothing there.
  RecorderConfig c = config_for(dir / "run.bin");
  c.frames_per_file = 1;
  auto split = OrvaneRecorder::create(c);
  ASSERT_TRUE(split);
  ASSERT_TRUE(split->record_frame(sample_frame(0, 1)));
  // Placed after create(), so the clash appears at the split and not when the recorder is made.
  write_file(dir / "run.001.bin", {1});
  auto s = split->record_frame(sample_frame(1, 1));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "Output file \"" + (dir / "run.001.bin").string() + "\" already exists");
  EXPECT_EQ(read_file(dir / "run.001.bin"), (std::vector<uint8_t>{1}));
  // The failed call does not count its frame: the new file is opened before anything about the
  // frame is recorded.
  EXPECT_EQ(split->frames_recorded(), 1u);
}

TEST(Recorder, OversizedFrameAndFinalisedRecorderFail) {
  TempDir dir;
  RecorderConfig c = config_for(dir / "run.bin");
  c.buffer_size = kMegabyte;
  auto r = OrvaneRecorder::create(c);
  ASSERT_TRUE(r);
  // 30,000 points of 48 bytes are 1,440,000 bytes, more than the 1,048,576-byte buffer. The frame
  // must fit in the buffer as a whole.
  auto big = r->record_frame(sample_frame(0, 30'000));  // about 1.4 MB
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "Buffer too small");
  EXPECT_EQ(r->frames_recorded(), 0u);
  EXPECT_EQ(fs::file_size(dir / "run.bin"), 36u);
  // The refusal is not final: a smaller frame is accepted straight after it.
  ASSERT_TRUE(r->record_frame(sample_frame(1, 10)));
  // The refused frame did not use up an index, so the log starts at 0 without a gap.
  EXPECT_EQ(frame_headers(dir / "run.bin").at(0).frame_index_log, 0u);

  orvane::testing::LogCapture log;
  ASSERT_TRUE(r->finalize());
  EXPECT_TRUE(log.contains("Recording complete: 1 total frames in 1 files"));
  EXPECT_TRUE(r->finalize());  // a second call does nothing
  // The 7 in the expected message comes from the frame's own header and not from the number of
  // frames recorded so far.
  auto after = r->record_frame(sample_frame(7, 10));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "Cannot record frame 7: no active file writer");
}

TEST(Recorder, RecordMessageParsesFirst) {
  TempDir dir;
  auto r = OrvaneRecorder::create(config_for(dir / "run.bin"));
  ASSERT_TRUE(r);
  auto bytes = serialize(sample_frame(3, 50));
  ASSERT_TRUE(r->record_message(bytes));
  // Half a message keeps a plausible beginning but lacks the data it refers to. The count below
  // shows that neither this nor the empty input reached the file.
  bytes.resize(bytes.size() / 2);
  EXPECT_FALSE(r->record_message(bytes));
  EXPECT_FALSE(r->record_message({}));
  EXPECT_EQ(r->frames_recorded(), 1u);
}

// ---- Playback ----------------------------------------------------------------------------------

// Records `frames` into `path` and returns the file's frames as written.
void record_all(const fs::path& path, const std::vector<frame::OrvaneFrameWrapper>& frames) {
  // The ASSERT macros leave this helper only, so a test goes on after a failed recording and then
  // fails where it opens or reads the file.
  auto r = OrvaneRecorder::create(config_for(path));
  ASSERT_TRUE(r) << r.error().chain();
  for (const auto& f : frames) ASSERT_TRUE(r->record_frame(f));
  ASSERT_TRUE(r->finalize());
}

TEST(Playback, RoundTripWithFilteringAndRewind) {
  TempDir dir;
  std::vector<frame::OrvaneFrameWrapper> frames;
  // The first frame has no points at all, which makes the empty frame part of the round trip.
  for (uint32_t i = 0; i < 5; ++i) frames.push_back(sample_frame(i, 100 * i));
  // Its own frame index is 99 while it is the sixth record, so the checks below can tell the
  // position in the log from the index the sensor gave.
  auto test_frame = frame::create_test_frame({.timestamp_seconds = 5,
                                              .frame_index = 99,
                                              .elevations = 8,
                                              .azimuths = 50,
                                              .drop_center = true});
  ASSERT_TRUE(test_frame);
  frames.push_back(*test_frame);
  record_all(dir / "run.bin", frames);

  for (bool filter : {false, true}) {
    SCOPED_TRACE(filter);
    OrvanePlaybackBase pb(filter);
    ASSERT_TRUE(pb.open_file(dir / "run.bin"));
    EXPECT_EQ(pb.current_frame_index(), 0u);
    // The second pass must give the same frames again, which shows that rewind() resets the
    // position and the counters and not just the end condition.
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t i = 0; i < frames.size(); ++i) {
        auto r = pb.next_frame();
        ASSERT_TRUE(r) << r.error().debug_string();
        frame::OrvaneFrameWrapper expected = frames[i];
        // Filtering is applied to the expected frame in the same way, so the test also requires
        // the remaining points to keep their order.
        if (filter) std::erase_if(expected.points, [](const auto& p) { return !p.is_valid(); });
        EXPECT_EQ(pb.current_frame(), expected) << i;
        EXPECT_EQ(pb.current_frame_index(), i);
        EXPECT_EQ(pb.current_frame_header().frame_index_log, i);
        EXPECT_EQ(pb.current_frame_header().timestamp_ns(),
                  static_cast<uint64_t>(frames[i].header.timestamp_seconds) * 1'000'000'000u +
                      static_cast<uint64_t>(frames[i].header.timestamp_nanoseconds));
      }
      auto end = pb.next_frame();
      ASSERT_FALSE(end);
      EXPECT_EQ(end.error().kind, FrameReadErrorKind::EndOfFile);
      EXPECT_FALSE(pb.next_frame());  // stays at the end until rewound
      ASSERT_TRUE(pb.rewind());
      EXPECT_EQ(pb.frames_read(), 0u);
    }
  }
}

TEST(Playback, FilteringCanEmptyAFrame) {
  TempDir dir;
  auto f = sample_frame(0, 10);
  for (auto& p : f.points) p.drop_reason = frame::DropReason::OUTLIER;
  record_all(dir / "run.bin", {f});
  OrvanePlaybackBase pb(true);
  ASSERT_TRUE(pb.open_file(dir / "run.bin"));
  // A frame whose points are all dropped is still delivered as a success. Skipping it would put
  // current_frame_index() out of step with the log.
  ASSERT_TRUE(pb.next_frame());
  EXPECT_EQ(pb.current_frame().n_points(), 0u);
  EXPECT_EQ(pb.current_frame().header, f.header);
}

TEST(Playback, OpenRejectsForeignAndShortFiles) {
  TempDir dir;
  record_all(dir / "good.bin", {sample_frame(0, 3)});
  const auto good = read_file(dir / "good.bin");
  auto foreign = good;
  // Changes just the last letter of the signature; the sizes and the rest of the file stay
  // correct.
  foreign[3] = 'X';
  write_file(dir / "foreign.orvn", foreign);
  write_file(dir / "short_prefix.bin", std::vector<uint8_t>(good.begin(), good.begin() + 7));
  // 35 bytes are one short of the complete header, just as the 7 above are one short of the
  // prefix. Exactly 36 bytes are a valid log without frames.
  write_file(dir / "short_header.bin", std::vector<uint8_t>(good.begin(), good.begin() + 35));
  write_file(dir / "empty_log.bin", std::vector<uint8_t>(good.begin(), good.begin() + 36));

  struct Case {
    const char* name;
    const char* error;  // nullptr: opens
  };
  // A null text marks two rows: the empty log, which opens, and the missing file, which the loop
  // recognises by name because its message comes from the operating system and is matched in part.
  const Case cases[] = {
      {"foreign.orvn", "Invalid file signature, not a valid Orvane data log."},
      {"short_prefix.bin", "failed to fill whole buffer"},
      {"short_header.bin", "failed to fill whole buffer"},
      {"missing.bin", nullptr},
      {"empty_log.bin", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrvanePlaybackBase pb(false);
    // A good file is opened first, so each failed open has something it could wrongly close or
    // replace.
    ASSERT_TRUE(pb.open_file(dir / "good.bin"));
    auto r = pb.open_file(dir / c.name);
    if (std::string(c.name) == "missing.bin") {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find("No such file or directory"), std::string::npos);
    } else if (c.error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().chain();
      auto first = pb.next_frame();
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().kind, FrameReadErrorKind::EndOfFile);
      // The empty log opened and replaced the good file, so the checks after the branches do not
      // apply to it.
      continue;
    }
    // A failed open leaves the previous file in place.
    EXPECT_TRUE(pb.is_file_open());
    EXPECT_TRUE(pb.next_frame());
  }
}

TEST(Playback, DamagedRecordsGiveTheirReadError) {
  TempDir dir;
  record_all(dir / "good.bin", {sample_frame(0, 20), sample_frame(1, 20)});
  const auto good = read_file(dir / "good.bin");
  const auto first = frame_header_at(good, 36);
  // The second record begins after the file header, the first frame header and the first message.
  // The damage is done from here on, so the first frame stays readable.
  const size_t second_at = 36 + 26 + first.data_size;

  // Overwrites bytes in a copy and keeps the length, which separates a wrong field from a
  // shortened file.
  auto patched = [&](size_t offset, std::vector<uint8_t> bytes) {
    auto b = good;
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<ptrdiff_t>(offset));
    return b;
  };
  auto cut = [&](size_t length) {
    return std::vector<uint8_t>(good.begin(), good.begin() + length);
  };

  // Second record: a type-1 frame (content says PointGroup).
  auto point_group = sample_frame(1, 20);
  point_group.header.message_type = frame::MessageType::POINT_GROUP;
  auto pg_bytes = cut(second_at);
  {
    // The record type is set to 1 to agree with the content. Otherwise the mismatch between the
    // two would be reported, and the check for an unsupported type would not be reached.
    FrameLogHeader h = first;
    h.message_type = 1;
    const auto msg = serialize(point_group);
    h.data_size = static_cast<uint32_t>(msg.size());
    const auto hb = h.encode();
    pg_bytes.insert(pg_bytes.end(), hb.begin(), hb.end());
    pg_bytes.insert(pg_bytes.end(), msg.begin(), msg.end());
  }

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    FrameReadErrorKind kind;
    std::string text;
  };
  // The offsets count from the second record: 20 is the data size, 24 the type and 26 the start of
  // the message. A header cut at 25 of its 26 bytes counts as the end of the file, as after an
  // interrupted recording, but a message cut short is an IOError. The bytes 00 00 20 00 claim
  // 2,097,152 bytes, which is under the 64 MB limit and so is compared with what is left in the
  // file. 4,294,967,295 already fails at the limit.
  const Case cases[] = {
      {"partial frame header", cut(second_at + 25), FrameReadErrorKind::EndOfFile, ""},
      {"partial message", cut(good.size() - 1), FrameReadErrorKind::IOError,
       "failed to fill whole buffer"},
      {"header claims more than the file", patched(second_at + 20, {0x00, 0x00, 0x20, 0x00}),
       FrameReadErrorKind::IOError,
       "failed to fill whole buffer: the frame needs 2097152 bytes, " +
           std::to_string(good.size() - second_at - 26) + " are left in the file"},
      {"absurd data size", patched(second_at + 20, {0xFF, 0xFF, 0xFF, 0xFF}),
       FrameReadErrorKind::DeserializeError,
       "frame data size 4294967295 exceeds the limit of 67108864 bytes"},
      {"record type differs", patched(second_at + 24, {3, 0}), FrameReadErrorKind::InvalidFrame,
       "Frame header message type (3) doesn't match frame content message type (OrvaneFrame)"},
      {"content type differs", pg_bytes, FrameReadErrorKind::InvalidFrame,
       "Unexpected message type: PointGroup, expected OrvaneFrame"},
      {"garbled segment table", patched(second_at + 26, {0xFF, 0xFF, 0xFF, 0x7F}),
       FrameReadErrorKind::ParseError, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "damaged.bin", c.bytes);
    OrvanePlaybackBase pb(false);
    ASSERT_TRUE(pb.open_file(dir / "damaged.bin"));
    // The intact first frame has to read normally, so the error below belongs to the second
    // record.
    ASSERT_TRUE(pb.next_frame());
    auto r = pb.next_frame();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().debug_string();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text, c.text);
    }
    EXPECT_EQ(pb.frames_read(), 1u);
    // The claimed sizes must be checked before memory is reserved: the 2 MB claim would otherwise
    // have enlarged the initial 1 MB buffer.
    EXPECT_EQ(pb.frame_buffer_size(), kInitialFrameBufferSize);
  }

  OrvanePlaybackBase closed(false);
  auto r = closed.next_frame();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug_string(), "IOError(\"No file is open\")");
  // Without an open file, rewind() returns an error just as next_frame() does above, so callers
  // need no separate check first.
  auto rw = closed.rewind();
  ASSERT_FALSE(rw);
  EXPECT_EQ(rw.error().message(), "No file is open");
}

// Eight little-endian bytes of a Cap'n Proto word.
void put_word(std::vector<uint8_t>& out, uint64_t w) {
  // Takes the lowest byte first: the value 1 is written as 01 followed by seven zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
}

TEST(Playback, RefusesPointListsWithoutData) {
  // A 48-byte OrvaneFrame message whose points list holds a million zero-sized structs: valid
  // framing that would cost 44 MB of points to read.
  std::vector<uint8_t> message;
  // The low half of this framing word is the number of segments minus one, so zero means one
  // segment, and the high half is its length in words. With the five words that follow, the
  // message has 48 bytes.
  put_word(message, uint64_t{5} << 32);         // one segment of five words
  put_word(message, uint64_t{3} << 48);         // root: struct, no data, three pointers
  put_word(message, 0);                         // header: null
  put_word(message, 0);                         // config: null
  // The low two bits mark a list and element size 7 a composite one. Its length in words is left
  // at zero, which agrees with elements of size zero, so the list stays within the segment
  // whatever count the tag gives.
  put_word(message, 1 | (uint64_t{7} << 32));   // points: composite list, no element words
  put_word(message, uint64_t{1'000'000} << 2);  // tag: 1,000,000 structs of size 0

  TempDir dir;
  // Recording no frames yields just the 36-byte file header, to which the hand-made record is
  // appended.
  record_all(dir / "good.bin", {});
  auto bytes = read_file(dir / "good.bin");
  FrameLogHeader h;
  h.data_size = static_cast<uint32_t>(message.size());
  h.message_type = 2;
  const auto hb = h.encode();
  bytes.insert(bytes.end(), hb.begin(), hb.end());
  bytes.insert(bytes.end(), message.begin(), message.end());
  write_file(dir / "amplified.bin", bytes);

  OrvanePlaybackBase pb(false);
  ASSERT_TRUE(pb.open_file(dir / "amplified.bin"));
  auto r = pb.next_frame();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FrameReadErrorKind::ParseError);
  // The text must name the count, which shows that the list itself was refused and not the
  // framing.
  EXPECT_NE(r.error().text.find("1000000 points"), std::string::npos) << r.error().text;
  // The frame object must still be empty: the refusal has to come before points are created for
  // the claimed count.
  EXPECT_EQ(pb.current_frame().n_points(), 0u);
}

TEST(Playback, LargeFrameGrowsTheBufferOnce) {
  TempDir dir;
  auto big = sample_frame(0, 66'000);  // 66,000 * 48 bytes: just over 3 MiB
  ASSERT_GT(big.serialized_size(), 3 * kMegabyte);
  // The same frame twice, so the second read needs exactly the space the first one did.
  record_all(dir / "big.bin", {big, big});
  OrvanePlaybackBase pb(false);
  ASSERT_TRUE(pb.open_file(dir / "big.bin"));
  orvane::testing::LogCapture log;
  ASSERT_TRUE(pb.next_frame());
  ASSERT_TRUE(pb.next_frame());
  EXPECT_EQ(pb.current_frame(), big);
  // The points alone take 3,168,000 bytes, just above 3 MiB (3,145,728), and the buffer goes from
  // 1 MiB to 4 MiB in one step.
  EXPECT_EQ(pb.frame_buffer_size(), 4 * kMegabyte);
  EXPECT_EQ(log.count("Growing frame buffer from 1048576 to 4194304 bytes"), 1u);
  // The shorter text matches any growth message, so a count of one also excludes a second growth
  // with other numbers. The enlarged buffer is kept for the next frame.
  EXPECT_EQ(log.count("Growing frame buffer"), 1u);
}

}  // namespace
}  // namespace orvane::recording

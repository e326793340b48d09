// McapWriter: a streaming writer of MCAP files (https://mcap.dev/spec): magic, Header, Schema and
// Channel records, Messages gathered into zstd-compressed Chunks, each followed by its
// MessageIndex records, DataEnd, then a summary section (Schemas, Channels, Statistics,
// ChunkIndexes, SummaryOffsets) and the Footer, so readers seek without scanning. Every CRC the
// format has is computed: the data section's, each chunk's uncompressed records', the
// summary's.
//
// Memory is bounded: messages collect in the open chunk until it holds `chunk_size` bytes of
// records, then the chunk is compressed and written out. Beyond the open chunk the writer keeps
// only the schemas, channels and one chunk index per chunk (about 100 bytes each).
//
// The file is written under a temporary name and takes its own name in finish() (support/
// files.h: an existing file is replaced only with `replace`; a link or other non-regular file
// is refused). A writer destroyed without finish() leaves nothing behind.
//
// Threads: one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/files.h"

namespace orvane::exporter {

// The zstd level of the chunks: the fastest level, already well inside the size asked of a
// bag; higher levels shrink point clouds a few percent more for half again the CPU time or
// more (bench/README.md, MCAP section), which a live recording cannot spare.
inline constexpr int kDefaultZstdLevel = 1;
inline constexpr std::size_t kDefaultChunkSize = std::size_t{1} << 20;

struct McapOptions {
  std::string profile = "ros2";
  std::string library;  // "orvane 0.16.0"
  // A chunk is closed once its uncompressed records reach this many bytes (a message larger
  // than this is a chunk of its own).
  std::size_t chunk_size = kDefaultChunkSize;
  int zstd_level = kDefaultZstdLevel;
};

struct McapStats {
  uint64_t messages = 0;
  uint64_t chunks = 0;
  uint64_t message_bytes = 0;  // message data, before compression
  uint64_t file_bytes = 0;     // written so far
  std::map<uint16_t, uint64_t> channel_messages;
};

// CRC-32 (ISO-HDLC, as zlib and MCAP compute it) of `bytes`, continuing from `crc` (0 to start).
uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);

class McapWriter {
 public:
  // Creates the temporary file and writes the magic and the Header.
  static Result<std::unique_ptr<McapWriter>> create(const std::filesystem::path& target,
                                                    bool replace, McapOptions options);
  McapWriter(const McapWriter&) = delete;
  McapWriter& operator=(const McapWriter&) = delete;
  ~McapWriter();

  // Schema and channel ids, from 1. Written to the data section at once (before any message
  // of theirs) and again in the summary.
  Result<uint16_t> add_schema(std::string_view name, std::string_view encoding,
                              std::string_view data);
  using Metadata = std::vector<std::pair<std::string, std::string>>;
  Result<uint16_t> add_channel(uint16_t schema_id, std::string_view topic,
                               std::string_view message_encoding, const Metadata& metadata);

  // One message; its sequence number counts the channel's messages from 0.
  Result<void> write_message(uint16_t channel_id, uint64_t log_time_ns, uint64_t publish_time_ns,
                             std::span<const uint8_t> data);

  // Closes the open chunk, writes DataEnd, the summary and the footer, and gives the file its
  // name. Called once; afterwards every call fails.
  Result<void> finish();

  const McapStats& stats() const { return stats_; }
  const std::filesystem::path& target() const { return file_.target(); }

 private:
  McapWriter(OutputFile file, McapOptions options);
  Result<void> write_out(std::span<const uint8_t> bytes);
  Result<void> flush_chunk();

  struct Channel {
    uint16_t id;
    uint32_t sequence = 0;
    std::vector<uint8_t> record;  // its Channel record, for the summary
  };

  OutputFile file_;
  McapOptions options_;
  bool finished_ = false, failed_ = false;
  uint64_t offset_ = 0;                        // bytes written to the file
  uint32_t data_crc_ = 0;                      // of every byte written before DataEnd
  std::vector<std::vector<uint8_t>> schemas_;  // Schema records, id = index + 1
  std::vector<Channel> channels_;              // id = index + 1

  // The open chunk: its records, their CRC, the time range and each channel's index entries
  // (log time, offset in the records).
  std::vector<uint8_t> chunk_;
  uint32_t chunk_crc_ = 0;
  uint64_t chunk_start_ = 0, chunk_end_ = 0;
  std::map<uint16_t, std::vector<std::pair<uint64_t, uint64_t>>> chunk_index_;
  std::vector<uint8_t> compressed_, scratch_;
  void* zstd_ = nullptr;  // ZSTD_CCtx, reused

  std::vector<uint8_t> chunk_indexes_;  // ChunkIndex records, for the summary
  uint64_t message_start_ = UINT64_MAX, message_end_ = 0;
  McapStats stats_;
};

}  // namespace orvane::exporter

/*
 * Writes an MCAP file front to back, without seeking back to patch earlier bytes. Records are
 * built in memory through Out, and write_out() passes them to the file while offset_ tracks the
 * position that the index records refer to. Messages gather in chunk_ until flush_chunk()
 * compresses them, writes them with their indexes and keeps a ChunkIndex for the end. A schema
 * must be added before its channels, and a channel before its messages. finish() flushes the last
 * chunk, appends the summary and footer and commits the file; a failed write or compression closes
 * the writer for good.
 */
#include "export/mcap_writer.h"

#include <zstd.h>

#include <array>
#include <bit>
#include <cstring>
#include <limits>

namespace orvane::exporter {

// Out copies integers as they lie in memory, and crc32() loads words the same way, so both depend
// on this byte order.
static_assert(std::endian::native == std::endian::little, "MCAP is written little-endian");

namespace {

// These values are stored in the file and fixed by the format, so they cannot be renumbered.
enum Opcode : uint8_t {
  kHeader = 0x01,
  kFooter = 0x02,
  kSchema = 0x03,
  kChannel = 0x04,
  kMessage = 0x05,
  kChunk = 0x06,
  kMessageIndex = 0x07,
  kChunkIndex = 0x08,
  kStatistics = 0x0B,
  kSummaryOffset = 0x0E,
  kDataEnd = 0x0F,
};

// Written at both ends of the file, bare, without an opcode or length.
constexpr std::array<uint8_t, 8> kMagic = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
constexpr std::string_view kCompression = "zstd";

// CRC-32 tables for slicing by eight bytes at a time.
constexpr std::array<std::array<uint32_t, 256>, 8> kCrcTables = [] {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // One step per bit, lowest bit first. For i = 0x80 seven shifts leave 1, and the eighth gives
    // 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    // t[s][i] is the CRC effect of byte i followed by s zero bytes, derived from the table before
    // it. This lets crc32() look up eight bytes independently and XOR the results.
    for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
  return t;
}();

// Appends little-endian fields and whole records to a byte vector.
class Out {
 public:
  explicit Out(std::vector<uint8_t>& v) : v_(v) {}
  void u8(uint8_t x) { v_.push_back(x); }
  void u16(uint16_t x) { raw(&x, 2); }
  void u32(uint32_t x) { raw(&x, 4); }
  void u64(uint64_t x) { raw(&x, 8); }
  // A uint32 byte count and then the bytes, with no terminator: "zstd" takes 8 bytes.
  void str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    raw(s.data(), s.size());
  }
  void raw(const void* p, std::size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    v_.insert(v_.end(), b, b + n);
  }
  // Opens a record; returns where its length goes, for end().
  std::size_t begin(uint8_t opcode) {
    u8(opcode);
    // An index rather than a pointer, since later appends may reallocate the vector.
    const std::size_t at = v_.size();
    u64(0);
    return at;
  }
  void end(std::size_t at) {
    // The length leaves out the opcode and the length field itself, hence the 8. A record with one
    // uint32 gets length 4 and takes 13 bytes.
    const uint64_t length = v_.size() - at - 8;
    std::memcpy(v_.data() + at, &length, 8);
  }
  // A length-prefixed (uint32 bytes) map or array: begin_map(), entries, end_map().
  std::size_t begin_map() {
    const std::size_t at = v_.size();
    u32(0);
    return at;
  }
  // The prefix counts bytes, not entries: a single pair "a", "b" of strings gives 10, two 4-byte
  // lengths and two characters.
  void end_map(std::size_t at) {
    const auto length = static_cast<uint32_t>(v_.size() - at - 4);
    std::memcpy(v_.data() + at, &length, 4);
  }

 private:
  std::vector<uint8_t>& v_;
};

}  // namespace

uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc) {
  const auto& t = kCrcTables;
  // Inverting on entry and again on return makes calls chain: crc32(b, crc32(a)) equals the CRC of
  // a followed by b. The running data and chunk CRCs depend on this.
  uint32_t c = ~crc;
  const uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= c;
    // The first byte has seven more after it in this block and so uses t[7]; the last has none and
    // uses t[0]. The previous state was folded into the first four bytes above.
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return ~c;
}

McapWriter::McapWriter(OutputFile file, McapOptions options)
    : file_(std::move(file)), options_(std::move(options)) {}

McapWriter::~McapWriter() {
  if (zstd_ != nullptr) ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(zstd_));
}

Result<std::unique_ptr<McapWriter>> McapWriter::create(const std::filesystem::path& target,
                                                       bool replace, McapOptions options) {
  if (options.chunk_size == 0) return fail("the chunk size must be at least one byte");
  // zstd itself also accepts 0 and negative levels; they are refused here.
  if (options.zstd_level < 1 || options.zstd_level > ZSTD_maxCLevel()) {
    return fail("zstd level {} is out of range (1 ... {})", options.zstd_level, ZSTD_maxCLevel());
  }
  auto file = OutputFile::create(target, replace);
  if (!file) return fail(std::move(file.error()));
  std::unique_ptr<McapWriter> w(new McapWriter(std::move(*file), std::move(options)));
  w->zstd_ = ZSTD_createCCtx();
  if (w->zstd_ == nullptr) return fail("cannot write {}: out of memory", target.string());
  // The extra room lets the record that crosses the limit overshoot by up to 1024 bytes without a
  // reallocation.
  w->chunk_.reserve(w->options_.chunk_size + 1024);
  std::vector<uint8_t> head(kMagic.begin(), kMagic.end());
  Out o(head);
  auto at = o.begin(kHeader);
  o.str(w->options_.profile);
  o.str(w->options_.library);
  o.end(at);
  // The data CRC starts with the magic and Header; later records continue from it.
  w->data_crc_ = crc32(head);
  if (auto r = w->write_out(head); !r) return fail(std::move(r.error()));
  return w;
}

// The one way bytes reach the file. offset_ moves only on success, and a failure sets failed_,
// after which adding, writing and finishing are refused.
Result<void> McapWriter::write_out(std::span<const uint8_t> bytes) {
  if (auto r = file_.write(bytes); !r) {
    failed_ = true;
    return r;
  }
  offset_ += bytes.size();
  stats_.file_bytes = offset_;
  return {};
}

Result<uint16_t> McapWriter::add_schema(std::string_view name, std::string_view encoding,
                                        std::string_view data) {
  if (finished_ || failed_) return fail("cannot write {}: the writer is closed", target().string());
  if (schemas_.size() >= std::numeric_limits<uint16_t>::max()) return fail("too many schemas");
  // Ids are the index plus one, so 0 never names a schema. The limit above keeps the largest id at
  // 65535.
  const auto id = static_cast<uint16_t>(schemas_.size() + 1);
  std::vector<uint8_t> record;
  Out o(record);
  auto at = o.begin(kSchema);
  o.u16(id);
  o.str(name);
  o.str(encoding);
  o.u32(static_cast<uint32_t>(data.size()));
  o.raw(data.data(), data.size());
  o.end(at);
  data_crc_ = crc32(record, data_crc_);
  if (auto r = write_out(record); !r) return fail(std::move(r.error()));
  // Kept whole so that finish() can repeat the same bytes in the summary.
  schemas_.push_back(std::move(record));
  return id;
}

Result<uint16_t> McapWriter::add_channel(uint16_t schema_id, std::string_view topic,
                                         std::string_view message_encoding,
                                         const Metadata& metadata) {
  if (finished_ || failed_) return fail("cannot write {}: the writer is closed", target().string());
  if (schema_id == 0 || schema_id > schemas_.size()) return fail("no schema {}", schema_id);
  if (channels_.size() >= std::numeric_limits<uint16_t>::max()) return fail("too many channels");
  Channel c{static_cast<uint16_t>(channels_.size() + 1), 0, {}};
  Out o(c.record);
  auto at = o.begin(kChannel);
  o.u16(c.id);
  o.u16(schema_id);
  o.str(topic);
  o.str(message_encoding);
  auto map = o.begin_map();
  for (const auto& [k, v] : metadata) {
    o.str(k);
    o.str(v);
  }
  o.end_map(map);
  o.end(at);
  data_crc_ = crc32(c.record, data_crc_);
  if (auto r = write_out(c.record); !r) return fail(std::move(r.error()));
  // Creates the entry at 0, so a channel without messages still appears in the statistics.
  stats_.channel_messages[c.id] = 0;
  channels_.push_back(std::move(c));
  return channels_.back().id;
}

Result<void> McapWriter::write_message(uint16_t channel_id, uint64_t log_time_ns,
                                       uint64_t publish_time_ns, std::span<const uint8_t> data) {
  if (finished_ || failed_) return fail("cannot write {}: the writer is closed", target().string());
  if (channel_id == 0 || channel_id > channels_.size()) return fail("no channel {}", channel_id);
  Channel& c = channels_[channel_id - 1];
  // Position of this record within the uncompressed chunk, which is what the message index stores.
  // After a first message with 100 data bytes the second starts at 131: 9 bytes of opcode and
  // length, 22 of fixed fields, 100 of data.
  const uint64_t at_offset = chunk_.size();
  Out o(chunk_);
  o.u8(kMessage);
  o.u64(2 + 4 + 8 + 8 + data.size());
  o.u16(channel_id);
  o.u32(c.sequence++);
  o.u64(log_time_ns);
  o.u64(publish_time_ns);
  o.raw(data.data(), data.size());
  // Covers only the bytes just appended, so the cost per message does not grow with the chunk.
  chunk_crc_ = crc32(std::span(chunk_).subspan(at_offset), chunk_crc_);
  // The first record of a chunk resets the range, which still holds the previous chunk's times.
  // Min and max then allow log times that arrive out of order.
  if (at_offset == 0) {
    chunk_start_ = log_time_ns;
    chunk_end_ = log_time_ns;
  }
  chunk_start_ = std::min(chunk_start_, log_time_ns);
  chunk_end_ = std::max(chunk_end_, log_time_ns);
  chunk_index_[channel_id].emplace_back(log_time_ns, at_offset);
  message_start_ = std::min(message_start_, log_time_ns);
  message_end_ = std::max(message_end_, log_time_ns);
  ++stats_.messages;
  ++stats_.channel_messages[channel_id];
  stats_.message_bytes += data.size();
  // Tested after the append, so a chunk includes the message that reached the limit and may be
  // larger than chunk_size.
  if (chunk_.size() >= options_.chunk_size) return flush_chunk();
  return {};
}

Result<void> McapWriter::flush_chunk() {
  if (chunk_.empty()) return {};
  auto* cctx = static_cast<ZSTD_CCtx*>(zstd_);
  // At this size the compressor cannot run out of output space; only the first n bytes are used
  // afterwards.
  compressed_.resize(ZSTD_compressBound(chunk_.size()));
  const std::size_t n = ZSTD_compressCCtx(cctx, compressed_.data(), compressed_.size(),
                                          chunk_.data(), chunk_.size(), options_.zstd_level);
  if (ZSTD_isError(n) != 0) {
    failed_ = true;
    return fail("cannot compress a chunk of {}: {}", target().string(), ZSTD_getErrorName(n));
  }

  // The Chunk record, then one MessageIndex per channel in it.
  const uint64_t chunk_offset = offset_;
  scratch_.clear();
  Out o(scratch_);
  auto at = o.begin(kChunk);
  o.u64(chunk_start_);
  o.u64(chunk_end_);
  o.u64(chunk_.size());
  o.u32(chunk_crc_);
  o.str(kCompression);
  o.u64(n);
  o.raw(compressed_.data(), n);
  o.end(at);
  const uint64_t chunk_length = scratch_.size();
  std::vector<std::pair<uint16_t, uint64_t>> index_offsets;
  for (const auto& [channel, entries] : chunk_index_) {
    // Taken before begin(), so it is the file offset of the MessageIndex record's opcode. offset_
    // itself does not move until write_out() below.
    index_offsets.emplace_back(channel, chunk_offset + scratch_.size());
    auto rec = o.begin(kMessageIndex);
    o.u16(channel);
    // Each entry is two uint64 values, 16 bytes, so three messages give 48.
    o.u32(static_cast<uint32_t>(entries.size() * 16));
    for (const auto& [time, offset] : entries) {
      o.u64(time);
      o.u64(offset);
    }
    o.end(rec);
  }
  const uint64_t index_length = scratch_.size() - chunk_length;
  data_crc_ = crc32(scratch_, data_crc_);
  if (auto r = write_out(scratch_); !r) return r;

  // Built only after the chunk was written, so the summary lists no chunk whose write failed.
  Out ix(chunk_indexes_);
  auto ci = ix.begin(kChunkIndex);
  ix.u64(chunk_start_);
  ix.u64(chunk_end_);
  ix.u64(chunk_offset);
  ix.u64(chunk_length);
  auto map = ix.begin_map();
  for (const auto& [channel, offset] : index_offsets) {
    ix.u16(channel);
    ix.u64(offset);
  }
  ix.end_map(map);
  ix.u64(index_length);
  ix.str(kCompression);
  ix.u64(n);
  ix.u64(chunk_.size());
  ix.end(ci);

  ++stats_.chunks;
  chunk_.clear();
  chunk_crc_ = 0;
  // The index vectors keep their capacity for the next chunk.
  for (auto& [channel, entries] : chunk_index_) entries.clear();
  std::erase_if(chunk_index_, [](const auto& e) { return e.second.empty(); });
  return {};
}

Result<void> McapWriter::finish() {
  if (finished_) return fail("cannot write {}: already finished", target().string());
  if (failed_) return fail("cannot write {}: an earlier write failed", target().string());
  // Set before the work starts, so a finish() that fails cannot be tried again.
  finished_ = true;
  if (auto r = flush_chunk(); !r) return r;

  std::vector<uint8_t> tail;
  Out o(tail);
  auto at = o.begin(kDataEnd);
  o.u32(data_crc_);
  o.end(at);
  // offset_ stands still while tail grows, so file positions are their sum. DataEnd takes 13
  // bytes, which puts the summary at offset_ + 13.
  const uint64_t summary_start = offset_ + tail.size();

  // Summary groups, each remembered for its SummaryOffset.
  struct Group {
    uint8_t opcode;
    uint64_t start, length;
  };
  std::vector<Group> groups;
  auto group = [&](uint8_t opcode, auto&& write) {
    const uint64_t start = offset_ + tail.size();
    write();
    const uint64_t length = offset_ + tail.size() - start;
    // An empty group, such as chunk indexes in a file without messages, gets no SummaryOffset.
    if (length > 0) groups.push_back({opcode, start, length});
  };
  group(kSchema, [&] {
    for (const auto& s : schemas_) o.raw(s.data(), s.size());
  });
  group(kChannel, [&] {
    for (const auto& c : channels_) o.raw(c.record.data(), c.record.size());
  });
  group(kStatistics, [&] {
    auto s = o.begin(kStatistics);
    o.u64(stats_.messages);
    o.u16(static_cast<uint16_t>(schemas_.size()));
    o.u32(static_cast<uint32_t>(channels_.size()));
    o.u32(0);  // attachments
    o.u32(0);  // metadata
    o.u32(static_cast<uint32_t>(stats_.chunks));
    // Without messages message_start_ is still UINT64_MAX, so 0 is written instead.
    o.u64(stats_.messages > 0 ? message_start_ : 0);
    o.u64(stats_.messages > 0 ? message_end_ : 0);
    auto map = o.begin_map();
    for (const auto& [channel, count] : stats_.channel_messages) {
      o.u16(channel);
      o.u64(count);
    }
    o.end_map(map);
    o.end(s);
  });
  group(kChunkIndex, [&] { o.raw(chunk_indexes_.data(), chunk_indexes_.size()); });
  const uint64_t summary_offset_start = offset_ + tail.size();
  for (const auto& g : groups) {
    auto s = o.begin(kSummaryOffset);
    o.u8(g.opcode);
    o.u64(g.start);
    o.u64(g.length);
    o.end(s);
  }
  o.u8(kFooter);
  // The length is written outright instead of through end(), because the CRC below covers these
  // bytes and they must be final by then.
  o.u64(8 + 8 + 4);
  o.u64(summary_start);
  o.u64(summary_offset_start);
  // The summary CRC covers the summary and the footer up to the CRC itself.
  const std::size_t summary_in_tail = summary_start - offset_;
  const uint32_t summary_crc = crc32(std::span(tail).subspan(summary_in_tail));
  o.u32(summary_crc);
  o.raw(kMagic.data(), kMagic.size());
  // Only a complete write leads to commit(); on an error the file does not take its target name.
  if (auto r = write_out(tail); !r) return r;
  return file_.commit();
}

}  // namespace orvane::exporter

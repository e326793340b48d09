/*
 * Builds pcapng blocks in a caller's byte vector and reads pcapng or classic pcap captures back as
 * UDP datagrams. For writing, a block is opened with a zero length, filled, padded to four bytes
 * and closed, which patches the length in. For reading, the factories check the leading magic and
 * fix the format; next() then loads one record at a time into block_, converts its stamp to
 * nanoseconds and has decode_packet strip the link, IP and UDP headers. Section headers and
 * interface descriptions met on the way set the byte order and interface table used for the
 * packets after them.
 */
#include "capture/pcapng.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace orvane::capture {
namespace {

// This value is the same bytes forwards and backwards, so a section header can be recognised
// before the byte order is known.
constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 1;
constexpr uint32_t kObsoletePacket = 2;
constexpr uint32_t kSimplePacket = 3;
constexpr uint32_t kEnhancedPacket = 6;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;

// End and comment have the same code in every block; the kShb and kIf codes have their meaning
// only inside a section header or an interface description.
constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kOptComment = 1;
constexpr uint16_t kShbOs = 3;
constexpr uint16_t kShbUserApplication = 4;
constexpr uint16_t kIfName = 2;
constexpr uint16_t kIfTsResolution = 9;
constexpr uint16_t kIfTsOffset = 14;

// The pcap magic tells two things at once: which of the two values it is gives the stamp unit, and
// whether it appears reversed gives the byte order.
constexpr uint32_t kPcapMicro = 0xA1B2C3D4;
constexpr uint32_t kPcapNano = 0xA1B23C4D;

// Link types decode_packet can unwrap. A packet of any other type is counted as not_ipv4_udp, not
// treated as damage.
constexpr uint16_t kLinkNull = 0;
constexpr uint16_t kLinkEthernet = 1;
constexpr uint16_t kLinkRaw = 101;
constexpr uint16_t kLinkLoop = 108;
constexpr uint16_t kLinkLinuxSll = 113;
constexpr uint16_t kLinkIpv4 = 228;
constexpr uint16_t kLinkLinuxSll2 = 276;

constexpr size_t kIpv4HeaderBytes = 20;
constexpr size_t kUdpHeaderBytes = 8;
// A block larger than this is taken for damage: the largest packet block a capture of UDP
// datagrams needs is about 64 KiB, and section headers hold a few comments.
constexpr uint32_t kMaxBlockBytes = 16u << 20;

// Rounds up to a multiple of four: 29 becomes 32, and 32 stays 32.
size_t pad4(size_t n) { return (n + 3) & ~size_t{3}; }

// Appends the value's bytes in host order. Callers name T explicitly because it fixes the field
// width: a plain literal 1 would be deduced as int and take four bytes where a version field needs
// two.
template <typename T>
void put(std::vector<uint8_t>& out, T v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

// The be functions serve the IP, UDP and link-layer headers, which are big-endian whatever byte
// order the capture's own fields use.
void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put_be32(uint8_t* p, uint32_t v) {
  put_be16(p, static_cast<uint16_t>(v >> 16));
  put_be16(p + 2, static_cast<uint16_t>(v));
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t{be16(p)} << 16 | be16(p + 2); }

// Pads by the size of the whole buffer, not of the block, so a block must start at a multiple of
// four. Blocks appended one after another to an empty buffer keep this, as each ends on such a
// boundary.
void put_padding(std::vector<uint8_t>& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

// The stored length is that of the value without its padding, so a reader must round it up to find
// the next option. The value must fit the 16-bit length field.
void put_option(std::vector<uint8_t>& out, uint16_t code, std::span<const uint8_t> value) {
  put<uint16_t>(out, code);
  put<uint16_t>(out, static_cast<uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  put_padding(out);
}

void put_text_option(std::vector<uint8_t>& out, uint16_t code, std::string_view text) {
  // An option holds at most 65535 bytes; a longer text is stored as several options in a row.
  constexpr size_t kMaxOption = 65532;
  // The limit is a multiple of four, so only the last part can need padding. A text of 70000 bytes
  // becomes options of 65532 and 4468 bytes, which the reader here returns as two comments. The
  // loop tests at its end, so an empty text still yields one option of length zero.
  do {
    std::string_view part = text.substr(0, kMaxOption);
    put_option(out, code, {reinterpret_cast<const uint8_t*>(part.data()), part.size()});
    text.remove_prefix(part.size());
  } while (!text.empty());
}

// Writes the block's total length at `start` and after the block's last byte.
void close_block(std::vector<uint8_t>& out, size_t start) {
  // The extra 4 is the trailing length field, which is not appended yet. With 60 bytes written
  // since `start`, both fields say 64.
  auto total = static_cast<uint32_t>(out.size() - start + 4);
  std::memcpy(out.data() + start + 4, &total, 4);
  put<uint32_t>(out, total);
}

// Returns the block's start as an index, not a pointer, because the vector may reallocate while
// the block is filled. Each call needs a matching close_block before the next block is opened.
size_t open_block(std::vector<uint8_t>& out, uint32_t type) {
  size_t start = out.size();
  put<uint32_t>(out, type);
  put<uint32_t>(out, 0);  // total length, set by close_block
  return start;
}

// One's complement sum of the header's 16-bit words, with carries folded back in: 0x2ABCD becomes
// 0xABCD + 2 = 0xABCF, which is then inverted. The checksum field itself must still be zero when
// this runs.
uint16_t ipv4_checksum(const uint8_t* header) {
  uint32_t sum = 0;
  for (size_t i = 0; i < kIpv4HeaderBytes; i += 2) sum += be16(header + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

std::string to_string(const Endpoint& e) {
  return fmt::format("{}.{}.{}.{}:{}", e.address >> 24, (e.address >> 16) & 0xFF,
                     (e.address >> 8) & 0xFF, e.address & 0xFF, e.port);
}

// ---------------------------------------------------------------------------------------------
// Writing

void PcapngEncoder::section_header(std::vector<uint8_t>& out, std::string_view application,
                                   std::string_view os, std::span<const std::string> comments) {
  size_t start = open_block(out, kSectionHeader);
  put<uint32_t>(out, kByteOrderMagic);
  put<uint16_t>(out, 1);  // major version
  put<uint16_t>(out, 0);  // minor version
  put<int64_t>(out, -1);  // section length: not given
  for (const std::string& c : comments) put_text_option(out, kOptComment, c);
  if (!os.empty()) put_text_option(out, kShbOs, os);
  if (!application.empty()) put_text_option(out, kShbUserApplication, application);
  put_option(out, kOptEnd, {});
  close_block(out, start);
}

void PcapngEncoder::interface_description(std::vector<uint8_t>& out, std::string_view name) {
  size_t start = open_block(out, kInterfaceDescription);
  // With this link type a packet starts directly at its IP header, which is how datagram() lays it
  // out.
  put<uint16_t>(out, kLinkIpv4);
  put<uint16_t>(out, 0);  // reserved
  put<uint32_t>(out, 0);  // snap length: none
  if (!name.empty()) put_text_option(out, kIfName, name);
  // A decimal exponent: 9 means units of 10^-9 s, matching the stamps datagram() stores. Without
  // this option a reader takes stamps as microseconds.
  const uint8_t nanoseconds = 9;
  put_option(out, kIfTsResolution, {&nanoseconds, 1});
  put_option(out, kOptEnd, {});
  close_block(out, start);
}

// 32 is the fixed part: 8 bytes of type and length, 20 of packet fields and 4 of trailing length.
// A payload of 1 byte gives 32 + pad4(29) = 64. It must stay in step with datagram(), which writes
// no options.
size_t PcapngEncoder::datagram_block_bytes(size_t payload_bytes) {
  return 32 + pad4(kIpv4HeaderBytes + kUdpHeaderBytes + payload_bytes);
}

bool PcapngEncoder::datagram(std::vector<uint8_t>& out, int64_t time_ns, Endpoint source,
                             Endpoint destination, std::span<const uint8_t> payload) {
  // Checked before anything is appended, so a refused datagram leaves `out` untouched. The size
  // limit also keeps packet_bytes within the 16-bit IP length: 65507 + 28 = 65535.
  if (payload.size() > kMaxUdpPayload || time_ns < 0) return false;
  const auto packet_bytes =
      static_cast<uint32_t>(kIpv4HeaderBytes + kUdpHeaderBytes + payload.size());
  size_t start = open_block(out, kEnhancedPacket);
  put<uint32_t>(out, 0);  // interface
  const auto t = static_cast<uint64_t>(time_ns);
  // The stamp is stored as two 32-bit halves, high half first in either byte order, so it cannot
  // be written as one 64-bit value on a little-endian host.
  put<uint32_t>(out, static_cast<uint32_t>(t >> 32));
  put<uint32_t>(out, static_cast<uint32_t>(t));
  put<uint32_t>(out, packet_bytes);  // captured
  put<uint32_t>(out, packet_bytes);  // on the wire

  uint8_t headers[kIpv4HeaderBytes + kUdpHeaderBytes] = {};
  uint8_t* ip = headers;
  ip[0] = 0x45;  // version 4, 5 words of header
  put_be16(ip + 2, static_cast<uint16_t>(packet_bytes));
  put_be16(ip + 6, 0x4000);  // don't fragment
  ip[8] = 64;                // time to live
  ip[9] = 17;                // UDP
  put_be32(ip + 12, source.address);
  put_be32(ip + 16, destination.address);
  // Has to come after every other IP field is set, while bytes 10 and 11 are still zero from the
  // initialiser.
  put_be16(ip + 10, ipv4_checksum(ip));
  uint8_t* udp = headers + kIpv4HeaderBytes;
  put_be16(udp, source.port);
  put_be16(udp + 2, destination.port);
  put_be16(udp + 4, static_cast<uint16_t>(kUdpHeaderBytes + payload.size()));
  // UDP checksum 0: none computed, which IPv4 allows.
  out.insert(out.end(), std::begin(headers), std::end(headers));
  out.insert(out.end(), payload.begin(), payload.end());
  put_padding(out);
  close_block(out, start);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Reading

// Where the bytes come from: a file read as it is consumed, or a buffer in memory.
struct CaptureReader::Source {
  // Owned and closed by the destructor. When it is null the bytes come from `memory`, which is
  // only borrowed.
  std::FILE* file = nullptr;
  std::span<const uint8_t> memory;
  uint64_t offset = 0;  // bytes consumed so far

  ~Source() {
    if (file) std::fclose(file);
  }
  // Reads up to `n` bytes into `dst`; fewer only at the end of the input.
  size_t read(uint8_t* dst, size_t n) {
    if (n == 0) return 0;
    size_t got;
    if (file) {
      got = std::fread(dst, 1, n, file);
    } else {
      // `offset` grows only by what was copied, so it cannot pass the end and the subtraction
      // cannot wrap.
      got = std::min<size_t>(n, memory.size() - offset);
      if (got > 0) std::memcpy(dst, memory.data() + offset, got);
    }
    offset += got;
    return got;
  }
};

CaptureReader::CaptureReader(std::unique_ptr<Source> source, std::string name)
    : source_(std::move(source)), name_(std::move(name)) {}
// The move operations and destructor are defined here because the unique_ptr needs the complete
// Source type, which the header only declares.
CaptureReader::CaptureReader(CaptureReader&&) noexcept = default;
CaptureReader& CaptureReader::operator=(CaptureReader&&) noexcept = default;
CaptureReader::~CaptureReader() = default;

Result<CaptureReader> CaptureReader::open(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) {
    // Saved at once, since the calls that build the message may change errno.
    int code = errno;
    return fail(Error::format("cannot open capture {}: {}", path, std::strerror(code))
                    .with_os_error(code, path));
  }
  auto source = std::make_unique<Source>();
  source->file = f;
  CaptureReader reader(std::move(source), path);
  // On failure the local reader is destroyed, and its Source closes the file.
  if (auto r = reader.read_file_header(); !r) return fail(std::move(r.error()));
  return reader;
}

Result<CaptureReader> CaptureReader::from_bytes(std::span<const uint8_t> bytes) {
  auto source = std::make_unique<Source>();
  source->memory = bytes;
  CaptureReader reader(std::move(source), "capture in memory");
  if (auto r = reader.read_file_header(); !r) return fail(std::move(r.error()));
  return reader;
}

// Converts a capture field from the byte order in swapped_, so that flag must be settled first.
// memcpy is used because `p` may be unaligned. Packet contents go through be16 and be32 instead.
uint16_t CaptureReader::u16(const uint8_t* p) const {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return swapped_ ? std::byteswap(v) : v;
}

uint32_t CaptureReader::u32(const uint8_t* p) const {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return swapped_ ? std::byteswap(v) : v;
}

Error CaptureReader::damaged(uint64_t offset, std::string_view what) const {
  return Error::format("capture {} is damaged at byte {}: {}", name_, offset, what);
}

Result<void> CaptureReader::read_file_header() {
  uint8_t magic[4];
  if (source_->read(magic, 4) < 4) {
    return fail("{} is not a capture: shorter than any pcapng or pcap header", name_);
  }
  uint32_t m;
  std::memcpy(&m, magic, 4);
  if (m == kSectionHeader) {
    pcapng_ = true;
    return read_section_header(0);
  }
  if (m == kPcapMicro || m == kPcapNano || std::byteswap(m) == kPcapMicro ||
      std::byteswap(m) == kPcapNano) {
    pcapng_ = false;
    // The magic was read in host order, so seeing it reversed means the file came from a host of
    // the other byte order. This must be set before the u32 calls below.
    swapped_ = std::byteswap(m) == kPcapMicro || std::byteswap(m) == kPcapNano;
    uint8_t rest[20];
    if (source_->read(rest, sizeof rest) < sizeof rest) {
      return fail(damaged(4, "the file ends inside the pcap file header"));
    }
    Interface iface;
    iface.units_per_second =
        (m == kPcapNano || std::byteswap(m) == kPcapNano) ? 1'000'000'000 : 1'000'000;
    // The header field is a signed 32-bit number, so it is converted through int32_t to keep a
    // negative offset negative.
    iface.offset_s = static_cast<int32_t>(u32(rest + 4));
    iface.snap_length = u32(rest + 12);
    iface.link_type = static_cast<uint16_t>(u32(rest + 16) & 0xFFFF);
    // A classic pcap file has one link type for all its packets, so it is modelled as a single
    // interface, which next_pcap takes from the front of the table.
    interfaces_.push_back(iface);
    stats_.sections = 1;
    return {};
  }
  return fail(
      "{} is not a capture: it starts with neither a pcapng section header nor a pcap "
      "file header",
      name_);
}

// Expects the four type bytes to be consumed already. `offset` is where the block began and is
// used only in error messages.
Result<void> CaptureReader::read_section_header(uint64_t offset) {
  // The block type is read; the length field's byte order is known only from the magic after it.
  uint8_t head[8];
  if (source_->read(head, sizeof head) < sizeof head) {
    return fail(damaged(offset, "the file ends inside a section header"));
  }
  uint32_t magic;
  std::memcpy(&magic, head + 4, 4);
  if (magic == kByteOrderMagic) {
    swapped_ = false;
  } else if (std::byteswap(magic) == kByteOrderMagic) {
    swapped_ = true;
  } else {
    return fail(damaged(offset, "section header without the byte-order magic"));
  }
  // Readable only now that swapped_ is known. The minimum of 28 is type, length, magic, versions
  // (4 bytes each), section length (8) and trailing length (4).
  uint32_t length = u32(head);
  if (length < 28 || length % 4 != 0 || length > kMaxBlockBytes) {
    return fail(damaged(offset, fmt::format("section header of impossible length {}", length)));
  }
  block_.resize(length);
  // Placed at 4 so that positions in block_ match positions in the block. The first four bytes are
  // not filled in, and nothing below reads them.
  std::memcpy(block_.data() + 4, head, sizeof head);
  if (source_->read(block_.data() + 12, length - 12) < length - 12) {
    return fail(damaged(offset, "the file ends inside a section header"));
  }
  if (u32(block_.data() + length - 4) != length) {
    return fail(damaged(offset, "section header whose two length fields differ"));
  }
  // Interface numbers start again at 0 in each section, so those of the previous one must not be
  // found any more. Comments are kept across sections.
  interfaces_.clear();
  ++stats_.sections;
  // Options start after magic, versions and section length.
  size_t pos = 24;
  const size_t end = length - 4;
  while (pos + 4 <= end) {
    uint16_t code = u16(block_.data() + pos);
    uint16_t len = u16(block_.data() + pos + 2);
    // An option that would run past the block ends the scan quietly; the section is still accepted
    // with the comments found so far.
    if (code == kOptEnd || pos + 4 + len > end) break;
    if (code == kOptComment) {
      comments_.emplace_back(reinterpret_cast<const char*>(block_.data() + pos + 4), len);
    }
    pos += 4 + pad4(len);
  }
  return {};
}

// Adds an entry even when the body is too short to parse, because packets refer to interfaces by
// position and a skipped one would shift all later numbers.
void CaptureReader::read_interface(std::span<const uint8_t> body) {
  Interface iface;
  if (body.size() >= 8) {
    iface.link_type = u16(body.data());
    iface.snap_length = u32(body.data() + 4);
    size_t pos = 8;
    while (pos + 4 <= body.size()) {
      uint16_t code = u16(body.data() + pos);
      uint16_t len = u16(body.data() + pos + 2);
      if (code == kOptEnd || pos + 4 + len > body.size()) break;
      const uint8_t* v = body.data() + pos + 4;
      if (code == kIfTsResolution && len >= 1) {
        uint8_t r = v[0];
        uint8_t power = r & 0x7F;
        // The top bit chooses the base: 9 gives 10^9 units per second, 0x8A gives 2^10 = 1024.
        // Exponents are capped at 62 and 18 so the result fits 64 bits and is never zero, which
        // to_ns relies on when it divides.
        if (r & 0x80) {
          iface.units_per_second = power < 63 ? uint64_t{1} << power : uint64_t{1} << 62;
        } else {
          iface.units_per_second = 1;
          for (uint8_t i = 0; i < std::min<uint8_t>(power, 18); ++i) iface.units_per_second *= 10;
        }
      } else if (code == kIfTsOffset && len >= 8) {
        uint64_t raw;
        std::memcpy(&raw, v, 8);
        iface.offset_s = static_cast<int64_t>(swapped_ ? std::byteswap(raw) : raw);
      }
      pos += 4 + pad4(len);
    }
  }
  interfaces_.push_back(iface);
}

// Each return path raises exactly one counter, so callers can drop a rejected packet without
// counting it. On success the payload points into `data`, so it lasts only as long as the caller's
// buffer.
bool CaptureReader::decode_packet(const Interface& iface, std::span<const uint8_t> data,
                                  uint32_t original, CapturedDatagram& out) {
  // Down to the IPv4 header.
  size_t at = 0;
  bool ipv4 = false;
  switch (iface.link_type) {
    case kLinkIpv4:
      ipv4 = true;
      break;
    case kLinkRaw:
      ipv4 = !data.empty() && (data[0] >> 4) == 4;
      break;
    case kLinkEthernet: {
      at = 14;
      if (data.size() < at) break;
      uint16_t type = be16(data.data() + 12);
      // Steps over stacked VLAN tags. With one tag, the type at 12 is 0x8100, the real type is at
      // 14 + 2 = 16 and the IP header starts at 18.
      while ((type == 0x8100 || type == 0x88A8) && data.size() >= at + 4) {
        type = be16(data.data() + at + 2);
        at += 4;
      }
      ipv4 = type == 0x0800;
      break;
    }
    case kLinkLinuxSll:
      at = 16;
      ipv4 = data.size() >= at && be16(data.data() + 14) == 0x0800;
      break;
    case kLinkLinuxSll2:
      at = 20;
      ipv4 = data.size() >= at && be16(data.data()) == 0x0800;
      break;
    case kLinkNull:
    case kLinkLoop: {
      at = 4;
      if (data.size() < at) break;
      uint32_t family;
      std::memcpy(&family, data.data(), 4);
      // The address family may be in either byte order, depending on the capturing host and link
      // type, so both forms of 2 (IPv4) are accepted.
      ipv4 = family == 2 || std::byteswap(family) == 2;
      break;
    }
    default:
      break;
  }
  if (!ipv4 || data.size() < at + kIpv4HeaderBytes) {
    ++stats_.not_ipv4_udp;
    return false;
  }
  const uint8_t* ip = data.data() + at;
  const size_t available = data.size() - at;
  // The low four bits count 32-bit words: 5 means 20 bytes, 6 means 24 with one word of options.
  const size_t header = size_t{ip[0] & 0x0Fu} * 4;
  if ((ip[0] >> 4) != 4 || header < kIpv4HeaderBytes || ip[9] != 17) {
    ++stats_.not_ipv4_udp;
    return false;
  }
  // The mask leaves out the don't-fragment bit, so 0x4000 passes. This comes before the UDP fields
  // are read because a later fragment has no UDP header at that place.
  if ((be16(ip + 6) & 0x3FFF) != 0) {  // more fragments, or a fragment offset
    ++stats_.fragments;
    return false;
  }
  const size_t total = be16(ip + 2);
  if (available < header + kUdpHeaderBytes || total < header + kUdpHeaderBytes) {
    ++stats_.truncated;
    return false;
  }
  const uint8_t* udp = ip + header;
  const size_t udp_length = be16(udp + 4);
  const size_t captured_packet = data.size() - at;
  // The datagram must fit both the IP length and the captured bytes. A packet shorter than it was
  // on the wire is rejected too, even if only bytes after the datagram are missing.
  if (udp_length < kUdpHeaderBytes || header + udp_length > total ||
      header + udp_length > captured_packet || data.size() < original) {
    ++stats_.truncated;
    return false;
  }
  out.source = {be32(ip + 12), be16(udp)};
  out.destination = {be32(ip + 16), be16(udp + 2)};
  // Sized by the UDP length, not by the bytes left, so Ethernet padding after a short datagram is
  // not handed out as payload.
  out.payload = {udp + kUdpHeaderBytes, udp_length - kUdpHeaderBytes};
  ++stats_.datagrams;
  return true;
}

namespace {
// Wide enough for any stamp times 10^9 (g++ and clang both have it on 64-bit targets).
__extension__ using Int128 = __int128;

// Nanoseconds since the epoch, clamped to what int64_t holds.
int64_t to_ns(uint64_t stamp, uint64_t units_per_second, int64_t offset_s) {
  // Multiplying first keeps the fraction: stamp 1 at 1024 units per second gives 976562 ns, where
  // dividing first would give 0.
  Int128 ns = static_cast<Int128>(stamp) * 1'000'000'000 / units_per_second;
  ns += static_cast<Int128>(offset_s) * 1'000'000'000;
  constexpr Int128 kMax = INT64_MAX;
  // A negative offset larger than the stamp gives 0, not a time before the epoch.
  return ns < 0 ? 0 : ns > kMax ? INT64_MAX : static_cast<int64_t>(ns);
}
}  // namespace

Result<std::optional<CapturedDatagram>> CaptureReader::next() {
  return pcapng_ ? next_pcapng() : next_pcap();
}

Result<std::optional<CapturedDatagram>> CaptureReader::next_pcap() {
  for (;;) {
    const uint64_t offset = source_->offset;
    uint8_t head[16];
    size_t got = source_->read(head, sizeof head);
    // The end of input is normal only exactly between two records; a partial header is damage.
    if (got == 0) return std::nullopt;
    if (got < sizeof head) return fail(damaged(offset, "the file ends inside a packet header"));
    const uint32_t captured = u32(head + 8);
    const uint32_t original = u32(head + 12);
    // Tested before the resize, so a damaged length cannot ask for up to 4 GiB.
    if (captured > kMaxBlockBytes) {
      return fail(damaged(offset, fmt::format("packet of impossible length {}", captured)));
    }
    block_.resize(captured);
    if (source_->read(block_.data(), captured) < captured) {
      return fail(damaged(offset, "the file ends inside a packet"));
    }
    const Interface& iface = interfaces_.front();
    CapturedDatagram d;
    // Seconds and fraction are joined into one count: 2 s and 500000 at microsecond resolution
    // give 2500000 units, which to_ns turns into 2500000000 ns.
    uint64_t units = uint64_t{u32(head)} * iface.units_per_second + u32(head + 4);
    d.time_ns = to_ns(units, iface.units_per_second, iface.offset_s);
    d.offset = offset;
    if (decode_packet(iface, block_, original, d)) return d;
  }
}

Result<std::optional<CapturedDatagram>> CaptureReader::next_pcapng() {
  for (;;) {
    const uint64_t offset = source_->offset;
    uint8_t head[8];
    size_t got = source_->read(head, 4);
    if (got == 0) return std::nullopt;
    if (got < 4) return fail(damaged(offset, "the file ends inside a block header"));
    uint32_t type;
    std::memcpy(&type, head, 4);
    // Must be decided before the length is read, because a new section may switch byte order and
    // swapped_ still describes the previous one.
    if (type == kSectionHeader) {
      if (auto r = read_section_header(offset); !r) return fail(std::move(r.error()));
      continue;
    }
    if (source_->read(head + 4, 4) < 4) {
      return fail(damaged(offset, "the file ends inside a block header"));
    }
    type = u32(head);
    const uint32_t length = u32(head + 4);
    // The smallest block is 12 bytes: type and two length fields. This also keeps `length - 12`
    // below from wrapping.
    if (length < 12 || length % 4 != 0 || length > kMaxBlockBytes) {
      return fail(damaged(offset, fmt::format("block of impossible length {}", length)));
    }
    block_.resize(length);
    std::memcpy(block_.data(), head, 8);
    if (source_->read(block_.data() + 8, length - 8) < length - 8) {
      return fail(damaged(offset, fmt::format("the file ends inside a block of {} bytes", length)));
    }
    if (u32(block_.data() + length - 4) != length) {
      return fail(damaged(offset, "block whose two length fields differ"));
    }
    std::span<const uint8_t> body(block_.data() + 8, length - 12);

    uint32_t interface_id = 0;
    uint64_t stamp = 0;
    uint32_t captured = 0;
    uint32_t original = 0;
    size_t data_at = 0;
    switch (type) {
      case kInterfaceDescription:
        read_interface(body);
        continue;
      case kEnhancedPacket:
        if (body.size() < 20) return fail(damaged(offset, "packet block too short"));
        interface_id = u32(body.data());
        stamp = uint64_t{u32(body.data() + 4)} << 32 | u32(body.data() + 8);
        captured = u32(body.data() + 12);
        original = u32(body.data() + 16);
        data_at = 20;
        break;
      case kObsoletePacket:
        if (body.size() < 20) return fail(damaged(offset, "packet block too short"));
        // Here the interface number is only 16 bits wide; the two bytes after it are not read. The
        // remaining fields sit where the enhanced block has them.
        interface_id = u16(body.data());
        stamp = uint64_t{u32(body.data() + 4)} << 32 | u32(body.data() + 8);
        captured = u32(body.data() + 12);
        original = u32(body.data() + 16);
        data_at = 20;
        break;
      case kSimplePacket:
        if (body.size() < 4) return fail(damaged(offset, "packet block too short"));
        original = u32(body.data());
        // This block stores no captured length, interface or stamp, so interface 0 and stamp 0 are
        // used and the length is worked out. The body may include padding: for an original of 61
        // bytes it holds 64, and the smaller value, 61, is taken.
        captured = static_cast<uint32_t>(body.size() - 4);
        if (!interfaces_.empty() && interfaces_.front().snap_length != 0) {
          captured = std::min(captured, interfaces_.front().snap_length);
        }
        captured = std::min(captured, original);
        data_at = 4;
        break;
      default:
        ++stats_.other_blocks;
        continue;
    }
    // Also catches a packet that comes before any interface description, including a simple packet
    // with its implied interface 0.
    if (interface_id >= interfaces_.size()) {
      return fail(damaged(offset, fmt::format("packet of interface {}, which the section does "
                                              "not describe",
                                              interface_id)));
    }
    if (captured > body.size() - data_at) {
      return fail(damaged(offset, "packet longer than its block"));
    }
    const Interface& iface = interfaces_[interface_id];
    CapturedDatagram d;
    d.time_ns = to_ns(stamp, iface.units_per_second, iface.offset_s);
    d.offset = offset;
    // A rejected packet has been counted by decode_packet, and the loop goes on to the next block.
    if (decode_packet(iface, body.subspan(data_at, captured), original, d)) return d;
  }
}

}  // namespace orvane::capture

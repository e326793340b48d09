// Packet captures of the sensor's UDP stream: a pcapng writer (the format Wireshark and tshark
// read) and a reader for pcapng and classic pcap files.
//
// What is written: one section (its header carries the capturing program and any number of
// comments, where the capture keeps its own description as text), one interface of link type
// IPv4 with nanosecond time stamps, and one Enhanced Packet Block per datagram holding an IPv4
// and a UDP header made from the datagram's addresses and ports, then the datagram's bytes as
// received. Nothing else: every block is a standard one, so any pcapng reader opens the file.
//
// What is read: every section and interface of a pcapng file in either byte order, or a classic
// pcap file (microsecond or nanosecond stamps), with link types IPv4, raw IP, Ethernet (with
// VLAN tags), Linux cooked (v1, v2) and BSD loopback, so a capture made by tcpdump or Wireshark
// on the sensor's network replays as well as our own. The reader hands out the UDP datagrams
// over IPv4; anything else (other protocols, IP fragments, packets cut short by the capture's
// snap length) is skipped and counted in CaptureReadStats. Damage (a block whose length is
// impossible, a file that ends inside a block) ends the reading with an error that names the
// byte offset of the damaged block; every datagram before it has been delivered.
//
// Threads: a writer or reader is used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace orvane::capture {

// An IPv4 address and UDP port, both in host byte order.
struct Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// "127.0.0.1:9000".
std::string to_string(const Endpoint& e);

// The largest UDP payload an IPv4 datagram can carry.
inline constexpr size_t kMaxUdpPayload = 65507;

// Appends pcapng blocks to a byte buffer; the caller decides where the bytes go. The blocks are
// written in the host's byte order, which their byte-order magic records.
class PcapngEncoder {
 public:
  // Section header: the program that wrote the capture, the operating system and comments.
  static void section_header(std::vector<uint8_t>& out, std::string_view application,
                             std::string_view os, std::span<const std::string> comments);
  // Interface description: link type IPv4, nanosecond time stamps, no snap length.
  static void interface_description(std::vector<uint8_t>& out, std::string_view name);
  // Enhanced packet block on interface 0: an IPv4 + UDP header, then `payload` unchanged.
  // `time_ns` is nanoseconds since the Unix epoch. Returns false (and writes nothing) for a
  // payload larger than kMaxUdpPayload or a negative time.
  static bool datagram(std::vector<uint8_t>& out, int64_t time_ns, Endpoint source,
                       Endpoint destination, std::span<const uint8_t> payload);
  // Bytes datagram() appends for a payload of `payload_bytes`.
  static size_t datagram_block_bytes(size_t payload_bytes);
};

// One UDP datagram read from a capture.
struct CapturedDatagram {
  int64_t time_ns = 0;  // since the Unix epoch
  Endpoint source;
  Endpoint destination;
  std::span<const uint8_t> payload;  // valid until the reader's next call
  uint64_t offset = 0;               // byte offset of the packet's record in the file
};

// What the reader passed over. Every count is of packet records.
struct CaptureReadStats {
  uint64_t datagrams = 0;     // handed out
  uint64_t not_ipv4_udp = 0;  // another link-layer payload, IP version or protocol
  uint64_t fragments = 0;     // IPv4 fragments (a datagram split by the network)
  uint64_t truncated = 0;     // cut short by the capture's snap length or a bad length field
  uint64_t other_blocks = 0;  // pcapng blocks that carry no packet (statistics, names, ...)
  uint64_t sections = 0;      // pcapng section headers (1 for classic pcap)
};

class CaptureReader {
 public:
  // Opens a pcapng or classic pcap file, read as it is consumed (never whole into memory).
  static Result<CaptureReader> open(const std::string& path);
  // Reads a capture held in memory (tests, fuzzing); `bytes` must outlive the reader.
  static Result<CaptureReader> from_bytes(std::span<const uint8_t> bytes);

  CaptureReader(CaptureReader&&) noexcept;
  CaptureReader& operator=(CaptureReader&&) noexcept;
  ~CaptureReader();

  // The next UDP datagram, std::nullopt at the end of the file, or an error naming the byte
  // offset of the damage.
  Result<std::optional<CapturedDatagram>> next();

  // The comments of every section header read so far, in file order (pcapng only).
  const std::vector<std::string>& section_comments() const { return comments_; }
  const CaptureReadStats& stats() const { return stats_; }
  // "pcapng" or "pcap".
  std::string_view format() const { return pcapng_ ? "pcapng" : "pcap"; }

 private:
  struct Source;
  struct Interface {
    uint16_t link_type = 0;
    uint32_t snap_length = 0;
    // Time stamp units per second and the offset (seconds) added to every stamp.
    uint64_t units_per_second = 1'000'000;
    int64_t offset_s = 0;
  };

  CaptureReader(std::unique_ptr<Source> source, std::string name);
  Result<void> read_file_header();
  Result<std::optional<CapturedDatagram>> next_pcapng();
  Result<std::optional<CapturedDatagram>> next_pcap();
  Result<void> read_section_header(uint64_t offset);
  void read_interface(std::span<const uint8_t> body);
  // Turns one link-layer packet into a datagram; false when it is not one (counted).
  bool decode_packet(const Interface& iface, std::span<const uint8_t> data, uint32_t original,
                     CapturedDatagram& out);
  uint16_t u16(const uint8_t* p) const;
  uint32_t u32(const uint8_t* p) const;
  Error damaged(uint64_t offset, std::string_view what) const;

  std::unique_ptr<Source> source_;
  std::string name_;
  bool pcapng_ = true;
  bool swapped_ = false;  // the current section's byte order differs from the host's
  std::vector<Interface> interfaces_;
  std::vector<std::string> comments_;
  std::vector<uint8_t> block_;
  CaptureReadStats stats_;
};

}  // namespace orvane::capture

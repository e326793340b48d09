// The sensor's FPGA registers and RAM blocks that the host uses, and the four request builders.
//
// A request is opcode 1 (read) or 2 (write) with header_flags 0; the sensor answers each with a
// ResponseMessage (opcode 3) carrying the same sequence_id, whose raw payload holds the value of
// a register read (ceil(width / 8) bytes) or the words of a RAM read, little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace orvane::protocol {

struct RegisterDef {
  std::string_view name;   // "push_dest_ip"
  std::string_view group;  // "network"; the qualified name is group::name
  uint8_t space;           // target_id of requests; 1 for every register used here
  uint16_t address;
  uint16_t width;  // bits; the value occupies ceil(width / 8) bytes, little-endian
  bool host_readable;
  bool host_writable;

  constexpr size_t byte_len() const { return (width + 7u) / 8u; }
  std::string qualified_name() const;
};

struct RamDef {
  std::string_view name;   // "whitening_filter_weights_0"
  std::string_view group;  // "dsp"
  uint32_t depth;          // words
  uint16_t word_width;     // bits per word (word_bits of requests)
  uint8_t ram_number;      // target_id of requests
  bool host_writable;
  bool host_readable;

  constexpr size_t word_bytes() const { return (word_width + 7u) / 8u; }
  std::string qualified_name() const;
};

namespace registers {
inline constexpr RegisterDef kPushDestIp{"push_dest_ip", "network", 1, 0x24E0, 32, false, true};
inline constexpr RegisterDef kSetSysTime{"set_sys_time", "system_time", 1, 0x1000, 96, false, true};
inline constexpr RegisterDef kInternalSysTime{
    "internal_sys_time", "system_time", 1, 0x1100, 96, true, false};
inline constexpr RegisterDef kTimeOffset{"offset", "system_time", 1, 0x1200, 96, false, true};
inline constexpr RegisterDef kMajorFpga{"major_fpga", "yaml_version", 1, 0x0000, 8, true, false};
}  // namespace registers

namespace rams {
inline constexpr size_t kWhiteningChannels = 8;
// dsp::whitening_filter_weights_<channel>: 4096 one-byte words, RAM number channel + 15,
// written by background-noise calibration, not readable by the host.
inline constexpr std::array<RamDef, kWhiteningChannels> kWhiteningFilterWeights = {{
    {"whitening_filter_weights_0", "dsp", 4096, 8, 15, true, false},
    {"whitening_filter_weights_1", "dsp", 4096, 8, 16, true, false},
    {"whitening_filter_weights_2", "dsp", 4096, 8, 17, true, false},
    {"whitening_filter_weights_3", "dsp", 4096, 8, 18, true, false},
    {"whitening_filter_weights_4", "dsp", 4096, 8, 19, true, false},
    {"whitening_filter_weights_5", "dsp", 4096, 8, 20, true, false},
    {"whitening_filter_weights_6", "dsp", 4096, 8, 21, true, false},
    {"whitening_filter_weights_7", "dsp", 4096, 8, 22, true, false},
}};
}  // namespace rams

// A 13-byte read request for one register.
std::vector<uint8_t> build_register_read(const RegisterDef& reg, uint16_t sequence_id);
// A write request carrying exactly ceil(width / 8) value bytes, least significant first; bits
// above the width in the last byte are cleared.
Result<std::vector<uint8_t>> build_register_write(const RegisterDef& reg,
                                                  std::span<const uint8_t> value,
                                                  uint16_t sequence_id);
// A read request for `word_count` words starting at `first_word`.
std::vector<uint8_t> build_ram_read(const RamDef& ram, uint16_t first_word, uint16_t word_count,
                                    uint16_t sequence_id);
// A write request carrying `words` unchanged: a whole number of words, at most 65535 of them.
Result<std::vector<uint8_t>> build_ram_write(const RamDef& ram, uint16_t first_word,
                                             std::span<const uint8_t> words, uint16_t sequence_id);

}  // namespace orvane::protocol

// The CDR serialisation of the ROS 2 messages we send and record: little-endian XCDR1 (the
// representation ROS 2 speaks) with its 4-byte encapsulation header 00 01 00 00, written
// straight from the messages the builders make (the idlc-generated structs of
// dds/ros_types.idl). The DDS publisher hands these bytes to Cyclone DDS as they are
// (dds/raw_cdr.h) and the MCAP writer stores them as message data, so both carry the same
// bytes for the same frame.
//
// The rules: every primitive aligned to its size relative to the first byte after the
// encapsulation header (8 for float64), a string as a uint32 length counting its NUL, the
// characters and the NUL, a sequence as a uint32 element count and the elements, booleans as
// one byte 0 or 1. No padding follows the last field.
//
// Threads: a CdrBuffer belongs to one thread; the serialise functions share no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "dds/ros_types.h"

namespace orvane::dds {

// A growing byte buffer that CDR is written into. Reused from message to message: once it has
// held a message as large as the current one, writing allocates nothing.
class CdrBuffer {
 public:
  // Empties the buffer and writes the encapsulation header.
  void start();

  void u8(uint8_t v) { put(&v, 1, 1); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void u16(uint16_t v) { put(&v, 2, 2); }
  void u32(uint32_t v) { put(&v, 4, 4); }
  void i32(int32_t v) { put(&v, 4, 4); }
  void f64(double v) { put(&v, 8, 8); }
  // A string; a null pointer is written as the empty string.
  void string(const char* s);
  // Raw bytes, no alignment (the body of a sequence<uint8>).
  void bytes(const uint8_t* data, std::size_t n) { put(data, n, 1); }

  std::span<const uint8_t> view() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }

 private:
  void put(const void* v, std::size_t n, std::size_t alignment);
  void grow(std::size_t needed);

  std::unique_ptr<uint8_t[]> data_;
  std::size_t size_ = 0, capacity_ = 0;
};

// The encapsulation header of little-endian XCDR1 (CDR_LE, no options).
inline constexpr uint8_t kCdrLittleEndianHeader[4] = {0x00, 0x01, 0x00, 0x00};

// Each writes the whole message, header included, into `out` (started anew) and returns the
// bytes (valid until `out` changes).
std::span<const uint8_t> serialize(const sensor_msgs_msg_dds__PointCloud2_& m, CdrBuffer& out);
std::span<const uint8_t> serialize(const diagnostic_msgs_msg_dds__DiagnosticArray_& m,
                                   CdrBuffer& out);
std::span<const uint8_t> serialize(const tf2_msgs_msg_dds__TFMessage_& m, CdrBuffer& out);
std::span<const uint8_t> serialize(const geometry_msgs_msg_dds__TwistWithCovarianceStamped_& m,
                                   CdrBuffer& out);

}  // namespace orvane::dds

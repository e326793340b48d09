/*
 * Turns ROS 2 message structs into CDR bytes in a reusable buffer. Each serialize overload calls
 * start() and then appends the fields in the order of the message definition; CDR carries no field
 * tags, so that order is the format. All writes end in CdrBuffer::put, which pads, grows and
 * copies. The returned span points into the buffer, so the next message written there invalidates
 * it.
 */
#include "dds/ros_cdr.h"

#include <algorithm>
#include <bit>

namespace orvane::dds {

// put copies values as they lie in memory, without swapping bytes.
static_assert(std::endian::native == std::endian::little, "CDR is written little-endian");

namespace {

constexpr std::size_t kHeaderSize = sizeof kCdrLittleEndianHeader;

void header(const std_msgs_msg_dds__Header_& h, CdrBuffer& out) {
  out.i32(h.stamp.sec);
  out.u32(h.stamp.nanosec);
  out.string(h.frame_id);
}

}  // namespace

// The size is cleared before growing, so a reallocation doesn't copy the previous message. The
// capacity is kept.
void CdrBuffer::start() {
  size_ = 0;
  grow(kHeaderSize);
  std::memcpy(data_.get(), kCdrLittleEndianHeader, kHeaderSize);
  size_ = kHeaderSize;
}

void CdrBuffer::grow(std::size_t needed) {
  if (needed <= capacity_) return;
  // Headroom, so messages of slightly varying size settle on one buffer.
  const std::size_t capacity = std::max({needed, capacity_ + capacity_ / 2, std::size_t{256}});
  // Left uninitialised: the bytes in use are copied over, and put writes the rest, padding
  // included, before view() exposes it.
  auto bigger = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = capacity;
}

// Needs start() first, as the offset subtracts the header size. Example: a u32 after 18 body bytes
// gets (4 - 18 % 4) % 4 = 2 padding bytes and lands at 20. Padding is zeroed so equal messages
// give equal bytes. With n = 0 the pointer may be null.
void CdrBuffer::put(const void* v, std::size_t n, std::size_t alignment) {
  // Alignment counts from the first byte after the encapsulation header.
  const std::size_t offset = size_ - kHeaderSize;
  const std::size_t pad = (alignment - offset % alignment) % alignment;
  grow(size_ + pad + n);
  std::memset(data_.get() + size_, 0, pad);
  size_ += pad;
  if (n > 0) std::memcpy(data_.get() + size_, v, n);
  size_ += n;
}

// "map" is written as length 4, three characters and a NUL; null or "" as length 1 and a NUL.
void CdrBuffer::string(const char* s) {
  const std::size_t n = s == nullptr ? 0 : std::strlen(s);
  u32(static_cast<uint32_t>(n + 1));
  if (n > 0) bytes(reinterpret_cast<const uint8_t*>(s), n);
  u8(0);
}

std::span<const uint8_t> serialize(const sensor_msgs_msg_dds__PointCloud2_& m, CdrBuffer& out) {
  out.start();
  header(m.header, out);
  out.u32(m.height);
  out.u32(m.width);
  out.u32(m.fields._length);
  for (uint32_t i = 0; i < m.fields._length; ++i) {
    const auto& f = m.fields._buffer[i];
    out.string(f.name);
    out.u32(f.offset);
    out.u8(f.datatype);
    out.u32(f.count);
  }
  out.boolean(m.is_bigendian);
  out.u32(m.point_step);
  out.u32(m.row_step);
  out.u32(m.data._length);
  out.bytes(m.data._buffer, m.data._length);
  out.boolean(m.is_dense);
  return out.view();
}

std::span<const uint8_t> serialize(const diagnostic_msgs_msg_dds__DiagnosticArray_& m,
                                   CdrBuffer& out) {
  out.start();
  header(m.header, out);
  out.u32(m.status._length);
  for (uint32_t i = 0; i < m.status._length; ++i) {
    const auto& s = m.status._buffer[i];
    out.u8(s.level);
    out.string(s.name);
    out.string(s.message);
    out.string(s.hardware_id);
    out.u32(s.values._length);
    for (uint32_t j = 0; j < s.values._length; ++j) {
      out.string(s.values._buffer[j].key);
      out.string(s.values._buffer[j].value);
    }
  }
  return out.view();
}

std::span<const uint8_t> serialize(const tf2_msgs_msg_dds__TFMessage_& m, CdrBuffer& out) {
  out.start();
  out.u32(m.transforms._length);
  for (uint32_t i = 0; i < m.transforms._length; ++i) {
    const auto& t = m.transforms._buffer[i];
    header(t.header, out);
    out.string(t.child_frame_id);
    const auto& tr = t.transform.translation;
    const auto& r = t.transform.rotation;
    for (double v : {tr.x, tr.y, tr.z, r.x, r.y, r.z, r.w}) out.f64(v);
  }
  return out.view();
}

std::span<const uint8_t> serialize(const geometry_msgs_msg_dds__TwistWithCovarianceStamped_& m,
                                   CdrBuffer& out) {
  out.start();
  header(m.header, out);
  const auto& t = m.twist.twist;
  for (double v : {t.linear.x, t.linear.y, t.linear.z, t.angular.x, t.angular.y, t.angular.z}) {
    out.f64(v);
  }
  // A fixed-size array, so no element count goes before it, unlike a sequence.
  for (double v : m.twist.covariance) out.f64(v);
  return out.view();
}

}  // namespace orvane::dds

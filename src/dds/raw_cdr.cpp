/*
 * Hands already serialised messages to Cyclone DDS through a minimal sertype and serdata of its
 * own. RawCdrType::write wraps the caller's bytes in a BorrowedCdr and passes it to
 * dds_forwardcdr; Cyclone then reads them back through the serdata callbacks, by copy or by
 * reference. The two operation tables are constants shared by every RawCdrType.
 */
#include "dds/raw_cdr.h"

#include <cstring>

#include <dds/ddsi/ddsi_serdata.h>

namespace orvane::dds {
namespace {

// A serdata that borrows serialised bytes for the length of one write.
struct BorrowedCdr {
  // Must stay the first member: the callbacks get a pointer to it and cast that back to the whole
  // BorrowedCdr.
  ddsi_serdata base;
  const uint8_t* bytes;
  uint32_t size;
};

const BorrowedCdr& borrowed(const ddsi_serdata* d) {
  return *reinterpret_cast<const BorrowedCdr*>(d);
}

uint32_t get_size(const ddsi_serdata* d) { return borrowed(d).size; }

void to_ser(const ddsi_serdata* d, size_t off, size_t sz, void* buf) {
  std::memcpy(buf, borrowed(d).bytes + off, sz);
}

// Lends a pointer into the borrowed bytes instead of copying. The extra reference keeps the
// serdata alive until to_ser_unref drops it.
ddsi_serdata* to_ser_ref(const ddsi_serdata* d, size_t off, size_t sz, ddsrt_iovec_t* ref) {
  ref->iov_base = const_cast<uint8_t*>(borrowed(d).bytes + off);
  ref->iov_len = static_cast<ddsrt_iov_len_t>(sz);
  return ddsi_serdata_ref(d);
}

void to_ser_unref(ddsi_serdata* d, const ddsrt_iovec_t*) { ddsi_serdata_unref(d); }

bool eqkey(const ddsi_serdata*, const ddsi_serdata*) { return true; }  // keyless types

void free_serdata(ddsi_serdata* d) { delete reinterpret_cast<BorrowedCdr*>(d); }

const ddsi_serdata_ops kSerdataOps = [] {
  ddsi_serdata_ops ops{};
  ops.eqkey = eqkey;
  ops.get_size = get_size;
  ops.to_ser = to_ser;
  ops.to_ser_ref = to_ser_ref;
  ops.to_ser_unref = to_ser_unref;
  ops.free = free_serdata;
  return ops;
}();

// The type exists only to carry bytes into dds_forwardcdr: it has no samples of its own.
void free_type(ddsi_sertype*) {}
// No samples exist for this type, so the sample callbacks have nothing to do.
void zero_samples(const ddsi_sertype*, void*, size_t) {}
void realloc_samples(void**, const ddsi_sertype*, void*, size_t, size_t) {}
void free_samples(const ddsi_sertype*, void**, size_t, dds_free_op_t) {}
// Identity is enough, and the constant hash agrees with it: equal types hash alike.
bool equal(const ddsi_sertype* a, const ddsi_sertype* b) { return a == b; }
uint32_t hash(const ddsi_sertype*) { return 0; }

const ddsi_sertype_ops kSertypeOps = [] {
  ddsi_sertype_ops ops{};
  ops.version = ddsi_sertype_v0;
  ops.free = free_type;
  ops.zero_samples = zero_samples;
  ops.realloc_samples = realloc_samples;
  ops.free_samples = free_samples;
  ops.equal = equal;
  ops.hash = hash;
  return ops;
}();

}  // namespace

RawCdrType::RawCdrType(const char* type_name) {
  ddsi_sertype_init(&type_, type_name, &kSertypeOps, &kSerdataOps, true);
}

RawCdrType::~RawCdrType() { ddsi_sertype_fini(&type_); }

dds_return_t RawCdrType::write(dds_entity_t writer, std::span<const uint8_t> cdr,
                               int64_t source_ns) const {
  auto* d = new BorrowedCdr{{}, cdr.data(), static_cast<uint32_t>(cdr.size())};
  ddsi_serdata_init(&d->base, &type_, SDK_DATA);
  // Set after ddsi_serdata_init, which fills in the base itself.
  d->base.timestamp.v = source_ns;
  d->base.statusinfo = 0;
  // dds_forwardcdr takes over the one reference.
  return dds_forwardcdr(writer, &d->base);
}

}  // namespace orvane::dds

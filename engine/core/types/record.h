// Records in the SQLite record format: a header (its own size as a varint,
// then one serial-type varint per column) followed by the column data. Every
// row, index key and sorter entry is one.
//
// ImmutableRecord owns one record's bytes. The readers in `immutable_record`
// work on any payload slice, keep no state and parse the header from the
// start on every call; the ValueRefs they return borrow the payload. Bad bytes
// are always a returned error (Corrupt for damage, InternalError for a caller
// asking beyond the record), never a stop of the process.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/types/value.h"

namespace qorda_core::types {

using Payload = std::span<const std::uint8_t>;

class ImmutableRecord {
 public:
  // An empty (invalidated) record with no buffer.
  ImmutableRecord() = default;
  // A copy holds the bytes only; the column spots are found again when
  // asked for.
  ImmutableRecord(const ImmutableRecord& o) : payload_(o.payload_) {}
  ImmutableRecord& operator=(const ImmutableRecord& o) {
    if (this != &o) {
      payload_ = o.payload_;
      forget_spots();
    }
    return *this;
  }
  ImmutableRecord(ImmutableRecord&&) noexcept = default;
  ImmutableRecord& operator=(ImmutableRecord&&) noexcept = default;
  ~ImmutableRecord() = default;

  // An empty record with exactly `capacity` bytes reserved; OutOfMemory when
  // the reservation fails.
  static VResult<ImmutableRecord> with_capacity(std::size_t capacity);

  // Builds the record of the values in order, in one allocation of exactly
  // the final size. OutOfMemory when it cannot be allocated.
  static VResult<ImmutableRecord> from_values(std::span<const ValueRef> values);
  static VResult<ImmutableRecord> from_values(std::span<const Value> values);
  static VResult<ImmutableRecord> from_values(std::span<const Value* const> values);
  static VResult<ImmutableRecord> from_values(std::initializer_list<ValueRef> values) {
    return from_values(std::span<const ValueRef>(values.begin(), values.size()));
  }
  // The same over `count` values produced by `value_at(i)` (a ValueRef that
  // must stay valid until the call returns); each index is asked twice.
  template <class F>
  static VResult<ImmutableRecord> from_value_fn(std::size_t count, F&& value_at);
  // The same, written over this record and reusing its buffer when it is
  // large enough, so one record rebuilt row after row allocates once. The
  // values must not borrow this record's bytes. OutOfMemory leaves it
  // invalidated.
  template <class F>
  VResult<void> assign_from_value_fn(std::size_t count, F&& value_at);

  // Appends raw record bytes (a record loaded from a page cell, or copied
  // for a saved position). The buffer grows to max(2 x capacity, needed, 8);
  // OutOfMemory leaves the payload unchanged.
  VResult<void> start_serialization(std::span<const std::uint8_t> bytes);

  // Replaces the payload with `bytes` when they fit the buffer already
  // reserved, with no allocation; false, and nothing changed, when they do
  // not. The refill of one record object row after row.
  bool refill(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > payload_.capacity()) return false;
    payload_.assign(bytes.begin(), bytes.end());
    forget_spots();
    return true;
  }

  Payload get_payload() const { return payload_; }
  std::vector<std::uint8_t> into_payload() && {
    forget_spots();
    return std::move(payload_);
  }
  std::size_t capacity() const { return payload_.capacity(); }

  // An empty payload is an invalidated record. Invalidating keeps the
  // buffer's capacity, so one record object is refilled row after row.
  bool is_invalidated() const { return payload_.empty(); }
  void invalidate() {
    payload_.clear();
    forget_spots();
  }

  // Where column `index` lies: its serial type and the offset of its bytes
  // in the payload. The header is decoded once per payload, as far as the
  // columns asked for so far, so the reads of several columns of one row
  // walk it once. Answers like a walk from the start of the header:
  // `absent` when the header ends before the column; nullopt for anything
  // unusual before it (a broken varint, a reserved serial type of an
  // earlier column, data offsets past the payload), which the checked
  // readers report. The column's own serial type is answered as it is.
  // The spots are kept beside the bytes and belong to one reader at a
  // time, as the record object itself does.
  struct ColumnSpot {
    std::uint64_t serial = 0;
    std::size_t at = 0;
    bool absent = false;
  };
  std::optional<ColumnSpot> column_spot(std::size_t index) const;

  // "ImmutableRecord { payload: [1, 8] }"; longer than 20 bytes:
  // "[...20 bytes...] ... (N bytes total)".
  std::string debug() const;

  // Readers over the payload (see immutable_record below).
  VResult<ValueRef> get_value(std::size_t index) const;
  std::optional<ValueRef> get_value_opt(std::size_t index) const;
  VResult<std::vector<ValueRef>> get_values() const;
  VResult<std::pair<ValueRef, ValueRef>> get_two_values(std::size_t first,
                                                        std::size_t second) const;
  // Columns start..end-1; fewer (possibly none) when the record is shorter.
  VResult<std::vector<ValueRef>> get_values_range(std::size_t start, std::size_t end) const;
  std::size_t column_count() const;

  bool operator==(const ImmutableRecord& o) const { return payload_ == o.payload_; }

 private:
  struct Column {
    std::uint8_t serial[9];
    std::uint8_t serial_len;
  };
  using ColumnAt = ValueRef (*)(const void* ctx, std::size_t i);
  static VResult<void> build(ImmutableRecord& into, std::size_t count, const void* ctx,
                             ColumnAt at);

  // The header as decoded so far; reset whenever the payload changes.
  struct Spots {
    enum class Stop : std::uint8_t { More, End, Unusual };
    std::vector<ColumnSpot> found;  // columns 0 .. count-1, then room
    std::size_t count = 0;
    std::size_t header_pos = 0;  // next serial type to read; 0: header not read
    std::size_t header_end = 0;
    std::uint64_t data = 0;  // offset of the next column's bytes
    Stop stop = Stop::More;
  };
  void forget_spots() {
    if (spots_) {
      spots_->count = 0;
      spots_->header_pos = 0;
      spots_->stop = Spots::Stop::More;
    }
  }
  std::optional<ColumnSpot> decode_spots(std::size_t index) const;

  std::vector<std::uint8_t> payload_;
  mutable std::unique_ptr<Spots> spots_;
};

inline std::optional<ImmutableRecord::ColumnSpot> ImmutableRecord::column_spot(
    std::size_t index) const {
  if (spots_ && index < spots_->count) return spots_->found[index];
  return decode_spots(index);
}

template <class F>
VResult<ImmutableRecord> ImmutableRecord::from_value_fn(std::size_t count, F&& value_at) {
  ImmutableRecord r;
  TRY(r.assign_from_value_fn(count, std::forward<F>(value_at)));
  return r;
}

template <class F>
VResult<void> ImmutableRecord::assign_from_value_fn(std::size_t count, F&& value_at) {
  auto* fn = &value_at;
  return build(*this, count, fn, [](const void* ctx, std::size_t i) -> ValueRef {
    return (*static_cast<std::remove_reference_t<F>*>(const_cast<void*>(ctx)))(i);
  });
}

// Lazy walk over the columns of one record.
class ValueIterator {
 public:
  // Parses the header size; fails like the readers' common steps.
  static VResult<ValueIterator> create(Payload payload);

  // The next column, an error for it, or nullopt at the end. A bad
  // serial-type varint yields "Invalid varint" and ends the walk.
  std::optional<VResult<ValueRef>> next();
  // At most this many items remain (the complete serial-type varints left).
  std::size_t size_hint() const;

 private:
  ValueIterator(Payload header, Payload data) : header_(header), data_(data) {}
  Payload header_;  // serial-type bytes not yet read
  Payload data_;    // data bytes not yet read
};

namespace immutable_record {

VResult<ValueRef> value(Payload payload, std::size_t index);
std::optional<ValueRef> value_opt(Payload payload, std::size_t index);
// nullopt when the record has no columns; an empty payload is an error.
VResult<std::optional<ValueRef>> last_value(Payload payload);
VResult<std::pair<ValueRef, ValueRef>> two_values(Payload payload, std::size_t first,
                                                  std::size_t second);
VResult<std::tuple<ValueRef, ValueRef, ValueRef>> three_values(Payload payload, std::size_t first,
                                                               std::size_t second,
                                                               std::size_t third);
VResult<std::vector<ValueRef>> values(Payload payload);
VResult<std::vector<Value>> values_owned(Payload payload);
VResult<std::vector<ValueRef>> values_range(Payload payload, std::size_t start, std::size_t end);
// Never fails: a broken header counts what is complete (0 when the header
// size itself is broken).
std::size_t column_count(Payload payload);
VResult<bool> contains_null(Payload payload);

}  // namespace immutable_record

// The serial type a writer chooses for a value.
std::uint64_t serial_type_of(const ValueRef& v);
// Data bytes of a serial type (0 for the reserved types 10 and 11).
std::uint64_t serial_type_size(std::uint64_t serial_type);

}  // namespace qorda_core::types

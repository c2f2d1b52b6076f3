// Column values: the dense per-value-row sequences of a columnar file and the
// three u64 codecs that store them (bitpacked, linear, blockwise linear), plus
// the order-preserving mappings that store every numeric type as u64.
//
// Stored u64 sequence: codec byte, `ColumnStats` as four VInts (min, gcd,
// amplitude, rows), codec body. Readers are immutable, shared by pointer and
// safe from any thread; they keep a shared view of the bytes. Opening checks
// every width, length and block entry against the bytes, so a damaged body is
// an invalid-data error, never a read outside the bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "fulltext/bitpacker.h"
#include "fulltext/bytes.h"
#include "fulltext/document.h"
#include "fulltext/error.h"
#include "fulltext/values.h"
#include "fulltext/vint.h"

namespace ombry::fulltext::columnar {

using u128 = unsigned __int128;

// A value source that can be walked any number of times: each call pushes
// every value, in order, into the sink.
template <class T>
using Iterable = std::function<void(const std::function<void(T)>&)>;

template <class T>
Iterable<T> iterable_of(const std::vector<T>& values) {
  return [&values](const std::function<void(T)>& sink) {
    for (const T& v : values) sink(v);
  };
}

template <class T>
class ColumnValues {
 public:
  virtual ~ColumnValues() = default;
  // idx below num_vals().
  virtual T get_val(uint32_t idx) const = 0;
  virtual T min_value() const = 0;
  virtual T max_value() const = 0;
  virtual uint32_t num_vals() const = 0;

  // The value rows r of [from, to) with low <= get_val(r) <= high, ascending,
  // replacing the content of `out`.
  virtual void get_row_ids_for_value_range(T low, T high, uint32_t from, uint32_t to,
                                           std::vector<uint32_t>& out) const = 0;

  void get_vals(std::span<const uint32_t> idx, std::span<T> out) const {
    if (idx.size() != out.size()) fatal("assertion failed: indexes.len() == output.len()");
    size_t k = 0;
    for (; k + 4 <= idx.size(); k += 4) {
      out[k] = get_val(idx[k]);
      out[k + 1] = get_val(idx[k + 1]);
      out[k + 2] = get_val(idx[k + 2]);
      out[k + 3] = get_val(idx[k + 3]);
    }
    for (; k < idx.size(); ++k) out[k] = get_val(idx[k]);
  }
  void get_vals_opt(std::span<const uint32_t> idx, std::span<std::optional<T>> out) const {
    if (idx.size() != out.size()) fatal("assertion failed: indexes.len() == output.len()");
    for (size_t k = 0; k < idx.size(); ++k) out[k] = get_val(idx[k]);
  }
  void get_range(uint32_t start, std::span<T> out) const {
    for (size_t k = 0; k < out.size(); ++k) out[k] = get_val(start + static_cast<uint32_t>(k));
  }
  std::vector<T> to_vec() const {
    std::vector<T> v;
    v.reserve(num_vals());
    for (uint32_t i = 0; i < num_vals(); ++i) v.push_back(get_val(i));
    return v;
  }
  // Every value in row order as an Iterable (the column must outlive it).
  Iterable<T> iterable() const {
    return [this](const std::function<void(T)>& sink) {
      for (uint32_t i = 0; i < num_vals(); ++i) sink(get_val(i));
    };
  }
};

template <class T>
using ColumnValuesPtr = std::shared_ptr<const ColumnValues<T>>;

// ---- statistics ----

struct ColumnStats {
  uint64_t gcd = 1;
  uint64_t min_value = 0;
  uint64_t max_value = 0;
  uint32_t num_rows = 0;

  uint64_t amplitude() const { return (max_value - min_value) / gcd; }
  void serialize(std::vector<uint8_t>& out) const;
  static Result<ColumnStats, IoError> deserialize(ByteReader& r);
  size_t num_bytes() const;
  bool operator==(const ColumnStats&) const = default;
};

class StatsCollector {
 public:
  void collect(uint64_t v);
  ColumnStats stats() const;

 private:
  std::optional<std::pair<uint64_t, uint64_t>> min_max_;
  std::optional<uint64_t> first_;
  std::optional<uint64_t> gcd_;
  uint32_t count_ = 0;
};

// 0 for 0, the significant bits below 2^56, and 64 from 2^56 on.
inline uint8_t codec_num_bits(uint64_t v) {
  uint8_t b = compute_num_bits(v);
  return b > 56 ? 64 : b;
}
size_t vint_len(uint64_t v);

// y = intercept + (slope * x) >> 32 with a signed 32.32 fixed-point slope.
struct Line {
  uint64_t slope = 0;
  uint64_t intercept = 0;
  uint64_t eval(uint32_t x) const {
    const int64_t p = static_cast<int64_t>(slope * static_cast<uint64_t>(x));
    return intercept + static_cast<uint64_t>(p >> 32);
  }
  // At least one value.
  static Line train(std::span<const uint64_t> ys);
  bool operator==(const Line&) const = default;
};

enum class CodecType : uint8_t { Bitpacked = 0, Linear = 1, BlockwiseLinear = 2 };

inline constexpr uint32_t kBlockwiseBlockLen = 512;

// Chooses the smallest allowed codec by estimate (earlier wins ties) and
// appends codec byte, statistics and body.
Result<void, IoError> serialize_u64_based_column_values(const Iterable<uint64_t>& values,
                                                        std::span<const CodecType> codecs,
                                                        std::vector<uint8_t>& out);
Result<void, IoError> serialize_u32_based_column_values(const Iterable<uint32_t>& values,
                                                        std::span<const CodecType> codecs,
                                                        std::vector<uint8_t>& out);
inline constexpr CodecType kNumericCodecs[] = {CodecType::Bitpacked, CodecType::BlockwiseLinear};
inline constexpr CodecType kOffsetCodecs[] = {CodecType::Bitpacked, CodecType::Linear};

// The raw u64 reader of a stored sequence (codec byte first).
Result<ColumnValuesPtr<uint64_t>, IoError> load_u64_column_values(const OwnedBytes& bytes);

// ---- order-preserving mappings ----

inline uint64_t to_u64(uint64_t v) { return v; }
inline uint64_t to_u64(uint32_t v) { return v; }
inline uint64_t to_u64(int64_t v) { return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63); }
inline uint64_t to_u64(DateTime v) { return to_u64(v.nanos); }
inline uint64_t to_u64(bool v) { return v ? 1 : 0; }
inline uint64_t to_u64(double v) {
  const uint64_t b = std::bit_cast<uint64_t>(v);
  return (b >> 63) == 0 ? (b | (uint64_t{1} << 63)) : ~b;
}

template <class T>
T value_from_u64(uint64_t u);
template <>
inline uint64_t value_from_u64<uint64_t>(uint64_t u) {
  return u;
}
template <>
inline uint32_t value_from_u64<uint32_t>(uint64_t u) {
  return static_cast<uint32_t>(u);
}
template <>
inline int64_t value_from_u64<int64_t>(uint64_t u) {
  return static_cast<int64_t>(u ^ (uint64_t{1} << 63));
}
template <>
inline DateTime value_from_u64<DateTime>(uint64_t u) {
  return DateTime{value_from_u64<int64_t>(u)};
}
template <>
inline bool value_from_u64<bool>(uint64_t u) {
  return u != 0;
}
template <>
inline double value_from_u64<double>(uint64_t u) {
  return std::bit_cast<double>((u >> 63) != 0 ? (u & ~(uint64_t{1} << 63)) : ~u);
}

inline u128 ip_to_u128(const IpV6& ip) {
  u128 v = 0;
  for (uint8_t b : ip.bytes) v = (v << 8) | b;
  return v;
}
inline IpV6 ip_from_u128(u128 v) {
  IpV6 ip;
  for (int i = 15; i >= 0; --i) {
    ip.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return ip;
}

// Value type T seen as its internal u64 form, and back.
template <class T>
struct ToInternal {
  static uint64_t forward(T v) { return to_u64(v); }
  static T backward(uint64_t u) { return value_from_u64<T>(u); }
};
template <class M>
struct Inverter {
  template <class X>
  static auto forward(X v) {
    return M::backward(v);
  }
  template <class X>
  static auto backward(X v) {
    return M::forward(v);
  }
};
int64_t f64_to_i64_saturating(double v);
uint64_t f64_to_u64_saturating(double v);
struct MapI64ToF64 {
  static double forward(int64_t v) { return static_cast<double>(v); }
  static int64_t backward(double v) { return f64_to_i64_saturating(v); }
};
struct MapU64ToF64 {
  static double forward(uint64_t v) { return static_cast<double>(v); }
  static uint64_t backward(double v) { return f64_to_u64_saturating(v); }
};
struct MapI64ToU64 {
  static uint64_t forward(int64_t v) { return static_cast<uint64_t>(v); }
  static int64_t backward(uint64_t v) { return static_cast<int64_t>(v); }
};
struct MapU64ToI64 {
  static int64_t forward(uint64_t v) { return static_cast<int64_t>(v); }
  static uint64_t backward(int64_t v) { return static_cast<uint64_t>(v); }
};
struct IpToInternal {
  static u128 forward(const IpV6& v) { return ip_to_u128(v); }
  static IpV6 backward(u128 u) { return ip_from_u128(u); }
};

// Presents a column of From as a column of To through a strictly increasing
// mapping M (To forward(From), From backward(To)).
template <class To, class From, class M>
class MonotonicMappingColumn final : public ColumnValues<To> {
 public:
  explicit MonotonicMappingColumn(ColumnValuesPtr<From> inner) : inner_(std::move(inner)) {}
  To get_val(uint32_t i) const override { return M::forward(inner_->get_val(i)); }
  To min_value() const override { return M::forward(inner_->min_value()); }
  To max_value() const override { return M::forward(inner_->max_value()); }
  uint32_t num_vals() const override { return inner_->num_vals(); }
  void get_row_ids_for_value_range(To low, To high, uint32_t from, uint32_t to,
                                   std::vector<uint32_t>& out) const override {
    inner_->get_row_ids_for_value_range(M::backward(low), M::backward(high), from, to, out);
  }

 private:
  ColumnValuesPtr<From> inner_;
};

// A stored u64 sequence opened as T (the inverse of T's internal mapping).
template <class T>
ColumnValuesPtr<T> map_from_u64(ColumnValuesPtr<uint64_t> raw) {
  if constexpr (std::is_same_v<T, uint64_t>) {
    return raw;
  } else {
    return std::make_shared<MonotonicMappingColumn<T, uint64_t, Inverter<ToInternal<T>>>>(
        std::move(raw));
  }
}
// A typed column seen as its internal u64 form.
template <class T>
ColumnValuesPtr<uint64_t> map_to_u64(ColumnValuesPtr<T> typed) {
  if constexpr (std::is_same_v<T, uint64_t>) {
    return typed;
  } else {
    return std::make_shared<MonotonicMappingColumn<uint64_t, T, ToInternal<T>>>(std::move(typed));
  }
}

template <class T>
Result<ColumnValuesPtr<T>, IoError> load_u64_based_column_values(const OwnedBytes& bytes) {
  auto raw = TRY(load_u64_column_values(bytes));
  return map_from_u64<T>(std::move(raw));
}

}  // namespace ombry::fulltext::columnar

#include "engine/core/incremental/dbsp.h"

#include <openssl/evp.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "common/hex.h"
#include "engine/core/types/compare.h"

namespace qorda_core::incremental {

namespace {

// The DNS name space of name-based UUIDs, 6ba7b810-9dad-11d1-80b4-00c04fd430c8.
constexpr std::uint8_t kDnsNamespace[16] = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                            0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

void append_value(std::string& out, const types::Value& v) {
  switch (v.kind()) {
    case types::ValueKind::Null:
      out += "N:";
      return;
    case types::ValueKind::Numeric:
      if (v.is_integer()) {
        out += "I:";
        out += std::to_string(*v.as_integer());
      } else {
        out += "F:";
        out += std::to_string(std::bit_cast<std::uint64_t>(*v.as_float()));
      }
      return;
    case types::ValueKind::Text:
      out += "T:";
      out += v.as_text().value();
      return;
    case types::ValueKind::Blob:
      out += "B:";
      out += ombry::hex::encode(std::span<const std::uint8_t>(v.as_blob()));
      return;
  }
}

}  // namespace

Hash128 Hash128::of_name(std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Every row of a change is hashed: the digest is looked up once and its
  // context kept per thread, not fetched and made again each time.
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local const Context context;
  EVP_MD_CTX* ctx = context.ctx;
  EVP_DigestInit_ex(ctx, sha1 != nullptr ? sha1 : EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, kDnsNamespace, sizeof kDnsNamespace);
  EVP_DigestUpdate(ctx, name.data(), name.size());
  EVP_DigestFinal_ex(ctx, digest, &len);
  Hash128 h;
  std::memcpy(h.uuid.data(), digest, h.uuid.size());
  h.uuid[6] = static_cast<std::uint8_t>((h.uuid[6] & 0x0F) | 0x50);  // version 5
  h.uuid[8] = static_cast<std::uint8_t>((h.uuid[8] & 0x3F) | 0x80);  // RFC variant
  return h;
}

types::Value equality_key(const types::Value& v) {
  if (!v.is_float()) return v;
  const double f = *v.as_float();
  // Integral and inside the integers' range: 2^63 is exact as a double.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!(f >= -kTwo63 && f < kTwo63) || std::trunc(f) != f) return v;
  return types::Value::integer(static_cast<std::int64_t>(f));
}

Hash128 Hash128::hash_values(std::span<const types::Value> values) {
  std::string name;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) name += '\0';
    append_value(name, values[i]);
  }
  return of_name(name);
}

std::string Hash128::to_hex() const {
  return ombry::hex::encode(std::span<const std::uint8_t>(uuid));
}

HashableRow::HashableRow(std::int64_t rowid, std::vector<types::Value> values)
    : rowid_(rowid), values_(std::move(values)) {
  std::vector<types::Value> keyed;
  keyed.reserve(values_.size() + 1);
  keyed.push_back(types::Value::integer(rowid_));
  keyed.insert(keyed.end(), values_.begin(), values_.end());
  hash_ = Hash128::hash_values(keyed);
}

bool HashableRow::operator==(const HashableRow& other) const {
  if (rowid_ != other.rowid_ || values_.size() != other.values_.size()) return false;
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (!(values_[i] == other.values_[i])) return false;
  }
  return hash_ == other.hash_;
}

bool HashableRowLess::operator()(const HashableRow& a, const HashableRow& b) const {
  if (a.rowid() != b.rowid()) return a.rowid() < b.rowid();
  const auto& av = a.values();
  const auto& bv = b.values();
  const std::size_t n = std::min(av.size(), bv.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::strong_ordering o = types::cmp(av[i].as_ref(), bv[i].as_ref());
    if (o != 0) return o < 0;
  }
  return av.size() < bv.size();
}

std::size_t HashableRowHash::operator()(const HashableRow& r) const {
  std::uint64_t lo = 0, hi = 0;
  std::memcpy(&lo, r.cached_hash().uuid.data(), 8);
  std::memcpy(&hi, r.cached_hash().uuid.data() + 8, 8);
  return static_cast<std::size_t>(lo ^ (hi * 0x9E3779B97F4A7C15ULL));
}

SimpleZSet SimpleZSet::from_delta(const Delta& delta) {
  SimpleZSet z;
  for (const auto& [row, w] : delta.changes) {
    auto it = z.entries_.find(row);
    const std::int64_t old = it == z.entries_.end() ? 0 : it->second;
    const std::int64_t now = old + w;
    if (now == 0) {
      if (it != z.entries_.end()) z.entries_.erase(it);
    } else if (it != z.entries_.end()) {
      it->second = now;
    } else {
      z.entries_.emplace(row, now);
    }
  }
  return z;
}

std::vector<std::pair<HashableRow, std::int64_t>> SimpleZSet::seek(std::int64_t rowid,
                                                                   types::SeekOp op) const {
  std::vector<std::pair<HashableRow, std::int64_t>> out;
  using K = types::SeekOp::Kind;
  std::optional<std::int64_t> target;
  for (const auto& [row, w] : entries_) {
    const std::int64_t r = row.rowid();
    switch (op.kind()) {
      case K::GE:
        if (op.eq_only() ? r == rowid : r >= rowid) {
          if (!target) target = r;
        }
        break;
      case K::GT:
        if (r > rowid && !target) target = r;
        break;
      case K::LE:
        if (op.eq_only() ? r == rowid : r <= rowid) target = r;
        break;
      case K::LT:
        if (r < rowid) target = r;
        break;
    }
  }
  if (!target) return out;
  for (const auto& [row, w] : entries_) {
    if (row.rowid() == *target) out.emplace_back(row, w);
  }
  return out;
}

}  // namespace qorda_core::incremental

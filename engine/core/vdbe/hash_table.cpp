#include "engine/core/vdbe/hash_table.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "engine/core/types/compare.h"

namespace qorda_core::vdbe {

namespace {

using types::CollationSeq;
using types::Value;

// A fast streaming hasher: whole 64-bit words mixed by multiply and rotate,
// a final avalanche. The seed is fixed so that build, probe and DISTINCT
// of one process agree; hashes never leave the statement.
class KeyHasher {
 public:
  void word(std::uint64_t w) {
    h_ ^= std::rotl(w * kMul1, 31) * kMul2;
    h_ = std::rotl(h_, 27) * 5 + 0x52dce729;
  }
  void byte(std::uint8_t b) { word(b | 0x100u); }
  void bytes(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, s.data() + i, 8);
      word(w);
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, s.data() + i, s.size() - i);
    // The length closes the run, so "ab" + "c" and "a" + "bc" differ.
    word(tail ^ (static_cast<std::uint64_t>(s.size()) << 56));
  }
  std::uint64_t finish() const {
    std::uint64_t h = h_;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
  }

 private:
  static constexpr std::uint64_t kMul1 = 0x87c37b91114253d5ULL;
  static constexpr std::uint64_t kMul2 = 0x4cf5ad432745937fULL;
  std::uint64_t h_ = 0x9e3779b97f4a7c15ULL;
};

// A number's canonical form: the float bits when the value is a float or
// an integer a double holds exactly, so 1 and 1.0 hash alike.
void hash_number(KeyHasher& h, const Value& v) {
  if (auto i = v.as_integer()) {
    const auto d = static_cast<double>(*i);
    // 2^63 as a double converts back out of range: keep the integer tag.
    if (d < 9223372036854775808.0 && d >= -9223372036854775808.0 &&
        static_cast<std::int64_t>(d) == *i) {
      h.byte(2);
      h.word(std::bit_cast<std::uint64_t>(d == 0.0 ? 0.0 : d));
      return;
    }
    h.byte(1);
    h.word(static_cast<std::uint64_t>(*i));
    return;
  }
  const double d = v.as_float().value_or(0.0);
  h.byte(2);
  h.word(std::bit_cast<std::uint64_t>(d == 0.0 ? 0.0 : d));
}

std::string_view blob_view(const types::Blob& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

void hash_text(KeyHasher& h, std::string_view text, CollationSeq c) {
  h.byte(3);
  if (c.kind() == CollationSeq::Kind::NoCase) {
    // Texts equal under NOCASE have equal length and equal folded bytes.
    h.word(text.size());
    const std::size_t nul = text.find('\0');
    h.bytes(c.hash_key(nul == std::string_view::npos ? text : text.substr(0, nul + 1)));
    return;
  }
  if (c.kind() == CollationSeq::Kind::Unset || c.kind() == CollationSeq::Kind::Binary) {
    h.bytes(text);
    return;
  }
  h.bytes(c.hash_key(text));
}

}  // namespace

std::string_view hash_table_state_name(HashTableState s) {
  switch (s) {
    case HashTableState::Building:
      return "Building";
    case HashTableState::Probing:
      return "Probing";
    case HashTableState::Spilled:
      return "Spilled";
    case HashTableState::GraceProcessing:
      return "GraceProcessing";
    case HashTableState::Closed:
      return "Closed";
  }
  return "Closed";
}

std::uint64_t hash_join_key(std::span<const Value> values, std::span<const CollationSeq> colls) {
  KeyHasher h;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Value& v = values[i];
    const CollationSeq c = i < colls.size() ? colls[i] : CollationSeq::binary();
    if (v.is_null()) {
      h.byte(0);
    } else if (v.is_numeric()) {
      hash_number(h, v);
    } else if (v.is_text()) {
      hash_text(h, v.as_text().value(), c);
    } else {
      h.byte(4);
      h.bytes(blob_view(v.as_blob()));
    }
  }
  return h.finish();
}

bool values_equal(const Value& a, const Value& b, CollationSeq collation) {
  if (a.is_null() || b.is_null()) return false;
  if (a.kind() != b.kind()) return false;
  return types::compare_immutable_single(a, b, collation) == 0;
}

std::size_t hash_entry_size(std::span<const Value> keys, std::span<const Value> payload) {
  std::size_t n = 16;
  auto add = [&](const Value& v) {
    if (v.is_null()) {
      n += 1;
    } else if (v.is_numeric()) {
      n += 8;
    } else if (v.is_text()) {
      n += v.as_text().value().size();
    } else {
      n += v.as_blob().size();
    }
  };
  for (const Value& v : keys) add(v);
  for (const Value& v : payload) add(v);
  return n;
}

HashTable::HashTable(HashTableConfig config)
    : collations_(std::move(config.collations)),
      buckets_(std::max<std::size_t>(config.initial_buckets, 1)),
      initial_buckets_(std::max<std::size_t>(config.initial_buckets, 1)),
      mem_budget_(config.mem_budget),
      num_keys_(config.num_keys),
      track_matched_(config.track_matched) {
  if (track_matched_) matched_.resize(buckets_.size());
}

VResult<HashTable> HashTable::create(HashTableConfig config) {
  for (const CollationSeq& c : config.collations) {
    if (c.kind() == CollationSeq::Kind::Custom) {
      return ombry::err(VarloError::internal("custom collations are not supported by hash tables"));
    }
  }
  return HashTable(std::move(config));
}

CollationSeq HashTable::collation(std::size_t i) const {
  return i < collations_.size() ? collations_[i] : CollationSeq::binary();
}

bool HashTable::keys_match(const HashEntry& e, std::span<const Value> keys, bool null_eq) const {
  if (e.key_values.size() != keys.size()) return false;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Value& a = e.key_values[i];
    const Value& b = keys[i];
    if (null_eq && (a.is_null() || b.is_null())) {
      if (a.is_null() != b.is_null()) return false;
      continue;
    }
    if (!values_equal(a, b, collation(i))) return false;
  }
  return true;
}

void HashTable::store(HashEntry e) {
  const std::size_t b = e.hash % buckets_.size();
  if (buckets_[b].empty()) occupied_buckets_.push_back(b);
  buckets_[b].push_back(std::move(e));
  if (track_matched_) matched_[b].push_back(0);
  ++num_entries_;
  if (num_entries_ > 2 * buckets_.size()) grow();
}

// Doubles the bucket array, moving every row in bucket order and, within a
// bucket, insertion order, together with its matched flag.
void HashTable::grow() {
  std::vector<std::vector<HashEntry>> old = std::move(buckets_);
  std::vector<std::vector<std::uint8_t>> old_flags = std::move(matched_);
  buckets_.assign(old.size() * 2, {});
  matched_.clear();
  if (track_matched_) matched_.resize(buckets_.size());
  occupied_buckets_.clear();
  for (std::size_t b = 0; b < old.size(); ++b) {
    for (std::size_t i = 0; i < old[b].size(); ++i) {
      const std::size_t nb = old[b][i].hash % buckets_.size();
      if (buckets_[nb].empty()) occupied_buckets_.push_back(nb);
      buckets_[nb].push_back(std::move(old[b][i]));
      if (track_matched_) matched_[nb].push_back(old_flags[b][i]);
    }
  }
}

VResult<void> HashTable::insert(std::vector<Value> keys, std::vector<Value> payload,
                                std::int64_t rowid) {
  if (state_ != HashTableState::Building && state_ != HashTableState::Spilled) {
    return ombry::err(
        VarloError::internal("Cannot insert into hash table in unexpected state | state=" +
                             std::string(hash_table_state_name(state_))));
  }
  if (!track_matched_) {
    for (const Value& k : keys) {
      if (k.is_null()) return {};
    }
  }
  HashEntry e;
  e.hash = hash_join_key(keys, collations_);
  e.rowid = rowid;
  mem_used_ += hash_entry_size(keys, payload);
  e.key_values = std::move(keys);
  e.payload_values = std::move(payload);
  store(std::move(e));
  return {};
}

VResult<void> HashTable::finalize_build() {
  if (state_ != HashTableState::Building && state_ != HashTableState::Spilled) {
    return ombry::err(VarloError::internal("Cannot finalize build in unexpected state | state=" +
                                           std::string(hash_table_state_name(state_))));
  }
  state_ = HashTableState::Probing;
  return {};
}

const HashEntry* HashTable::scan_from(std::size_t bucket, std::size_t position) {
  const auto& chain = buckets_[bucket];
  for (std::size_t i = position; i < chain.size(); ++i) {
    if (chain[i].hash == *probe_hash_ && keys_match(chain[i], *probe_keys_, false)) {
      current_bucket_ = bucket;
      current_position_ = i + 1;
      return &chain[i];
    }
  }
  return nullptr;
}

VResult<const HashEntry*> HashTable::probe(std::vector<Value> keys) {
  if (state_ != HashTableState::Probing) {
    return ombry::err(VarloError::internal("Cannot probe hash table in unexpected state | state=" +
                                           std::string(hash_table_state_name(state_))));
  }
  current_position_ = 0;
  probe_hash_.reset();
  bool has_null = false;
  for (const Value& k : keys) has_null = has_null || k.is_null();
  probe_keys_ = std::move(keys);
  if (has_null) return static_cast<const HashEntry*>(nullptr);
  probe_hash_ = hash_join_key(*probe_keys_, collations_);
  return scan_from(*probe_hash_ % buckets_.size(), 0);
}

VResult<const HashEntry*> HashTable::next_match() {
  if (state_ != HashTableState::Probing && state_ != HashTableState::GraceProcessing) {
    return ombry::err(VarloError::internal("Cannot get next match in unexpected state | state=" +
                                           std::string(hash_table_state_name(state_))));
  }
  if (!probe_keys_) return ombry::err(VarloError::internal("probe keys must be set"));
  // A NULL probe key matched nothing, and nothing follows it.
  if (!probe_hash_ || current_position_ == 0) return static_cast<const HashEntry*>(nullptr);
  return scan_from(current_bucket_, current_position_);
}

VResult<bool> HashTable::insert_distinct(std::vector<Value> keys) {
  if (state_ != HashTableState::Building && state_ != HashTableState::Spilled) {
    return ombry::err(
        VarloError::internal("Cannot insert_distinct into hash table in unexpected state | state=" +
                             std::string(hash_table_state_name(state_))));
  }
  const std::uint64_t hash = hash_join_key(keys, collations_);
  for (const HashEntry& e : buckets_[hash % buckets_.size()]) {
    if (e.hash == hash && keys_match(e, keys, true)) return false;
  }
  HashEntry e;
  e.hash = hash;
  mem_used_ += hash_entry_size(keys, {});
  e.key_values = std::move(keys);
  store(std::move(e));
  return true;
}

VResult<void> HashTable::mark_current_matched() {
  if (!track_matched_) return {};
  if (current_position_ == 0) {
    return ombry::err(
        VarloError::internal("mark_current_matched called without prior probe match"));
  }
  matched_[current_bucket_][current_position_ - 1] = 1;
  return {};
}

void HashTable::reset_matched() {
  for (auto& flags : matched_) std::fill(flags.begin(), flags.end(), std::uint8_t{0});
}

void HashTable::start_unmatched_scan() {
  unmatched_bucket_ = 0;
  unmatched_position_ = 0;
}

const HashEntry* HashTable::next_unmatched() {
  for (; unmatched_bucket_ < buckets_.size(); ++unmatched_bucket_, unmatched_position_ = 0) {
    const auto& chain = buckets_[unmatched_bucket_];
    while (unmatched_position_ < chain.size()) {
      const std::size_t i = unmatched_position_++;
      if (!track_matched_ || !matched_[unmatched_bucket_][i]) return &chain[i];
    }
  }
  return nullptr;
}

void HashTable::clear() {
  for (std::size_t b : occupied_buckets_) {
    buckets_[b].clear();
    if (track_matched_) matched_[b].clear();
  }
  occupied_buckets_.clear();
  if (buckets_.size() != initial_buckets_) {
    buckets_.assign(initial_buckets_, {});
    matched_.clear();
    if (track_matched_) matched_.resize(initial_buckets_);
  }
  num_entries_ = 0;
  mem_used_ = 0;
  probe_keys_.reset();
  probe_hash_.reset();
  current_bucket_ = 0;
  current_position_ = 0;
  unmatched_bucket_ = 0;
  unmatched_position_ = 0;
  state_ = HashTableState::Building;
}

void HashTable::close() {
  buckets_.clear();
  matched_.clear();
  occupied_buckets_.clear();
  probe_keys_.reset();
  probe_hash_.reset();
  num_entries_ = 0;
  mem_used_ = 0;
  state_ = HashTableState::Closed;
}

}  // namespace qorda_core::vdbe

#include "engine/core/vdbe/hash_table.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "engine/core/types/compare.h"
#include "engine/core/types/record_codec.h"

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
    // An empty blob has no data pointer at all.
    if (i < s.size()) std::memcpy(&tail, s.data() + i, s.size() - i);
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

namespace hash_detail {

// Filled by completion callbacks, which may run on another thread.
struct IoCell {
  std::atomic<bool> failed{false};
  std::atomic<std::int64_t> bytes_read{0};
};

enum class Residency : std::uint8_t { InMemory, OnDisk, Loading, Reloaded };

struct SpillChunk {
  std::uint64_t file_offset = 0;
  std::uint64_t size_bytes = 0;
  std::uint64_t num_entries = 0;
};

// Starts reading `chunk` of `file` into a new buffer; the read's outcome
// lands in `cell`.
VResult<io::Completion> read_chunk(io::TempFile& file, const SpillChunk& chunk,
                                   const std::shared_ptr<IoCell>& cell) {
  cell->bytes_read = 0;
  io::Completion c = io::Completion::new_read(
      io::Buffer::new_temporary(static_cast<std::size_t>(chunk.size_bytes)),
      [cell](io::ReadResult r) -> std::optional<CompletionError> {
        if (!r.ok()) {
          cell->failed.store(true);
        } else {
          cell->bytes_read.store(r.value().bytes);
        }
        return std::nullopt;
      });
  return file.file()->pread(chunk.file_offset, std::move(c));
}

// One partition that has been written, or kept in memory at the end of the
// build. Reloading reads the chunks in write order into a bucket array of a
// size fixed by the chunks' total, so rows land where they were before and
// matched flags survive an eviction.
struct Partition {
  std::size_t index = 0;
  std::vector<SpillChunk> chunks;
  std::vector<std::vector<HashEntry>> buckets;
  std::vector<std::vector<std::uint8_t>> matched;
  std::vector<std::uint8_t> carry_over;
  std::shared_ptr<IoCell> cell = std::make_shared<IoCell>();
  io::Completion read;
  bool reading = false;
  std::size_t next_chunk = 0;
  std::size_t mem_size = 0;
  std::size_t entries_loaded = 0;
  Residency residency = Residency::OnDisk;

  bool resident() const {
    return residency == Residency::InMemory || residency == Residency::Reloaded;
  }
  std::uint64_t total_entries() const {
    std::uint64_t n = 0;
    for (const SpillChunk& c : chunks) n += c.num_entries;
    return n;
  }
};

struct Buffer {
  std::vector<HashEntry> entries;
  std::size_t mem_used = 0;
};

// The rows of one file: the build rows, or the probe rows set aside.
struct SpillSide {
  std::vector<Buffer> buffers;
  std::vector<std::unique_ptr<Partition>> partitions;  // creation order
  std::vector<Partition*> by_index;
  std::optional<io::TempFile> file;
  std::uint64_t next_offset = 0;
  std::size_t mask = 0;
  unsigned shift = 0;
  std::size_t mem_used = 0;  // probe side only
  std::size_t budget = 0;    // probe side only
  std::vector<io::Completion> writes;

  SpillSide(std::size_t count, std::size_t m, unsigned s)
      : buffers(count), by_index(count, nullptr), mask(m), shift(s) {}

  Partition& partition(std::size_t p) {
    if (!by_index[p]) {
      partitions.push_back(std::make_unique<Partition>());
      partitions.back()->index = p;
      by_index[p] = partitions.back().get();
    }
    return *by_index[p];
  }
};

struct GraceState {
  std::vector<std::size_t> partitions;
  std::size_t pos = 0;
  std::vector<HashEntry> probe_entries;
  std::size_t probe_idx = 0;
  // 0: build rows not loaded; 1: probe rows not loaded; 2: both loaded.
  int phase = 0;
};

}  // namespace hash_detail

namespace {

using hash_detail::Partition;
using hash_detail::Residency;
using hash_detail::SpillSide;

void add_sat(std::uint64_t& c, std::uint64_t n) { c = n > UINT64_MAX - c ? UINT64_MAX : c + n; }

std::size_t bucket_count_for(std::uint64_t n) {
  std::uint64_t c = 64;
  while (c < n) c *= 2;
  return static_cast<std::size_t>(c);
}

VarloError build_io_failure() { return VarloError::internal("hash join spill I/O failure"); }

// Writes `bytes` at the side's next offset; the cells of `parts` learn of a
// failure. The completion is kept until it has finished.
VResult<void> submit_write(SpillSide& side, std::vector<std::uint8_t> bytes,
                           std::vector<std::shared_ptr<hash_detail::IoCell>> cells) {
  const auto expected = static_cast<std::int64_t>(bytes.size());
  const std::uint64_t at = side.next_offset;
  io::Completion c =
      io::Completion::new_write([cells = std::move(cells), expected](io::CompletionResult r) {
        if (!r.ok() || r.value() < expected) {
          for (const auto& cell : cells) cell->failed.store(true);
        }
      });
  io::Completion issued =
      TRY(side.file->file()->pwrite(at, io::Buffer::create(std::move(bytes)), std::move(c)));
  side.next_offset += static_cast<std::uint64_t>(expected);
  if (!issued.finished()) side.writes.push_back(std::move(issued));
  return {};
}

}  // namespace

std::size_t choose_partition_count(std::size_t num_entries, std::size_t mem_used,
                                   std::size_t mem_budget, std::size_t size) {
  const std::size_t avg =
      num_entries > 0 ? std::max(mem_used / num_entries, size) : std::max<std::size_t>(size, 1);
  const std::size_t per = std::max<std::size_t>(1, std::max(mem_budget / 2, avg) / avg);
  std::size_t p = (num_entries + 1 + per - 1) / per;
  p = std::clamp<std::size_t>(p, 16, 128);
  return std::bit_ceil(p);
}

HashTable::HashTable(HashTableConfig config, io::IORef io)
    : collations_(std::move(config.collations)),
      buckets_(std::max<std::size_t>(config.initial_buckets, 1)),
      io_(std::move(io)),
      partition_count_(config.partition_count),
      initial_buckets_(std::max<std::size_t>(config.initial_buckets, 1)),
      mem_budget_(config.mem_budget),
      track_matched_(config.track_matched),
      temp_store_(config.temp_store) {
  if (track_matched_) matched_.resize(buckets_.size());
}

HashTable::HashTable(HashTable&&) noexcept = default;
HashTable& HashTable::operator=(HashTable&&) noexcept = default;
HashTable::~HashTable() = default;

VResult<HashTable> HashTable::create(HashTableConfig config, io::IORef io) {
  for (const CollationSeq& c : config.collations) {
    if (c.kind() == CollationSeq::Kind::Custom) {
      return ombry::err(VarloError::internal("custom collations are not supported by hash tables"));
    }
  }
  if (config.partition_count &&
      (*config.partition_count == 0 || !std::has_single_bit(*config.partition_count))) {
    return ombry::err(VarloError::internal("partition count override must be a power of two"));
  }
  // A table that cannot open a spill file keeps everything in memory.
  if (!io) config.mem_budget = SIZE_MAX;
  return HashTable(std::move(config), std::move(io));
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

std::size_t HashTable::partition_index(std::uint64_t hash) const {
  if (!spill_) return 0;
  return static_cast<std::size_t>((hash >> spill_->shift) & spill_->mask);
}

std::size_t HashTable::num_partitions() const { return spill_ ? spill_->buffers.size() : 0; }

bool HashTable::partition_resident(std::size_t p) const {
  if (!spill_) return true;
  const Partition* part = spill_->by_index[p];
  // A partition that received no row at all has nothing to load.
  return !part || part->resident();
}

bool HashTable::partition_on_disk(std::size_t p) const {
  if (!spill_) return false;
  const Partition* part = spill_->by_index[p];
  return part && !part->chunks.empty();
}

void HashTable::store(HashEntry e) {
  const std::size_t b = e.hash % buckets_.size();
  if (buckets_[b].empty()) occupied_buckets_.push_back(b);
  buckets_[b].push_back(std::move(e));
  if (track_matched_) matched_[b].push_back(0);
  ++num_entries_;
  // Chains stay short: the array doubles as rows arrive. The budget, not
  // the chain length, decides when the table partitions.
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

void HashTable::store_partitioned(HashEntry e) {
  const std::size_t size = hash_entry_size(e.key_values, e.payload_values);
  hash_detail::Buffer& b = spill_->buffers[partition_index(e.hash)];
  b.entries.push_back(std::move(e));
  b.mem_used += size;
  mem_used_ += size;
  ++num_entries_;
}

VResult<void> HashTable::switch_to_partitions(std::size_t size) {
  const std::size_t p = partition_count_
                            ? *partition_count_
                            : choose_partition_count(num_entries_, mem_used_, mem_budget_, size);
  auto side =
      std::make_unique<SpillSide>(p, p - 1, static_cast<unsigned>(64 - std::countr_zero(p)));
  side->file = TRY(io::TempFile::with_temp_store(*io_, temp_store_));
  spill_ = std::move(side);
  // Rows move bucket by bucket, in entry order, into their partitions.
  std::vector<std::vector<HashEntry>> old = std::move(buckets_);
  buckets_.clear();
  matched_.clear();
  occupied_buckets_.clear();
  num_entries_ = 0;
  mem_used_ = 0;
  for (auto& chain : old) {
    for (HashEntry& e : chain) store_partitioned(std::move(e));
  }
  state_ = HashTableState::Spilled;
  if (!distinct_slots_.empty()) TRY(unpack_distinct(true));
  return {};
}

bool HashTable::distinct_key_matches(std::uint64_t at, std::span<const Value> keys) const {
  const std::span<const std::uint8_t> bytes(distinct_keys_);
  auto p = static_cast<std::size_t>(at);
  const auto count = types::codec::read_varint(bytes.subspan(p));
  if (!count || count->value != keys.size()) return false;
  p += count->len;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Value& k = keys[i];
    const std::uint8_t tag = bytes[p];
    if (tag == kSpillNull || k.is_null()) {
      if ((tag == kSpillNull) != k.is_null()) return false;
      ++p;
      continue;
    }
    const CollationSeq c = collation(i);
    const bool bytewise = c.kind() == CollationSeq::Kind::Unset ||
                          c.kind() == CollationSeq::Kind::Binary || tag == kSpillBlob;
    if ((tag == kSpillText || tag == kSpillBlob) && bytewise) {
      // Texts and blobs under a bytewise rule compare in place.
      if (k.is_text() != (tag == kSpillText) || k.is_numeric()) return false;
      const auto len = types::codec::read_varint(bytes.subspan(p + 1));
      if (!len) return false;
      const std::size_t start = p + 1 + len->len;
      const std::string_view stored(reinterpret_cast<const char*>(bytes.data() + start),
                                    static_cast<std::size_t>(len->value));
      const std::string_view probe = k.is_text() ? k.as_text().value() : blob_view(k.as_blob());
      if (stored != probe) return false;
      p = start + stored.size();
      continue;
    }
    auto v = deserialize_value(bytes.subspan(p));
    if (!v.ok() || !values_equal(v.value().first, k, c)) return false;
    p += v.value().second;
  }
  return true;
}

void HashTable::distinct_store(std::uint64_t hash, std::span<const Value> keys) {
  if (distinct_slots_.empty()) {
    distinct_slots_.resize(std::bit_ceil(std::max<std::size_t>(initial_buckets_, 64)));
  } else if ((num_entries_ + 1) * 4 > distinct_slots_.size() * 3) {
    distinct_grow();
  }
  const std::size_t at = distinct_keys_.size();
  std::size_t n = 9;
  for (const Value& v : keys) n += serialized_value_size(v);
  distinct_keys_.resize(at + n);
  std::size_t p = at + types::codec::write_varint(distinct_keys_.data() + at, keys.size());
  for (const Value& v : keys) {
    p += serialize_value_to_slice(v, std::span(distinct_keys_).subspan(p));
  }
  distinct_keys_.resize(p);
  const std::size_t mask = distinct_slots_.size() - 1;
  std::size_t i = hash & mask;
  while (distinct_slots_[i].at != 0) i = (i + 1) & mask;
  distinct_slots_[i] = {static_cast<std::uint32_t>(hash), static_cast<std::uint32_t>(at + 1)};
  ++num_entries_;
}

void HashTable::distinct_grow() {
  std::vector<DistinctSlot> old = std::move(distinct_slots_);
  distinct_slots_.assign(old.size() * 2, {});
  const std::size_t mask = distinct_slots_.size() - 1;
  for (const DistinctSlot& s : old) {
    if (s.at == 0) continue;
    std::size_t i = s.hash & mask;
    while (distinct_slots_[i].at != 0) i = (i + 1) & mask;
    distinct_slots_[i] = s;
  }
}

VResult<void> HashTable::unpack_distinct(bool partitioned) {
  std::vector<DistinctSlot> slots = std::move(distinct_slots_);
  std::vector<std::uint8_t> bytes = std::move(distinct_keys_);
  distinct_slots_ = {};
  distinct_keys_ = {};
  // Partitioning has zeroed the counts already; each key counts again as
  // it is stored.
  if (!partitioned) {
    num_entries_ = 0;
    mem_used_ = 0;
  }
  const std::span<const std::uint8_t> all(bytes);
  for (const DistinctSlot& s : slots) {
    if (s.at == 0) continue;
    auto p = static_cast<std::size_t>(s.at - 1);
    const auto n = types::codec::read_varint(all.subspan(p));
    if (!n) return ombry::err(VarloError::internal("a DISTINCT key lost its count"));
    p += n->len;
    HashEntry e;
    for (std::uint64_t i = 0; i < n->value; ++i) {
      auto [v, used] = TRY(deserialize_value(all.subspan(p)));
      e.key_values.push_back(std::move(v));
      p += used;
    }
    // The slot kept half the hash: the entry takes the whole again.
    e.hash = hash_join_key(e.key_values, collations_);
    if (partitioned) {
      store_partitioned(std::move(e));
      // The keys leave the packed form faster than partitions fill: write
      // the largest out as they pass the budget, not all at the end.
      TRY(spill_partitions_for_entry(0));
    } else {
      mem_used_ += hash_entry_size(e.key_values, {});
      store(std::move(e));
    }
  }
  return {};
}

VResult<void> HashTable::spill_partition(std::size_t p) {
  hash_detail::Buffer& b = spill_->buffers[p];
  if (b.entries.empty()) return {};
  std::vector<std::uint8_t> bytes = serialize_chunk(b.entries);
  Partition& part = spill_->partition(p);
  part.chunks.push_back({spill_->next_offset, bytes.size(), b.entries.size()});
  add_sat(stats_.build_bytes_written, bytes.size());
  add_sat(stats_.build_chunks_written, 1);
  stats_.max_chunks_per_partition =
      std::max<std::uint64_t>(stats_.max_chunks_per_partition, part.chunks.size());
  std::uint64_t total = 0;
  for (const auto& c : part.chunks) total += c.size_bytes;
  stats_.max_partition_bytes = std::max(stats_.max_partition_bytes, total);
  TRY(submit_write(*spill_, std::move(bytes), {part.cell}));
  mem_used_ -= b.mem_used;
  b = {};
  // A partition read back earlier (DISTINCT reads while it inserts) does
  // not hold the chunk just written: it goes, and the next use reads it all.
  if (part.residency == Residency::Reloaded) {
    std::erase(partition_lru_, part.index);
    evict(part);
  }
  return {};
}

VResult<void> HashTable::spill_partitions_for_entry(std::size_t additional) {
  if (mem_used_ + additional <= mem_budget_) return {};
  std::vector<std::pair<std::size_t, std::size_t>> cands;
  for (std::size_t p = 0; p < spill_->buffers.size(); ++p) {
    if (!spill_->buffers[p].entries.empty()) cands.emplace_back(p, spill_->buffers[p].mem_used);
  }
  std::stable_sort(cands.begin(), cands.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::size_t> taken;
  std::size_t running = mem_used_;
  for (const auto& [p, used] : cands) {
    if (mem_budget_ >= running + additional) break;
    taken.push_back(p);
    running -= used;
  }
  if (taken.size() == 1) return spill_partition(taken[0]);
  if (taken.empty()) return {};
  // Several partitions: their chunks end to end in one write.
  std::vector<std::uint8_t> bytes;
  std::vector<std::shared_ptr<hash_detail::IoCell>> cells;
  std::size_t freed = 0;
  for (std::size_t p : taken) {
    hash_detail::Buffer& b = spill_->buffers[p];
    std::vector<std::uint8_t> chunk = serialize_chunk(b.entries);
    Partition& part = spill_->partition(p);
    part.chunks.push_back({spill_->next_offset + bytes.size(), chunk.size(), b.entries.size()});
    add_sat(stats_.build_bytes_written, chunk.size());
    add_sat(stats_.build_chunks_written, 1);
    stats_.max_chunks_per_partition =
        std::max<std::uint64_t>(stats_.max_chunks_per_partition, part.chunks.size());
    std::uint64_t total = 0;
    for (const auto& c : part.chunks) total += c.size_bytes;
    stats_.max_partition_bytes = std::max(stats_.max_partition_bytes, total);
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    cells.push_back(part.cell);
    freed += b.mem_used;
    b = {};
    if (part.residency == Residency::Reloaded) {
      std::erase(partition_lru_, part.index);
      evict(part);
    }
  }
  TRY(submit_write(*spill_, std::move(bytes), std::move(cells)));
  mem_used_ -= freed;
  return {};
}

VResult<std::optional<io::Completion>> HashTable::pending_write() {
  for (SpillSide* side : {spill_.get(), probe_.get()}) {
    if (!side) continue;
    std::erase_if(side->writes, [](const io::Completion& c) { return c.finished(); });
    if (!side->writes.empty()) return std::optional<io::Completion>(side->writes.front());
  }
  return std::optional<io::Completion>();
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
  if (!distinct_slots_.empty()) TRY(unpack_distinct(false));
  HashEntry e;
  e.hash = hash_join_key(keys, collations_);
  e.rowid = rowid;
  const std::size_t size = hash_entry_size(keys, payload);
  e.key_values = std::move(keys);
  e.payload_values = std::move(payload);
  if (!spill_ && mem_used_ + size <= mem_budget_) {
    mem_used_ += size;
    store(std::move(e));
    return {};
  }
  if (!spill_) TRY(switch_to_partitions(size));
  TRY(spill_partitions_for_entry(size));
  store_partitioned(std::move(e));
  return {};
}

VResult<io::IOResult<void>> HashTable::finalize_build() {
  if (state_ != HashTableState::Building && state_ != HashTableState::Spilled) {
    return ombry::err(VarloError::internal("Cannot finalize build in unexpected state | state=" +
                                           std::string(hash_table_state_name(state_))));
  }
  current_partition_ = 0;
  if (!distinct_slots_.empty()) TRY(unpack_distinct(false));
  if (!spill_) {
    state_ = HashTableState::Probing;
    return io::IOResult<void>::Done();
  }
  if (auto w = TRY(pending_write())) return io::IOResult<void>::IO(std::move(*w));
  for (std::size_t p = 0; p < spill_->buffers.size(); ++p) {
    hash_detail::Buffer& b = spill_->buffers[p];
    if (b.entries.empty()) continue;
    Partition* part = spill_->by_index[p];
    if (part && !part->chunks.empty()) {
      TRY(spill_partition(p));
      continue;
    }
    // Never written: its rows stay, as a partition in memory for good.
    Partition& kept = spill_->partition(p);
    kept.residency = Residency::InMemory;
    kept.buckets.assign(bucket_count_for(b.entries.size()), {});
    if (track_matched_) kept.matched.assign(kept.buckets.size(), {});
    kept.mem_size = b.mem_used;
    for (HashEntry& e : b.entries) {
      const std::size_t at = e.hash % kept.buckets.size();
      kept.buckets[at].push_back(std::move(e));
      if (track_matched_) kept.matched[at].push_back(0);
    }
    // Its bytes stay counted in mem_used: they never leave memory.
    b = {};
  }
  if (auto w = TRY(pending_write())) return io::IOResult<void>::IO(std::move(*w));
  state_ = HashTableState::Probing;
  return io::IOResult<void>::Done();
}

void HashTable::touch_partition_lru(std::size_t p) {
  if (auto it = std::find(partition_lru_.begin(), partition_lru_.end(), p);
      it != partition_lru_.end()) {
    partition_lru_.erase(it);
  }
  partition_lru_.push_back(p);
}

void HashTable::evict(Partition& part) {
  part.buckets.clear();
  part.buckets.shrink_to_fit();
  part.residency = Residency::OnDisk;
  part.next_chunk = 0;
  part.entries_loaded = 0;
  part.carry_over.clear();
  part.reading = false;
  part.read = io::Completion();
  loaded_mem_ -= std::min(loaded_mem_, part.mem_size);
  part.mem_size = 0;
}

void HashTable::evict_partitions_to_fit(std::size_t additional, std::size_t keep) {
  while (mem_used_ + loaded_mem_ + additional > mem_budget_) {
    auto it = std::find_if(partition_lru_.begin(), partition_lru_.end(), [&](std::size_t p) {
      const Partition* part = spill_->by_index[p];
      return p != keep && part && part->residency == Residency::Reloaded && !part->chunks.empty();
    });
    if (it == partition_lru_.end()) return;
    Partition& part = *spill_->by_index[*it];
    partition_lru_.erase(it);
    evict(part);
  }
}

void HashTable::evict_all_loaded_partitions() {
  if (!spill_) return;
  for (auto& part : spill_->partitions) {
    if (part->residency == Residency::Reloaded && !part->chunks.empty()) evict(*part);
  }
  partition_lru_.clear();
  loaded_mem_ = 0;
}

VResult<io::IOResult<void>> HashTable::load_spilled_partition(std::size_t p) {
  if (!spill_ || !spill_->by_index[p]) return io::IOResult<void>::Done();
  Partition& part = *spill_->by_index[p];
  if (part.cell->failed.load()) return ombry::err(build_io_failure());
  if (part.resident()) {
    touch_partition_lru(p);
    return io::IOResult<void>::Done();
  }
  // Chunks are read only once every write issued before has landed.
  if (auto w = TRY(pending_write())) return io::IOResult<void>::IO(std::move(*w));
  if (part.cell->failed.load()) return ombry::err(build_io_failure());
  for (;;) {
    if (part.reading) {
      if (!part.read.finished()) return io::IOResult<void>::IO(part.read);
      part.reading = false;
      if (part.cell->failed.load() || !part.read.succeeded()) return ombry::err(build_io_failure());
      const auto got = static_cast<std::size_t>(std::max<std::int64_t>(0, part.cell->bytes_read));
      const io::BufferRef& buf = part.read.read_buffer();
      add_sat(stats_.bytes_read, got);
      part.carry_over.insert(part.carry_over.end(), buf->data(),
                             buf->data() + std::min(got, buf->len()));
      part.read = io::Completion();
      ChunkParse parsed = TRY(parse_build_chunk_bytes(part.carry_over));
      for (HashEntry& e : parsed.entries) {
        const std::size_t at = e.hash % part.buckets.size();
        part.buckets[at].push_back(std::move(e));
        ++part.entries_loaded;
      }
      part.carry_over.erase(part.carry_over.begin(),
                            part.carry_over.begin() + static_cast<std::ptrdiff_t>(parsed.consumed));
      ++part.next_chunk;
      if (part.next_chunk < part.chunks.size()) continue;
      if (!part.carry_over.empty())
        return ombry::err(VarloError::corrupt("HashEntry: truncated entry"));
      if (part.entries_loaded != part.total_entries()) {
        return ombry::err(VarloError::corrupt("HashEntry: partition entry count mismatch"));
      }
      break;
    }
    if (part.next_chunk >= part.chunks.size()) break;
    if (part.residency == Residency::OnDisk && part.next_chunk == 0) {
      part.buckets.assign(bucket_count_for(part.total_entries()), {});
      part.carry_over.clear();
      part.entries_loaded = 0;
    }
    const hash_detail::SpillChunk& chunk = part.chunks[part.next_chunk];
    if (chunk.size_bytes == 0) {
      ++part.next_chunk;
      continue;
    }
    part.residency = Residency::Loading;
    part.read = TRY(hash_detail::read_chunk(*spill_->file, chunk, part.cell));
    part.reading = true;
  }
  if (part.buckets.empty()) part.buckets.assign(bucket_count_for(0), {});
  // Every chunk is in: flags start clear unless kept from an earlier load.
  if (track_matched_ && part.matched.size() != part.buckets.size()) {
    part.matched.assign(part.buckets.size(), {});
    for (std::size_t b = 0; b < part.buckets.size(); ++b) {
      part.matched[b].assign(part.buckets[b].size(), 0);
    }
  }
  part.residency = Residency::Reloaded;
  std::size_t size = 0;
  for (const auto& chain : part.buckets) {
    for (const HashEntry& e : chain) size += hash_entry_size(e.key_values, e.payload_values);
  }
  evict_partitions_to_fit(size, p);
  loaded_mem_ = loaded_mem_ - std::min(loaded_mem_, part.mem_size) + size;
  part.mem_size = size;
  touch_partition_lru(p);
  return io::IOResult<void>::Done();
}

std::vector<std::vector<HashEntry>>* HashTable::current_buckets() {
  if (!spill_) return &buckets_;
  Partition* part = spill_->by_index[current_partition_];
  if (!part || !part->resident()) return nullptr;
  return &part->buckets;
}

const HashEntry* HashTable::scan_chain(const std::vector<HashEntry>& chain, std::size_t bucket,
                                       std::size_t position) {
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
  if (state_ != HashTableState::Probing && state_ != HashTableState::GraceProcessing) {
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
  if (!spill_)
    return scan_chain(buckets_[*probe_hash_ % buckets_.size()], *probe_hash_ % buckets_.size(), 0);
  current_partition_ = partition_index(*probe_hash_);
  add_sat(stats_.partitioned_probes, 1);
  Partition* part = spill_->by_index[current_partition_];
  if (!part) return static_cast<const HashEntry*>(nullptr);
  if (!part->resident()) {
    return ombry::err(VarloError::internal("probe of a partition that is not in memory"));
  }
  touch_partition_lru(current_partition_);
  const std::size_t b = *probe_hash_ % part->buckets.size();
  return scan_chain(part->buckets[b], b, 0);
}

VResult<const HashEntry*> HashTable::next_match() {
  if (state_ != HashTableState::Probing && state_ != HashTableState::GraceProcessing) {
    return ombry::err(VarloError::internal("Cannot get next match in unexpected state | state=" +
                                           std::string(hash_table_state_name(state_))));
  }
  if (!probe_keys_) return ombry::err(VarloError::internal("probe keys must be set"));
  // A NULL probe key matched nothing, and nothing follows it.
  if (!probe_hash_ || current_position_ == 0) return static_cast<const HashEntry*>(nullptr);
  auto* buckets = current_buckets();
  if (!buckets) return static_cast<const HashEntry*>(nullptr);
  return scan_chain((*buckets)[current_bucket_], current_bucket_, current_position_);
}

VResult<void> HashTable::spill_probe_partition(std::size_t p) {
  hash_detail::Buffer& b = probe_->buffers[p];
  if (b.entries.empty()) return {};
  std::vector<std::uint8_t> bytes = serialize_chunk(b.entries);
  Partition& part = probe_->partition(p);
  part.chunks.push_back({probe_->next_offset, bytes.size(), b.entries.size()});
  add_sat(stats_.probe_bytes_written, bytes.size());
  add_sat(stats_.probe_chunks_written, 1);
  TRY(submit_write(*probe_, std::move(bytes), {part.cell}));
  probe_->mem_used -= b.mem_used;
  b = {};
  return {};
}

VResult<void> HashTable::buffer_probe_row(std::vector<Value> keys, std::int64_t rowid) {
  if (!spill_) {
    return ombry::err(VarloError::internal("buffer_probe_row requires build-side spill state"));
  }
  if (!probe_) {
    auto side = std::make_unique<SpillSide>(spill_->buffers.size(), spill_->mask, spill_->shift);
    side->file = TRY(io::TempFile::with_temp_store(*io_, temp_store_));
    side->budget = mem_budget_ / 2;
    probe_ = std::move(side);
  }
  HashEntry e;
  e.hash = hash_join_key(keys, collations_);
  e.rowid = rowid;
  const std::size_t size = hash_entry_size(keys, {});
  e.key_values = std::move(keys);
  hash_detail::Buffer& b = probe_->buffers[partition_index(e.hash)];
  b.entries.push_back(std::move(e));
  b.mem_used += size;
  probe_->mem_used += size;
  add_sat(stats_.probe_rows_buffered, 1);
  if (probe_->mem_used > probe_->budget) {
    std::size_t best = SIZE_MAX;
    for (std::size_t p = 0; p < probe_->buffers.size(); ++p) {
      if (probe_->buffers[p].entries.empty()) continue;
      if (best == SIZE_MAX || probe_->buffers[p].mem_used >= probe_->buffers[best].mem_used)
        best = p;
    }
    if (best != SIZE_MAX) TRY(spill_probe_partition(best));
  }
  return {};
}

VResult<io::IOResult<bool>> HashTable::insert_distinct(std::vector<Value> keys) {
  if (state_ != HashTableState::Building && state_ != HashTableState::Spilled) {
    return ombry::err(
        VarloError::internal("Cannot insert_distinct into hash table in unexpected state | state=" +
                             std::string(hash_table_state_name(state_))));
  }
  const std::uint64_t hash = hash_join_key(keys, collations_);
  // Rows stored by insert stay in buckets; a table only DISTINCT fills
  // packs its keys.
  const bool packed = !spill_ && occupied_buckets_.empty();
  if (packed) {
    if (!distinct_slots_.empty()) {
      const std::size_t mask = distinct_slots_.size() - 1;
      for (std::size_t i = hash & mask; distinct_slots_[i].at != 0; i = (i + 1) & mask) {
        if (distinct_slots_[i].hash == static_cast<std::uint32_t>(hash) &&
            distinct_key_matches(distinct_slots_[i].at - 1, keys))
          return io::IOResult<bool>::Done(false);
      }
    }
    const std::size_t size = hash_entry_size(keys, {});
    std::size_t packed_size = 9;
    for (const Value& v : keys) packed_size += serialized_value_size(v);
    if (distinct_keys_.size() + packed_size > kMaxPackedKeyBytes) {
      // Past what a slot's offset reaches (a budget without a bound): the
      // keys go on in buckets.
      TRY(unpack_distinct(false));
    } else if (mem_used_ + size <= mem_budget_) {
      mem_used_ += size;
      distinct_store(hash, keys);
      return io::IOResult<bool>::Done(true);
    }
  } else if (!spill_) {
    for (const HashEntry& e : buckets_[hash % buckets_.size()]) {
      if (e.hash == hash && keys_match(e, keys, true)) return io::IOResult<bool>::Done(false);
    }
  } else {
    const std::size_t p = partition_index(hash);
    if (Partition* part = spill_->by_index[p]) {
      if (!part->resident()) TRY_IO(load_spilled_partition(p));
      for (const HashEntry& e : part->buckets[hash % part->buckets.size()]) {
        if (e.hash == hash && keys_match(e, keys, true)) return io::IOResult<bool>::Done(false);
      }
    }
    for (const HashEntry& e : spill_->buffers[p].entries) {
      if (e.hash == hash && keys_match(e, keys, true)) return io::IOResult<bool>::Done(false);
    }
  }
  HashEntry e;
  e.hash = hash;
  const std::size_t size = hash_entry_size(keys, {});
  e.key_values = std::move(keys);
  if (!spill_ && mem_used_ + size <= mem_budget_) {
    mem_used_ += size;
    store(std::move(e));
    return io::IOResult<bool>::Done(true);
  }
  if (!spill_) TRY(switch_to_partitions(size));
  TRY(spill_partitions_for_entry(size));
  store_partitioned(std::move(e));
  return io::IOResult<bool>::Done(true);
}

VResult<void> HashTable::mark_current_matched() {
  if (!track_matched_) return {};
  if (current_position_ == 0) {
    return ombry::err(
        VarloError::internal("mark_current_matched called without prior probe match"));
  }
  if (!spill_) {
    matched_[current_bucket_][current_position_ - 1] = 1;
    return {};
  }
  Partition* part = spill_->by_index[current_partition_];
  if (!part || !part->resident() || part->matched.size() <= current_bucket_) {
    return ombry::err(
        VarloError::internal("spilled partition missing during mark_current_matched"));
  }
  part->matched[current_bucket_][current_position_ - 1] = 1;
  return {};
}

void HashTable::reset_matched() {
  for (auto& flags : matched_) std::fill(flags.begin(), flags.end(), std::uint8_t{0});
  if (!spill_) return;
  for (auto& part : spill_->partitions) {
    for (auto& flags : part->matched) std::fill(flags.begin(), flags.end(), std::uint8_t{0});
  }
}

void HashTable::start_unmatched_scan() {
  unmatched_waiting_ = false;
  unmatched_scope_.clear();
  unmatched_part_ = 0;
  unmatched_bucket_ = 0;
  unmatched_position_ = 0;
  if (!spill_) return;
  if (grace_) {
    if (grace_->pos < grace_->partitions.size())
      unmatched_scope_.push_back(grace_->partitions[grace_->pos]);
    return;
  }
  for (const auto& part : spill_->partitions) {
    // Written partitions wait for their set-aside probe rows.
    if (probe_ && !part->chunks.empty()) continue;
    unmatched_scope_.push_back(part->index);
  }
}

VResult<io::IOResult<const HashEntry*>> HashTable::next_unmatched() {
  using R = io::IOResult<const HashEntry*>;
  if (!spill_) {
    for (; unmatched_bucket_ < buckets_.size(); ++unmatched_bucket_, unmatched_position_ = 0) {
      const auto& chain = buckets_[unmatched_bucket_];
      while (unmatched_position_ < chain.size()) {
        const std::size_t i = unmatched_position_++;
        if (!track_matched_ || !matched_[unmatched_bucket_][i]) return R::Done(&chain[i]);
      }
    }
    return R::Done(nullptr);
  }
  for (; unmatched_part_ < unmatched_scope_.size();
       ++unmatched_part_, unmatched_bucket_ = 0, unmatched_position_ = 0) {
    const std::size_t p = unmatched_scope_[unmatched_part_];
    Partition& part = *spill_->by_index[p];
    if (!part.resident()) {
      if (part.chunks.empty()) {
        return ombry::err(VarloError::internal(
            "in-memory partition unexpectedly unavailable during unmatched scan | partition_idx=" +
            std::to_string(p)));
      }
      auto loaded = load_spilled_partition(p);
      if (!loaded.ok()) return ombry::err(std::move(loaded).error());
      unmatched_waiting_ = loaded.value().is_io();
      if (unmatched_waiting_) return R(std::move(loaded.value()).io());
    }
    for (; unmatched_bucket_ < part.buckets.size(); ++unmatched_bucket_, unmatched_position_ = 0) {
      const auto& chain = part.buckets[unmatched_bucket_];
      while (unmatched_position_ < chain.size()) {
        const std::size_t i = unmatched_position_++;
        if (!track_matched_ || !part.matched[unmatched_bucket_][i]) return R::Done(&chain[i]);
      }
    }
  }
  return R::Done(nullptr);
}

VResult<io::IOResult<bool>> HashTable::grace_init() {
  using R = io::IOResult<bool>;
  if (!probe_ || !spill_) return R::Done(false);
  if (auto w = TRY(pending_write())) return R::IO(std::move(*w));
  // Set-aside rows of a partition already in the probe file join it there.
  for (std::size_t p = 0; p < probe_->buffers.size(); ++p) {
    if (probe_->by_index[p] && !probe_->by_index[p]->chunks.empty()) TRY(spill_probe_partition(p));
  }
  if (auto w = TRY(pending_write())) return R::IO(std::move(*w));
  auto g = std::make_unique<hash_detail::GraceState>();
  for (const auto& part : spill_->partitions) {
    if (!part->chunks.empty()) g->partitions.push_back(part->index);
  }
  if (g->partitions.empty()) {
    finish_grace();
    return R::Done(false);
  }
  // Partitions kept in memory stay: they are not re-read, and a later run
  // of the probe loop still needs them.
  evict_all_loaded_partitions();
  for (auto& part : probe_->partitions) part->next_chunk = 0;
  grace_ = std::move(g);
  state_ = HashTableState::GraceProcessing;
  return R::Done(true);
}

VResult<io::IOResult<bool>> HashTable::grace_load_next_probe_chunk(std::size_t p) {
  using R = io::IOResult<bool>;
  Partition* part = probe_->by_index[p];
  if (!part) return ombry::err(VarloError::internal("probe partition must exist"));
  for (;;) {
    if (part->reading) {
      if (!part->read.finished()) return R::IO(part->read);
      part->reading = false;
      if (part->cell->failed.load() || !part->read.succeeded()) {
        return ombry::err(VarloError::internal("grace probe spill I/O failure"));
      }
      const auto got = static_cast<std::size_t>(std::max<std::int64_t>(0, part->cell->bytes_read));
      const io::BufferRef& buf = part->read.read_buffer();
      const std::uint64_t expected = part->chunks[part->next_chunk].num_entries;
      std::vector<HashEntry> rows = TRY(parse_probe_chunk(
          std::span<const std::uint8_t>(buf->data(), std::min(got, buf->len())), expected));
      part->read = io::Completion();
      ++part->next_chunk;
      grace_->probe_entries = std::move(rows);
      grace_->probe_idx = 0;
      return R::Done(!grace_->probe_entries.empty());
    }
    if (part->cell->failed.load()) {
      return ombry::err(VarloError::internal("grace probe spill I/O failure"));
    }
    if (part->next_chunk >= part->chunks.size()) return R::Done(false);
    const hash_detail::SpillChunk& chunk = part->chunks[part->next_chunk];
    if (chunk.size_bytes == 0) {
      ++part->next_chunk;
      continue;
    }
    part->read = TRY(hash_detail::read_chunk(*probe_->file, chunk, part->cell));
    part->reading = true;
  }
}

VResult<io::IOResult<bool>> HashTable::grace_load_partition() {
  using R = io::IOResult<bool>;
  if (!grace_) return ombry::err(VarloError::internal("grace state must exist"));
  hash_detail::GraceState& g = *grace_;
  if (g.pos >= g.partitions.size()) return R::Done(false);
  const std::size_t p = g.partitions[g.pos];
  if (g.phase == 0) {
    if (!partition_resident(p)) {
      evict_all_loaded_partitions();
      TRY_IO(load_spilled_partition(p));
    }
    g.probe_entries.clear();
    g.probe_idx = 0;
    g.phase = 1;
  }
  if (g.phase == 1) {
    Partition* part = probe_->by_index[p];
    if (part && !part->chunks.empty()) {
      TRY_IO(grace_load_next_probe_chunk(p));
    } else {
      g.probe_entries = std::move(probe_->buffers[p].entries);
      probe_->mem_used -= std::min(probe_->mem_used, probe_->buffers[p].mem_used);
      probe_->buffers[p] = {};
      g.probe_idx = 0;
    }
    g.phase = 2;
    add_sat(stats_.grace_partitions_loaded, 1);
  }
  current_partition_ = p;
  return R::Done(true);
}

VResult<io::IOResult<const HashEntry*>> HashTable::grace_next_probe() {
  using R = io::IOResult<const HashEntry*>;
  if (!grace_) return ombry::err(VarloError::internal("grace state must exist"));
  hash_detail::GraceState& g = *grace_;
  for (;;) {
    if (g.probe_idx < g.probe_entries.size()) return R::Done(&g.probe_entries[g.probe_idx++]);
    if (g.pos >= g.partitions.size()) return R::Done(nullptr);
    Partition* part = probe_->by_index[g.partitions[g.pos]];
    if (!part || (part->next_chunk >= part->chunks.size() && !part->reading))
      return R::Done(nullptr);
    const bool any = TRY_IO(grace_load_next_probe_chunk(g.partitions[g.pos]));
    if (!any && part->next_chunk >= part->chunks.size()) return R::Done(nullptr);
  }
}

VResult<bool> HashTable::grace_advance_partition() {
  if (!grace_) return ombry::err(VarloError::internal("grace state must exist"));
  evict_all_loaded_partitions();
  ++grace_->pos;
  grace_->probe_entries.clear();
  grace_->probe_idx = 0;
  grace_->phase = 0;
  if (grace_->pos < grace_->partitions.size()) return true;
  finish_grace();
  return false;
}

// The set-aside rows are used up: a later run of the probe loop starts
// afresh against the same build.
void HashTable::finish_grace() {
  grace_.reset();
  probe_.reset();
  probe_keys_.reset();
  probe_hash_.reset();
  current_position_ = 0;
  state_ = HashTableState::Probing;
}

void HashTable::clear() {
  if (spill_) {
    spill_.reset();
    buckets_.assign(initial_buckets_, {});
    matched_.clear();
    if (track_matched_) matched_.resize(initial_buckets_);
  } else {
    for (std::size_t b : occupied_buckets_) {
      buckets_[b].clear();
      if (track_matched_) matched_[b].clear();
    }
    if (buckets_.size() != initial_buckets_) {
      buckets_.assign(initial_buckets_, {});
      matched_.clear();
      if (track_matched_) matched_.resize(initial_buckets_);
    }
  }
  probe_.reset();
  grace_.reset();
  distinct_slots_ = {};
  distinct_keys_ = {};
  occupied_buckets_.clear();
  num_entries_ = 0;
  mem_used_ = 0;
  loaded_mem_ = 0;
  partition_lru_.clear();
  probe_keys_.reset();
  probe_hash_.reset();
  current_bucket_ = 0;
  current_position_ = 0;
  current_partition_ = 0;
  unmatched_scope_.clear();
  unmatched_part_ = 0;
  unmatched_bucket_ = 0;
  unmatched_position_ = 0;
  state_ = HashTableState::Building;
}

void HashTable::close() {
  buckets_.clear();
  matched_.clear();
  occupied_buckets_.clear();
  spill_.reset();
  probe_.reset();
  grace_.reset();
  distinct_slots_ = {};
  distinct_keys_ = {};
  partition_lru_.clear();
  probe_keys_.reset();
  probe_hash_.reset();
  num_entries_ = 0;
  mem_used_ = 0;
  loaded_mem_ = 0;
  state_ = HashTableState::Closed;
}

}  // namespace qorda_core::vdbe

#include "engine/core/mvcc/database/types.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "engine/core/types/record.h"

namespace qorda_core::mvcc {

namespace {

constexpr std::uint64_t kBit62 = std::uint64_t{1} << 62;
constexpr std::uint64_t kBit63 = std::uint64_t{1} << 63;
constexpr std::string_view kTarget = "engine::mvcc::database";

// Walks the first columns of one record.
struct Columns {
  std::optional<types::ValueIterator> it;
  static VResult<Columns> of(std::span<const std::uint8_t> record) {
    Columns c;
    c.it = TRY(types::ValueIterator::create(record));
    return c;
  }
  // The next value, nullopt at the end of the record.
  VResult<std::optional<types::ValueRef>> next() {
    auto v = it->next();
    if (!v) return std::optional<types::ValueRef>{};
    if (!v->ok()) return ombry::err(v->error());
    return std::optional<types::ValueRef>(v->value());
  }
};

const types::KeyInfo& key_info_at(const types::IndexInfo& info, std::size_t i) {
  if (i >= info.key_info.size()) fatal("index key column past the index's key info");
  return info.key_info[i];
}

}  // namespace

std::uint64_t TransactionState::encode() const {
  switch (kind_) {
    case Kind::Active:
      return 0;
    case Kind::Aborted:
      return 1;
    case Kind::Terminated:
      return 2;
    case Kind::Preparing:
      if (ts_ > TIMESTAMP_MASK) fatal("timestamp exceeds 62-bit range");
      return ts_ | kBit62;
    case Kind::Committed:
      if (ts_ > TIMESTAMP_MASK) fatal("timestamp exceeds 62-bit range");
      return ts_ | kBit63;
  }
  return 0;
}

TransactionState TransactionState::decode(std::uint64_t w) {
  if (w == 0) return active();
  if (w == 1) return aborted();
  if (w == 2) return terminated();
  if ((w & kBit63) != 0) return committed(w & TIMESTAMP_MASK);
  if (w >= kBit62) return preparing(w & TIMESTAMP_MASK);
  fatal("Invalid transaction state");
}

std::string TransactionState::to_string() const {
  switch (kind_) {
    case Kind::Active:
      return "Active";
    case Kind::Preparing:
      return "Preparing(" + std::to_string(ts_) + ")";
    case Kind::Aborted:
      return "Aborted";
    case Kind::Terminated:
      return "Terminated";
    case Kind::Committed:
      return "Committed(" + std::to_string(ts_) + ")";
  }
  return "";
}

PackedTs PackedTs::pack(std::optional<TxTimestampOrID> v) {
  PackedTs p;
  if (!v) return p;
  if (v->value > TIMESTAMP_MASK) {
    fatal(v->kind == TxTimestampOrID::Kind::Timestamp ? "timestamp exceeds 62-bit range"
                                                      : "tx id exceeds 62-bit range");
  }
  p.word_ = v->value | (v->kind == TxTimestampOrID::Kind::Timestamp ? kBit62 : kBit63);
  return p;
}

std::optional<TxTimestampOrID> PackedTs::unpack() const {
  if (word_ == 0) return std::nullopt;
  if ((word_ & kBit63) != 0) return TxTimestampOrID::tx_id(word_ & TIMESTAMP_MASK);
  return TxTimestampOrID::timestamp(word_ & TIMESTAMP_MASK);
}

bool PackedTs::is_tx(std::uint64_t id) const { return word_ == (id | kBit63); }

VResult<std::strong_ordering> SortableIndexKey::compare(const SortableIndexKey& other) const {
  const std::size_t n = std::min(metadata->num_cols, other.metadata->num_cols);
  Columns a = TRY(Columns::of(key));
  Columns b = TRY(Columns::of(other.key));
  for (std::size_t i = 0; i < n; ++i) {
    auto va = TRY(a.next());
    auto vb = TRY(b.next());
    if (!va || !vb) {
      // A record shorter than its index: the shorter one sorts first.
      if (va.has_value() != vb.has_value()) {
        return va ? std::strong_ordering::greater : std::strong_ordering::less;
      }
      return std::strong_ordering::equal;
    }
    const types::KeyInfo& k = key_info_at(*metadata, i);
    auto c = types::compare_immutable_single(*va, *vb, k.collation);
    if (c != 0) return k.sort_order == types::SortOrder::Desc ? types::reverse(c) : c;
  }
  return std::strong_ordering::equal;
}

VResult<bool> SortableIndexKey::matches_prefix(std::span<const std::uint8_t> other,
                                               std::size_t n) const {
  Columns a = TRY(Columns::of(key));
  Columns b = TRY(Columns::of(other));
  for (std::size_t i = 0; i < n; ++i) {
    auto va = TRY(a.next());
    auto vb = TRY(b.next());
    if (!va || !vb) return false;
    if (types::compare_immutable_single(*va, *vb, key_info_at(*metadata, i).collation) != 0) {
      return false;
    }
  }
  return true;
}

VResult<bool> SortableIndexKey::contains_null(std::size_t n) const {
  Columns a = TRY(Columns::of(key));
  for (std::size_t i = 0; i < n; ++i) {
    auto v = TRY(a.next());
    if (!v) return false;
    if (v->is_null()) return true;
  }
  return false;
}

bool SortableIndexKey::equals(const SortableIndexKey& other) const {
  if (key == other.key) return true;
  auto c = compare(other);
  return c.ok() && c.value() == 0;
}

std::strong_ordering IndexMapKey::operator<=>(const IndexMapKey& o) const {
  if (key == o.key) return std::strong_ordering::equal;
  auto c = key->compare(*o.key);
  if (!c.ok()) fatal("Failed to compare IndexKeys");
  return c.value();
}

std::strong_ordering RowKey::operator<=>(const RowKey& o) const {
  if (is_int() != o.is_int()) {
    return is_int() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (is_int()) return as_int() <=> o.as_int();
  return IndexMapKey{as_record()} <=> IndexMapKey{o.as_record()};
}

std::string RowKey::to_string() const {
  if (is_int()) return std::to_string(as_int());
  return "SortableIndexKey { key: " + std::to_string(as_record()->key.size()) +
         " bytes, metadata: IndexInfo }";
}

Row Row::table_row(RowID id, std::span<const std::uint8_t> payload, std::size_t columns) {
  Row r;
  r.id = std::move(id);
  r.data = std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end());
  r.column_count = columns;
  return r;
}

Row Row::index_row(MVTableId index_id, IndexKeyRef key, std::size_t columns) {
  Row r;
  r.id = RowID{index_id, RowKey(std::move(key))};
  r.column_count = columns;
  return r;
}

std::span<const std::uint8_t> Row::payload() const {
  if (!id.row_id.is_int()) return id.row_id.as_record()->key;
  if (!data) fatal("table rows should have data");
  return *data;
}

void Transaction::insert_to_write_set(RowID id, ChainRef chain) {
  {
    std::unique_lock lock(savepoints_mu);
    if (!savepoints.empty()) savepoints.back().write_set_additions.emplace_back(id, chain);
  }
  std::lock_guard lock(write_set_mu);
  if (write_set.seen_chains.insert(chain.get()).second) {
    write_set.entries.emplace_back(std::move(id), std::move(chain));
  }
}

void Transaction::record_created_table_version(const RowID& id, std::uint64_t version_id) {
  std::unique_lock lock(savepoints_mu);
  if (!savepoints.empty()) savepoints.back().created_table_versions.emplace_back(id, version_id);
  OMBRY_LOG(debug, kTarget,
            "tx " + std::to_string(tx_id) + " created table " + std::to_string(id.table_id) +
                " version " + std::to_string(version_id));
}

void Transaction::record_deleted_table_version(const RowID& id, std::uint64_t version_id) {
  std::unique_lock lock(savepoints_mu);
  if (!savepoints.empty()) savepoints.back().deleted_table_versions.emplace_back(id, version_id);
  OMBRY_LOG(debug, kTarget,
            "tx " + std::to_string(tx_id) + " deleted table " + std::to_string(id.table_id) +
                " version " + std::to_string(version_id));
}

void Transaction::record_created_index_version(MVTableId index_id, const IndexKeyRef& key,
                                               std::uint64_t version_id) {
  std::unique_lock lock(savepoints_mu);
  if (!savepoints.empty()) {
    savepoints.back().created_index_versions.emplace_back(index_id, key, version_id);
  }
}

void Transaction::record_deleted_index_version(MVTableId index_id, const IndexKeyRef& key,
                                               std::uint64_t version_id) {
  std::unique_lock lock(savepoints_mu);
  if (!savepoints.empty()) {
    savepoints.back().deleted_index_versions.emplace_back(index_id, key, version_id);
  }
}

}  // namespace qorda_core::mvcc

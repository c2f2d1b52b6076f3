// Handlers of the hash-join, hash-DISTINCT and bloom-filter instructions.
// Tables and filters live in the program state under the compiler's ids:
// HashBuild and HashDistinct create a table on first use, HashClose drops
// it, and a probe of a table that was never built (an empty build input)
// finds nothing.
#include <algorithm>

#include "engine/core/vdbe/handlers.h"

namespace qorda_core::vdbe {

namespace {

using Step = VResult<InsnFunctionStepResult>;
using Pager = std::shared_ptr<storage::Pager>;
using types::Value;

VResult<std::vector<Value>> read_values(ProgramState& state, std::size_t start, std::size_t count) {
  TRY(state.check_range(start, count));
  std::vector<Value> out;
  out.reserve(count);
  for (std::size_t r = 0; r < count; ++r) out.push_back(TRY(state.value_at(start + r)).to_owned());
  return out;
}

VResult<void> write_payload(ProgramState& state, const std::vector<Value>& payload,
                            std::optional<std::size_t> dest, std::size_t num_payload) {
  if (!dest) return {};
  const std::size_t n = std::min(num_payload, payload.size());
  for (std::size_t i = 0; i < n; ++i) TRY(state.reg(*dest + i))->set_value(payload[i]);
  return {};
}

VResult<void> write_match(ProgramState& state, const HashEntry& e, std::size_t dest_reg,
                          std::optional<std::size_t> payload_dest, std::size_t num_payload) {
  TRY(state.reg(dest_reg))->set_value(Value::integer(e.rowid));
  return write_payload(state, e.payload_values, payload_dest, num_payload);
}

VarloError missing_table(std::size_t id) {
  return VarloError::internal("Hash table not found with ID: " + std::to_string(id));
}

std::optional<std::size_t> widen(std::optional<std::uint16_t> r) {
  if (!r) return std::nullopt;
  return static_cast<std::size_t>(*r);
}

}  // namespace

Step op_hash_build(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::HashBuild>(i));
  const HashBuildData& d = *k->data;
  std::vector<Value> keys = TRY(read_values(state, d.key_start_reg, d.num_keys));
  std::vector<Value> payload;
  if (d.payload_start_reg) payload = TRY(read_values(state, *d.payload_start_reg, d.num_payload));
  Cursor* cur = TRY(state.cursor(d.cursor_id));
  if (!cur->as_btree())
    return ombry::err(VarloError::internal("HashBuild: unsupported cursor type"));
  // Nothing is stored before the rowid is read, so a wait here simply runs
  // the instruction again.
  const auto rowid = OMBRY_VTRY_IO(cur->as_btree()->rowid());
  if (!rowid) return ombry::err(VarloError::internal("HashBuild: cursor has no rowid"));
  auto it = state.hash_tables.find(d.hash_table_id);
  if (it == state.hash_tables.end()) {
    HashTableConfig config;
    config.collations = d.collations;
    config.mem_budget = d.mem_budget;
    config.num_keys = d.num_keys;
    config.track_matched = d.track_matched;
    it =
        state.hash_tables.emplace(d.hash_table_id, TRY(HashTable::create(std::move(config)))).first;
  }
  TRY(it->second.insert(std::move(keys), std::move(payload), *rowid));
  return advance(state);
}

Step op_hash_build_finalize(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::HashBuildFinalize>(i));
  auto it = state.hash_tables.find(k->hash_table_id);
  if (it != state.hash_tables.end()) TRY(it->second.finalize_build());
  return advance(state);
}

Step op_hash_close(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::HashClose>(i));
  state.hash_tables.erase(k->hash_table_id);
  return advance(state);
}

Step op_hash_clear(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::HashClear>(i));
  if (auto it = state.hash_tables.find(k->hash_table_id); it != state.hash_tables.end()) {
    it->second.clear();
  }
  state.distinct_sets.erase(k->hash_table_id);
  return advance(state);
}

Step op_hash_probe(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::HashProbe>(i));
  std::vector<Value> keys = TRY(read_values(state, k->key_start_reg, k->num_keys));
  auto it = state.hash_tables.find(k->hash_table_id);
  if (it == state.hash_tables.end()) return jump_to(state, k->target_pc);
  const HashEntry* e = TRY(it->second.probe(std::move(keys)));
  if (!e) return jump_to(state, k->target_pc);
  TRY(write_match(state, *e, k->dest_reg, widen(k->payload_dest_reg), k->num_payload));
  return advance(state);
}

Step op_hash_next(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::HashNext>(i));
  auto it = state.hash_tables.find(k->hash_table_id);
  if (it == state.hash_tables.end()) return ombry::err(missing_table(k->hash_table_id));
  const HashEntry* e = TRY(it->second.next_match());
  if (!e) return jump_to(state, k->target_pc);
  TRY(write_match(state, *e, k->dest_reg, k->payload_dest_reg, k->num_payload));
  return advance(state);
}

Step op_hash_mark_matched(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::HashMarkMatched>(i));
  if (auto it = state.hash_tables.find(k->hash_table_id); it != state.hash_tables.end()) {
    TRY(it->second.mark_current_matched());
  }
  return advance(state);
}

Step op_hash_reset_matched(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::HashResetMatched>(i));
  if (auto it = state.hash_tables.find(k->hash_table_id); it != state.hash_tables.end()) {
    it->second.reset_matched();
  }
  return advance(state);
}

Step op_hash_scan_unmatched(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::HashScanUnmatched>(i));
  auto it = state.hash_tables.find(k->hash_table_id);
  if (it == state.hash_tables.end()) return jump_to(state, k->target_pc);
  it->second.start_unmatched_scan();
  const HashEntry* e = it->second.next_unmatched();
  if (!e) return jump_to(state, k->target_pc);
  TRY(write_match(state, *e, k->dest_reg, k->payload_dest_reg, k->num_payload));
  return advance(state);
}

Step op_hash_next_unmatched(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::HashNextUnmatched>(i));
  auto it = state.hash_tables.find(k->hash_table_id);
  if (it == state.hash_tables.end()) return ombry::err(missing_table(k->hash_table_id));
  const HashEntry* e = it->second.next_unmatched();
  if (!e) return jump_to(state, k->target_pc);
  TRY(write_match(state, *e, k->dest_reg, k->payload_dest_reg, k->num_payload));
  return advance(state);
}

// DISTINCT's duplicate test: a key seen before jumps, a new one is kept.
// A custom collation has no hash key: its keys keep the ordered set.
Step op_hash_distinct(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::HashDistinct>(i));
  const HashDistinctData& d = *k->data;
  std::vector<Value> key = TRY(read_values(state, d.key_start_reg, d.num_keys));
  const bool custom = std::any_of(d.collations.begin(), d.collations.end(), [](const auto& c) {
    return c.kind() == types::CollationSeq::Kind::Custom;
  });
  if (custom) {
    auto it = state.distinct_sets.find(d.hash_table_id);
    if (it == state.distinct_sets.end()) {
      it =
          state.distinct_sets
              .emplace(d.hash_table_id, std::set<std::vector<Value>, ProgramState::DistinctKeyLess>(
                                            ProgramState::DistinctKeyLess(d.collations)))
              .first;
    }
    if (!it->second.insert(std::move(key)).second) return jump_to(state, d.target_pc);
    return advance(state);
  }
  auto it = state.hash_tables.find(d.hash_table_id);
  if (it == state.hash_tables.end()) {
    HashTableConfig config;
    config.collations = d.collations;
    config.num_keys = d.num_keys;
    it =
        state.hash_tables.emplace(d.hash_table_id, TRY(HashTable::create(std::move(config)))).first;
  }
  if (!TRY(it->second.insert_distinct(std::move(key)))) return jump_to(state, d.target_pc);
  return advance(state);
}

Step op_filter_add(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::FilterAdd>(i));
  std::vector<Value> keys = TRY(read_values(state, k->key_reg, k->num_keys));
  auto it = state.bloom_filters.find(k->cursor_id);
  if (it == state.bloom_filters.end()) {
    it = state.bloom_filters.emplace(k->cursor_id, BloomFilter::with_capacity(1024, 0.01F)).first;
  }
  if (keys.size() == 1) {
    it->second.insert_value(keys[0]);
  } else {
    it->second.insert_values(keys);
  }
  return advance(state);
}

Step op_filter(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::Filter>(i));
  auto it = state.bloom_filters.find(k->cursor_id);
  if (it == state.bloom_filters.end()) return advance(state);
  std::vector<Value> keys = TRY(read_values(state, k->key_reg, k->num_keys));
  const bool maybe =
      keys.size() == 1 ? it->second.contains_value(keys[0]) : it->second.contains_values(keys);
  if (!maybe) return jump_to(state, k->target_pc);
  return advance(state);
}

}  // namespace qorda_core::vdbe

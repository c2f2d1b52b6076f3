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

io::TempStore temp_store_of(const Program& program) {
  const std::uint8_t store = program.connection ? program.connection->temp_store() : 0;
  return static_cast<io::TempStore>(std::min<std::uint8_t>(store, 2));
}

// The budget of a new table: none when temporary files live in memory, so
// such a table never spills.
std::size_t effective_budget(const Program& program, std::size_t budget) {
  return temp_store_of(program) == io::TempStore::Memory ? SIZE_MAX : budget;
}

io::IORef io_of(const Pager& pager) { return pager ? pager->io_ref() : nullptr; }

}  // namespace

Step op_hash_build(const Program& program, ProgramState& state, const Insn& i, const Pager& pager) {
  const auto* k = TRY(insn_of<insn::HashBuild>(i));
  const HashBuildData& d = *k->data;
  std::vector<Value> keys = TRY(read_values(state, d.key_start_reg, d.num_keys));
  std::vector<Value> payload;
  if (d.payload_start_reg) payload = TRY(read_values(state, *d.payload_start_reg, d.num_payload));
  Cursor* cur = TRY(state.cursor(d.cursor_id));
  if (!cur->as_btree())
    return ombry::err(VarloError::internal("HashBuild: unsupported cursor type"));
  // Nothing is stored before the rowid is read, so a wait here simply runs
  // the instruction again. The insertion itself never waits: spill writes
  // are waited for where their rows are read back.
  const auto rowid = OMBRY_VTRY_IO(cur->as_btree()->rowid());
  if (!rowid) return ombry::err(VarloError::internal("HashBuild: cursor has no rowid"));
  auto it = state.hash_tables.find(d.hash_table_id);
  if (it == state.hash_tables.end()) {
    HashTableConfig config;
    config.collations = d.collations;
    config.mem_budget = effective_budget(program, d.mem_budget);
    config.num_keys = d.num_keys;
    config.track_matched = d.track_matched;
    config.temp_store = temp_store_of(program);
    it = state.hash_tables
             .emplace(d.hash_table_id, TRY(HashTable::create(std::move(config), io_of(pager))))
             .first;
  }
  TRY(it->second.insert(std::move(keys), std::move(payload), *rowid));
  return advance(state);
}

Step op_hash_build_finalize(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::HashBuildFinalize>(i));
  auto it = state.hash_tables.find(k->hash_table_id);
  if (it != state.hash_tables.end()) OMBRY_VTRY_IO(it->second.finalize_build());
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

// A probe row whose keys belong to a partition on disk is set aside (with
// its rowid) for the grace passes and finds nothing now; NULL in `dest_reg`
// tells the loop that follows that the row was not answered yet. The grace
// passes probe without a rowid register, against the partition they
// loaded.
Step op_hash_probe(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::HashProbe>(i));
  std::vector<Value> keys = TRY(read_values(state, k->key_start_reg, k->num_keys));
  auto it = state.hash_tables.find(k->hash_table_id);
  if (it == state.hash_tables.end()) return jump_to(state, k->target_pc);
  HashTable& table = it->second;
  const bool has_null =
      std::any_of(keys.begin(), keys.end(), [](const Value& v) { return v.is_null(); });
  if (table.partitioned() && !has_null) {
    const std::size_t p = table.partition_index(table.key_hash(keys));
    if (!table.partition_resident(p)) {
      if (!k->probe_rowid_reg) {
        return ombry::err(VarloError::internal(
            "HashProbe reached spilled partition " + std::to_string(p) +
            " without a preloaded build partition; probe_rowid_reg=None is grace-only"));
      }
      const Value r = TRY(state.value_at(*k->probe_rowid_reg)).to_owned();
      TRY(table.buffer_probe_row(std::move(keys), r.as_integer().value_or(0)));
      TRY(state.reg(k->dest_reg))->set_value(Value::null());
      return jump_to(state, k->target_pc);
    }
    if (k->probe_rowid_reg) {
      auto& n = table.stats().resident_probes;
      if (n != UINT64_MAX) ++n;
    }
  }
  const HashEntry* e = TRY(table.probe(std::move(keys)));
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
  // A wait leaves the walk where it was: the instruction runs again and
  // goes on from there.
  if (!it->second.unmatched_scan_waiting()) it->second.start_unmatched_scan();
  const HashEntry* e = OMBRY_VTRY_IO(it->second.next_unmatched());
  if (!e) return jump_to(state, k->target_pc);
  TRY(write_match(state, *e, k->dest_reg, k->payload_dest_reg, k->num_payload));
  return advance(state);
}

Step op_hash_next_unmatched(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::HashNextUnmatched>(i));
  auto it = state.hash_tables.find(k->hash_table_id);
  if (it == state.hash_tables.end()) return ombry::err(missing_table(k->hash_table_id));
  const HashEntry* e = OMBRY_VTRY_IO(it->second.next_unmatched());
  if (!e) return jump_to(state, k->target_pc);
  TRY(write_match(state, *e, k->dest_reg, k->payload_dest_reg, k->num_payload));
  return advance(state);
}

Step op_hash_grace_init(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::HashGraceInit>(i));
  auto it = state.hash_tables.find(k->hash_table_id);
  if (it == state.hash_tables.end()) return jump_to(state, k->target_pc);
  if (!OMBRY_VTRY_IO(it->second.grace_init())) return jump_to(state, k->target_pc);
  return advance(state);
}

Step op_hash_grace_load_partition(const Program&, ProgramState& state, const Insn& i,
                                  const Pager&) {
  const auto* k = TRY(insn_of<insn::HashGraceLoadPartition>(i));
  auto it = state.hash_tables.find(k->hash_table_id);
  if (it == state.hash_tables.end()) return ombry::err(missing_table(k->hash_table_id));
  if (!OMBRY_VTRY_IO(it->second.grace_load_partition())) return jump_to(state, k->target_pc);
  return advance(state);
}

Step op_hash_grace_next_probe(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::HashGraceNextProbe>(i));
  auto it = state.hash_tables.find(k->hash_table_id);
  if (it == state.hash_tables.end()) return ombry::err(missing_table(k->hash_table_id));
  const HashEntry* e = OMBRY_VTRY_IO(it->second.grace_next_probe());
  if (!e) return jump_to(state, k->target_pc);
  const std::size_t n = std::min<std::size_t>(k->num_keys, e->key_values.size());
  for (std::size_t r = 0; r < n; ++r)
    TRY(state.reg(k->key_start_reg + r))->set_value(e->key_values[r]);
  TRY(state.reg(k->probe_rowid_dest))->set_value(Value::integer(e->rowid));
  return advance(state);
}

Step op_hash_grace_advance_partition(const Program&, ProgramState& state, const Insn& i,
                                     const Pager&) {
  const auto* k = TRY(insn_of<insn::HashGraceAdvancePartition>(i));
  auto it = state.hash_tables.find(k->hash_table_id);
  if (it == state.hash_tables.end()) return ombry::err(missing_table(k->hash_table_id));
  if (!TRY(it->second.grace_advance_partition())) return jump_to(state, k->target_pc);
  return advance(state);
}

// DISTINCT's duplicate test: a key seen before jumps, a new one is kept.
// A custom collation has no hash key: its keys keep the ordered set.
Step op_hash_distinct(const Program& program, ProgramState& state, const Insn& i,
                      const Pager& pager) {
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
    config.mem_budget = effective_budget(program, config.mem_budget);
    config.temp_store = temp_store_of(program);
    it = state.hash_tables
             .emplace(d.hash_table_id, TRY(HashTable::create(std::move(config), io_of(pager))))
             .first;
  }
  // A wait reads a partition back before anything is stored, so the key is
  // looked up afresh when the instruction runs again.
  if (!OMBRY_VTRY_IO(it->second.insert_distinct(std::move(key)))) {
    return jump_to(state, d.target_pc);
  }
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

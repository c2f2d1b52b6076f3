// Handlers of the schema-change instructions the first statements need:
// creating B-trees, reading and writing the header cookies, and reloading
// the catalogue from the schema table.
#include "engine/core/schema/schema.h"
#include "engine/core/vdbe/execute/mvcc_mode.h"
#include "engine/core/vdbe/handlers.h"

namespace qorda_core::vdbe {

namespace {

using Step = VResult<InsnFunctionStepResult>;
using Pager = std::shared_ptr<storage::Pager>;

VResult<std::shared_ptr<storage::Pager>> db_pager(const Program& program, std::size_t db,
                                                  const Pager& main) {
  if (db == 0) return main;
  if (!program.connection) return ombry::err(VarloError::internal("no connection"));
  auto p = program.connection->pager_for_database(db);
  if (!p) return ombry::err(VarloError::internal("no such database: " + std::to_string(db)));
  return p;
}

// Where a cookie lives in the database header; none for one kept elsewhere.
std::optional<std::size_t> header_offset(Cookie cookie) {
  switch (cookie) {
    case Cookie::SchemaVersion:
      return 40;
    case Cookie::DatabaseFormat:
      return 44;
    case Cookie::LargestRootPageNumber:
      return 52;
    case Cookie::UserVersion:
      return 60;
    case Cookie::IncrementalVacuum:
      return 64;
    case Cookie::ApplicationId:
      return 68;
    default:
      return std::nullopt;
  }
}

std::uint32_t be32(const std::vector<std::uint8_t>& h, std::size_t off) {
  return (std::uint32_t{h[off]} << 24) | (std::uint32_t{h[off + 1]} << 16) |
         (std::uint32_t{h[off + 2]} << 8) | h[off + 3];
}

}  // namespace

Step op_create_btree(const Program& program, ProgramState& state, const Insn& i,
                     const Pager& main) {
  const auto* k = TRY(insn_of<insn::CreateBtree>(i));
  // In multi-version mode the new object is a fresh table id; the
  // checkpoint that first writes it makes its B-tree.
  if (auto store = mvcc_mode::store_of(program, k->db)) {
    if (program.connection->is_readonly(k->db)) return ombry::err(VarloError::read_only());
    const std::int64_t id = store->next_table_id.fetch_sub(1);
    TRY(state.reg(k->root))->set_value(types::Value::integer(id));
    return advance(state);
  }
  auto pager = TRY(db_pager(program, k->db, main));
  const std::uint32_t root = OMBRY_VTRY_IO(pager->btree_create(k->flags));
  TRY(state.reg(k->root))->set_value(types::Value::integer(root));
  return advance(state);
}

Step op_read_cookie(const Program& program, ProgramState& state, const Insn& i, const Pager& main) {
  const auto* k = TRY(insn_of<insn::ReadCookie>(i));
  auto pager = TRY(db_pager(program, k->db, main));
  std::int64_t value = 0;
  if (auto store = mvcc_mode::store_of(program, k->db)) {
    // The transaction's copy of the header holds what it changed.
    const std::vector<std::uint8_t> h = mvcc_mode::current_header(*program.connection, *store);
    if (const auto off = header_offset(k->cookie); off && h.size() >= *off + 4) {
      const std::uint32_t raw = be32(h, *off);
      const bool is_signed = k->cookie == Cookie::UserVersion || k->cookie == Cookie::ApplicationId;
      value = is_signed ? static_cast<std::int64_t>(static_cast<std::int32_t>(raw))
                        : static_cast<std::int64_t>(raw);
    }
  } else if (pager->db_initialized()) {
    const Cookie cookie = k->cookie;
    value = OMBRY_VTRY_IO(pager->with_header([cookie](const storage::DatabaseHeader& h) {
      switch (cookie) {
        case Cookie::SchemaVersion:
          return static_cast<std::int64_t>(h.schema_cookie.get());
        case Cookie::DatabaseFormat:
          return static_cast<std::int64_t>(h.schema_format.get());
        case Cookie::LargestRootPageNumber:
          return static_cast<std::int64_t>(h.vacuum_mode_largest_root_page.get());
        case Cookie::UserVersion:
          return static_cast<std::int64_t>(h.user_version.get());
        case Cookie::IncrementalVacuum:
          return static_cast<std::int64_t>(h.incremental_vacuum_enabled.get());
        case Cookie::ApplicationId:
          return static_cast<std::int64_t>(h.application_id.get());
        default:
          return std::int64_t{0};
      }
    }));
  }
  TRY(state.reg(k->dest))->set_value(types::Value::integer(value));
  return advance(state);
}

Step op_set_cookie(const Program& program, ProgramState& state, const Insn& i, const Pager& main) {
  const auto* k = TRY(insn_of<insn::SetCookie>(i));
  auto pager = TRY(db_pager(program, k->db, main));
  // In multi-version mode the header field goes into the transaction's
  // copy, which its commit logs and a checkpoint writes to page 1.
  // Only the fields a schema change writes are taken: a checkpoint writes
  // them to page 1 with the schema rows.
  auto store = mvcc_mode::store_of(program, k->db);
  if (store) {
    if (k->cookie != Cookie::SchemaVersion && k->cookie != Cookie::DatabaseFormat) {
      return ombry::err(VarloError::tx_error(
          "header changes are not supported in MVCC mode: switch journal_mode to wal first"));
    }
    const auto off = header_offset(k->cookie);
    TRY(mvcc_mode::set_header_field(*program.connection, *store, *off,
                                    static_cast<std::uint32_t>(k->value)));
  }
  if (k->cookie == Cookie::SchemaVersion && program.connection) {
    // The catalogue the connection compiles against carries the new
    // version, so its next statements expect what the file now says.
    schema::Schema* cat = TRY(program.connection->schema_for_change(k->db));
    cat->schema_version = static_cast<std::uint32_t>(k->value);
  }
  if (store) return advance(state);
  auto header = OMBRY_VTRY_IO(storage::HeaderRefMut::from_pager(*pager));
  auto& h = header.get();
  switch (k->cookie) {
    case Cookie::SchemaVersion:
      h.schema_cookie.set(static_cast<std::uint32_t>(k->value));
      pager->set_schema_cookie(static_cast<std::uint32_t>(k->value));
      // Another database's schema change is published when that database
      // commits; the main transaction's state speaks of main alone.
      if (program.connection && k->db == 0) {
        program.connection->pager_connection().set_transaction_state(
            storage::TransactionState::write(true));
      }
      break;
    case Cookie::DatabaseFormat:
      h.schema_format.set(static_cast<std::uint32_t>(k->value));
      break;
    case Cookie::LargestRootPageNumber:
      h.vacuum_mode_largest_root_page.set(static_cast<std::uint32_t>(k->value));
      break;
    case Cookie::UserVersion:
      h.user_version.set(k->value);
      break;
    case Cookie::IncrementalVacuum:
      h.incremental_vacuum_enabled.set(static_cast<std::uint32_t>(k->value));
      break;
    case Cookie::ApplicationId:
      h.application_id.set(k->value);
      break;
    default:
      return ombry::err(VarloError::parse("SetCookie of " + std::string(cookie_name(k->cookie)) +
                                          " is not supported yet"));
  }
  return advance(state);
}

Step op_parse_schema(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::ParseSchema>(i));
  if (!program.connection) return ombry::err(VarloError::internal("no connection"));
  TRY(program.connection->reparse_schema(k->db, k->where_clause));
  return advance(state);
}

// Fills each new view of the operand from its base tables through its
// circuit, writing through the program's cursor on the view's B-tree.
// Resumable: insn_phase counts the views already filled.
Step op_populate_materialized_views(const Program& program, ProgramState& state, const Insn& i,
                                    const Pager&) {
  const auto* k = TRY(insn_of<insn::PopulateMaterializedViews>(i));
  if (!program.connection) return ombry::err(VarloError::internal("no connection"));
  std::vector<storage::btree::CursorTrait*> rows;
  for (const auto& vc : k->cursors) {
    if (vc.cursor >= state.cursors.size() || !state.cursors[vc.cursor]) {
      return ombry::err(VarloError::internal("Cursor " + std::to_string(vc.cursor) + " not found"));
    }
    storage::btree::CursorTrait* c = state.cursors[vc.cursor]->as_btree();
    if (c == nullptr) {
      return ombry::err(VarloError::internal("Expected BTree cursor for materialized view"));
    }
    rows.push_back(c);
  }
  for (std::size_t n = state.insn_phase; n < rows.size(); ++n) {
    auto r = TRY(program.connection->populate_materialized_view(k->cursors[n].view_name, *rows[n]));
    if (r.is_io()) {
      state.insn_phase = static_cast<std::uint8_t>(n);
      return InsnFunctionStepResult::wait(std::move(r).io());
    }
  }
  state.insn_phase = 0;
  return advance(state);
}

}  // namespace qorda_core::vdbe

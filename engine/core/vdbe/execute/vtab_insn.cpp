// Handlers of the virtual-table instructions: create, open, position, read,
// advance, update, begin, rename and destroy. They drive the three kinds of
// virtual table: a pragma run on the same connection, a built-in table
// through its cursor interface, and a module through its C callbacks. Values
// handed to a module are the engine's and released after each call; values
// a module returns become the engine's. None of them waits for I/O. A
// built-in cursor belongs to the one run that owns its slot, on that run's
// thread, so it is positioned and read without taking its lock.
#include <cstring>

#include "common/log.h"
#include "engine/core/schema/schema.h"
#include "engine/core/schema/virtual_table.h"
#include "engine/core/vdbe/handlers.h"
#include "engine/core/vdbe/vtab_cursor.h"

namespace qorda_core::vdbe {

namespace {

using Step = VResult<InsnFunctionStepResult>;
using Pager = std::shared_ptr<storage::Pager>;
namespace ext = qorda_ext::types;

constexpr std::string_view kVtabLogTarget = "engine::vdbe::vtab";

// Extension values of `values`, released together when the array goes.
struct VtabArgArray {
  std::vector<ext::Value> values;
  VtabArgArray() = default;
  VtabArgArray(const VtabArgArray&) = delete;
  VtabArgArray& operator=(const VtabArgArray&) = delete;
  ~VtabArgArray() {
    for (auto& v : values) v.free_internal_type();
  }
  std::int32_t count() const { return static_cast<std::int32_t>(values.size()); }
  const ext::Value* data() const { return values.empty() ? nullptr : values.data(); }
};

VResult<types::Value> vtab_register_value(ProgramState& state, std::size_t reg) {
  Register* r = TRY(state.reg(reg));
  auto v = r->get_value();
  if (!v.ok()) {
    return ombry::err(
        VarloError::internal("register holds unexpected value: " + std::to_string(reg)));
  }
  return v.value().to_owned();
}

VResult<std::string> vtab_register_text(ProgramState& state, std::size_t reg) {
  return TRY(vtab_register_value(state, reg)).display();
}

VResult<VirtualCursor*> vtab_find_cursor(ProgramState& state, std::size_t id) {
  if (id >= state.cursors.size()) {
    return ombry::err(VarloError::internal("cursor id " + std::to_string(id) + " out of bounds"));
  }
  if (!state.cursors[id]) {
    return ombry::err(VarloError::internal("cursor id " + std::to_string(id) + " is None"));
  }
  VirtualCursor* v = state.cursors[id]->as_virtual();
  if (!v) return ombry::err(VarloError::internal("Cursor is not a virtual cursor"));
  return v;
}

VResult<std::shared_ptr<const schema::VirtualTable>> vtab_descriptor(const Program& program,
                                                                     std::size_t id) {
  const auto& refs = program.prepared->cursor_ref;
  if (id >= refs.size() || refs[id].second.kind != CursorType::Kind::VirtualTable ||
      !refs[id].second.vtab) {
    return ombry::err(VarloError::internal("cursor_id should exist in cursor_ref"));
  }
  return refs[id].second.vtab;
}

// The table a module cursor was opened on: the one created on this
// connection under its id, else the one the program was compiled against
// (a table loaded from the schema was never created here).
VResult<std::shared_ptr<const schema::VirtualTable>> vtab_created_or_compiled(
    const Program& program, std::size_t cursor_id, std::uint64_t vtab_id) {
  if (program.connection && vtab_id != 0) {
    if (auto t = program.connection->created_vtab_by_id(vtab_id)) return t;
  }
  return vtab_descriptor(program, cursor_id);
}

VarloError vtab_code_error(ext::ResultCode code) {
  return VarloError::extension(std::string(ext::result_code_text(code)));
}

// Runs the pragma for the cursor's stored argument.
VResult<bool> vtab_run_pragma(const Program& program, PragmaVirtualTableCursor& p) {
  std::string sql = "PRAGMA " + p.pragma_name;
  if (p.pragma_arg) {
    sql += "=\"";
    for (char ch : *p.pragma_arg) {
      if (ch == '"') sql += '"';
      sql += ch;
    }
    sql += '"';
  }
  vtab::VTabHost* host = program.connection ? program.connection->vtab_host() : nullptr;
  if (!host) return ombry::err(VarloError::internal("pragma functions need a connection"));
  p.rows = TRY(host->run_nested_rows(sql));
  p.has_statement = true;
  p.position = 0;
  if (p.rows.empty()) return false;
  ++p.row_count;
  return true;
}

VResult<bool> vtab_pragma_next(PragmaVirtualTableCursor& p) {
  if (!p.has_statement) return ombry::err(VarloError::internal("Statement is missing"));
  if (p.position < p.rows.size()) ++p.position;
  if (p.position >= p.rows.size()) return false;
  ++p.row_count;
  return true;
}

}  // namespace

ExtVirtualTableCursor::~ExtVirtualTableCursor() {
  // The module may not use the connection record in close.
  sql_handle.reset();
  if (!cursor || !module) return;
  auto close = vtab::callback_as<vtab::CloseFn>(module->close);
  if (close && close(cursor) != ext::ResultCode::OK) {
    OMBRY_LOG(error, kVtabLogTarget, "Failed to close virtual table cursor");
  }
  cursor = nullptr;
}

VResult<std::int64_t> virtual_cursor_rowid(const VirtualCursor& v) {
  if (const auto* in = std::get_if<std::shared_ptr<vtab::LockedInternalCursor>>(&v.inner)) {
    return (*in)->cursor->rowid();
  }
  if (const auto* x = std::get_if<ExtVirtualTableCursor>(&v.inner)) {
    auto rowid = vtab::callback_as<vtab::RowidFn>(x->module->rowid);
    if (!rowid) return ombry::err(vtab_code_error(ext::ResultCode::Error));
    return rowid(x->cursor);
  }
  const auto& p = std::get<PragmaVirtualTableCursor>(v.inner);
  return static_cast<std::int64_t>(p.row_count);
}

VResult<void> end_vtab_transactions(ConnectionPort& conn, bool commit) {
  std::optional<VarloError> first;
  for (const auto& t : conn.take_vtab_transactions()) {
    if (!t) continue;
    std::optional<VarloError> e;
    if (t->pragma()) {
      e = VarloError::extension("Pragma virtual tables do not support transactions");
    } else if (t->internal()) {
      e = VarloError::extension("Internal virtual tables currently do not support transactions");
    } else if (const auto* x = t->external(); x && x->implementation) {
      auto fn = vtab::callback_as<vtab::TableFn>(commit ? x->implementation->commit
                                                        : x->implementation->rollback);
      if (fn && fn(x->table_ptr) != ext::ResultCode::OK) {
        e = VarloError::extension(commit ? "Commit failed" : "Rollback failed");
      }
    }
    if (e && !first) first = std::move(e);
  }
  if (first) return ombry::err(std::move(*first));
  return {};
}

Step op_vcreate(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::VCreate>(i));
  const std::string module_name = TRY(vtab_register_text(state, k->module_name));
  const std::string table_name = TRY(vtab_register_text(state, k->table_name));
  std::vector<ext::Value> args;
  if (k->args_reg) {
    Register* r = TRY(state.reg(*k->args_reg));
    if (!r->is_record()) {
      return ombry::err(VarloError::internal("VCreate: args_reg is not a record"));
    }
    for (const auto& v : TRY(r->record().get_values())) args.push_back(v.to_ffi());
  }
  const vtab::VTabModuleRegistry* modules =
      program.connection ? program.connection->vtab_modules() : nullptr;
  vtab::VTabModuleRegistry none;
  auto table = TRY(schema::VirtualTable::table(table_name, module_name, std::move(args),
                                               modules ? *modules : none));
  if (program.connection) program.connection->enter_created_vtab(std::move(table));
  return advance(state);
}

Step op_vopen(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::VOpen>(i));
  auto table = TRY(vtab_descriptor(program, k->cursor_id));
  if (k->cursor_id >= state.cursors.size()) {
    return ombry::err(
        VarloError::internal("cursor id " + std::to_string(k->cursor_id) + " out of bounds"));
  }
  auto slot = std::make_unique<VirtualCursor>();
  if (const auto* p = table->pragma()) {
    PragmaVirtualTableCursor c;
    c.pragma_name = p->pragma_name;
    c.visible_column_count = p->visible_column_count;
    c.max_arg_count = p->max_arg_count;
    c.has_pragma_arg = p->has_pragma_arg;
    slot->inner = std::move(c);
  } else if (const auto* x = table->external()) {
    if (!x->implementation) {
      return ombry::err(VarloError::extension("no module for virtual table " + table->name));
    }
    auto open = vtab::callback_as<vtab::OpenFn>(x->implementation->open);
    std::shared_ptr<void> handle =
        program.connection ? program.connection->open_vtab_sql_handle() : nullptr;
    void* cursor = open ? open(x->table_ptr, handle.get()) : nullptr;
    if (!cursor) return ombry::err(VarloError::extension("Open returned null"));
    auto& c = slot->inner.emplace<ExtVirtualTableCursor>();
    c.sql_handle = std::move(handle);
    c.cursor = cursor;
    c.module = x->implementation;
    c.vtab_id = table->vtab_id;
  } else if (const auto* t = table->internal()) {
    vtab::VTabHost* host = program.connection ? program.connection->vtab_host() : nullptr;
    if (!host) return ombry::err(VarloError::internal("built-in virtual tables need a connection"));
    std::unique_ptr<vtab::InternalVirtualTableCursor> opened;
    {
      std::shared_lock lock(t->lock);
      opened = TRY(t->table->open(*host));
    }
    slot->inner = std::make_shared<vtab::LockedInternalCursor>(std::move(opened));
  }
  state.cursors[k->cursor_id] = Cursor::virtual_table(std::move(slot));
  return advance(state);
}

Step op_vfilter(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::VFilter>(i));
  VirtualCursor* v = TRY(vtab_find_cursor(state, k->cursor_id));
  std::vector<types::Value> args;
  args.reserve(k->arg_count);
  for (std::size_t a = 0; a < k->arg_count; ++a) {
    args.push_back(TRY(vtab_register_value(state, k->args_reg + a)));
  }
  std::optional<std::string> idx_str;
  if (k->idx_str) idx_str = TRY(vtab_register_text(state, *k->idx_str));
  const auto idx_num = static_cast<std::int32_t>(k->idx_num);
  state.cursors[k->cursor_id]->null_row = false;
  bool has_row = false;
  if (auto* in = std::get_if<std::shared_ptr<vtab::LockedInternalCursor>>(&v->inner)) {
    has_row = TRY((*in)->cursor->filter(args, idx_str, idx_num));
  } else if (auto* x = std::get_if<ExtVirtualTableCursor>(&v->inner)) {
    OMBRY_LOG(trace, kVtabLogTarget, "xFilter");
    if (idx_str && idx_str->find('\0') != std::string::npos) {
      return ombry::err(VarloError::internal(
          "failed to convert idx_str string: nul byte found in provided data"));
    }
    VtabArgArray array;
    for (const auto& a : args) array.values.push_back(a.to_ffi());
    auto filter = vtab::callback_as<vtab::FilterFn>(x->module->filter);
    if (!filter) return ombry::err(vtab_code_error(ext::ResultCode::Error));
    const ext::ResultCode rc = filter(x->cursor, array.count(), array.data(),
                                      idx_str ? idx_str->c_str() : nullptr, idx_num);
    if (rc == ext::ResultCode::OK) {
      has_row = true;
    } else if (rc != ext::ResultCode::EOF_) {
      return ombry::err(vtab_code_error(rc));
    }
  } else {
    auto& p = std::get<PragmaVirtualTableCursor>(v->inner);
    if (k->arg_count > p.max_arg_count) {
      return ombry::err(VarloError::parse("Too many arguments for pragma " + p.pragma_name +
                                          ": expected at most " + std::to_string(p.max_arg_count) +
                                          ", got " + std::to_string(k->arg_count)));
    }
    auto text_of = [](const types::Value& val) -> std::optional<std::string> {
      if (!val.is_text()) return std::nullopt;
      return val.display();
    };
    std::optional<std::string> arg, schema_name;
    if (args.size() == 1) {
      (p.has_pragma_arg ? arg : schema_name) = text_of(args[0]);
    } else if (args.size() == 2) {
      arg = text_of(args[0]);
      schema_name = text_of(args[1]);
    }
    p.pragma_arg = arg;
    if (schema_name) {
      return ombry::err(VarloError::parse("Schema argument is not supported yet (got schema: '" +
                                          *schema_name + "')"));
    }
    has_row = TRY(vtab_run_pragma(program, p));
  }
  if (has_row) return advance(state);
  return jump_to(state, k->pc_if_empty);
}

Step op_vcolumn(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::VColumn>(i));
  VirtualCursor* v = TRY(vtab_find_cursor(state, k->cursor_id));
  types::Value value;
  if (!state.cursors[k->cursor_id]->null_row) {
    if (auto* in = std::get_if<std::shared_ptr<vtab::LockedInternalCursor>>(&v->inner)) {
      value = TRY((*in)->cursor->column(k->column));
    } else if (auto* x = std::get_if<ExtVirtualTableCursor>(&v->inner)) {
      auto column = vtab::callback_as<vtab::ColumnFn>(x->module->column);
      if (!column) return ombry::err(vtab_code_error(ext::ResultCode::Error));
      ext::Value got = column(x->cursor, static_cast<std::uint32_t>(k->column));
      auto converted = types::Value::from_ffi_ref(got);
      got.free_internal_type();
      value = TRY(std::move(converted));
    } else {
      const auto& p = std::get<PragmaVirtualTableCursor>(v->inner);
      if (k->column < p.visible_column_count) {
        if (!p.has_statement) return ombry::err(VarloError::internal("Statement is missing"));
        if (p.position >= p.rows.size()) {
          return ombry::err(VarloError::internal("No row available"));
        }
        const auto& row = p.rows[p.position];
        if (k->column < row.size()) value = row[k->column];
      } else if (k->column == p.visible_column_count && p.pragma_arg) {
        value = types::Value::text(*p.pragma_arg);
      }
    }
  }
  Register* dest = TRY(state.reg(k->dest));
  dest->set_value(std::move(value));
  return advance(state);
}

Step op_vnext(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::VNext>(i));
  VirtualCursor* v = TRY(vtab_find_cursor(state, k->cursor_id));
  state.cursors[k->cursor_id]->null_row = false;
  bool has_row = false;
  if (auto* in = std::get_if<std::shared_ptr<vtab::LockedInternalCursor>>(&v->inner)) {
    has_row = TRY((*in)->cursor->next());
  } else if (auto* x = std::get_if<ExtVirtualTableCursor>(&v->inner)) {
    auto next = vtab::callback_as<vtab::NextFn>(x->module->next);
    const ext::ResultCode rc = next ? next(x->cursor) : ext::ResultCode::Error;
    if (rc == ext::ResultCode::OK) {
      has_row = true;
    } else if (rc != ext::ResultCode::EOF_) {
      return ombry::err(VarloError::extension("Next failed"));
    }
  } else {
    has_row = TRY(vtab_pragma_next(std::get<PragmaVirtualTableCursor>(v->inner)));
  }
  if (has_row) return jump_to(state, k->pc_if_next);
  return advance(state);
}

Step op_vupdate(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::VUpdate>(i));
  const auto& refs = program.prepared->cursor_ref;
  if (k->cursor_id >= refs.size()) {
    return ombry::err(VarloError::internal("cursor_id should exist in cursor_ref"));
  }
  if (refs[k->cursor_id].second.kind != CursorType::Kind::VirtualTable ||
      !refs[k->cursor_id].second.vtab) {
    return ombry::err(VarloError::internal("VUpdate on non-virtual table cursor"));
  }
  const auto& table = refs[k->cursor_id].second.vtab;
  if (table->is_read_only()) return ombry::err(VarloError::read_only());
  if (k->arg_count < 2) {
    return ombry::err(
        VarloError::internal("VUpdate: arg_count must be at least 2 (rowid and insert_rowid)"));
  }
  VtabArgArray array;
  for (std::size_t a = 0; a < k->arg_count; ++a) {
    const std::size_t reg = k->start_reg + a;
    if (reg >= state.registers.size()) {
      return ombry::err(
          VarloError::internal("VUpdate: register out of bounds at " + std::to_string(reg)));
    }
    array.values.push_back(TRY(vtab_register_value(state, reg)).to_ffi());
  }
  const auto* x = table->external();
  auto update = vtab::callback_as<vtab::UpdateFn>(x->implementation->update);
  std::int64_t rowid = 0;
  const ext::ResultCode rc =
      update ? update(x->table_ptr, array.count(), array.data(), &rowid) : ext::ResultCode::Error;
  if (rc == ext::ResultCode::RowID) {
    if (k->conflict_action == 5 && program.connection) {
      program.connection->set_last_insert_rowid(rowid);
    }
  } else if (rc != ext::ResultCode::OK) {
    return ombry::err(
        VarloError::extension("Virtual table update failed: " + vtab_code_error(rc).to_string()));
  }
  // A row the module wrote counts as a change of the statement.
  state.n_change.fetch_add(1);
  return advance(state);
}

Step op_vbegin(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::VBegin>(i));
  VirtualCursor* v = TRY(vtab_find_cursor(state, k->cursor_id));
  auto* x = std::get_if<ExtVirtualTableCursor>(&v->inner);
  if (!x) return ombry::err(VarloError::internal("VBegin on non ext-virtual table cursor"));
  auto table = TRY(vtab_created_or_compiled(program, k->cursor_id, x->vtab_id));
  if (!program.connection || !program.connection->add_vtab_transaction(table)) {
    return advance(state);
  }
  if (table->pragma()) {
    return ombry::err(VarloError::extension("Pragma virtual tables do not support transactions"));
  }
  if (table->internal()) {
    return ombry::err(
        VarloError::extension("Internal virtual tables currently do not support transactions"));
  }
  const auto* e = table->external();
  if (!e->implementation) return ombry::err(VarloError::extension("Begin failed"));
  auto begin = vtab::callback_as<vtab::TableFn>(e->implementation->begin);
  if (begin && begin(e->table_ptr) != ext::ResultCode::OK) {
    return ombry::err(VarloError::extension("Begin failed"));
  }
  return advance(state);
}

Step op_vrename(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::VRename>(i));
  const std::string new_name = TRY(vtab_register_text(state, k->new_name_reg));
  VirtualCursor* v = TRY(vtab_find_cursor(state, k->cursor_id));
  std::uint64_t id = 0;
  if (auto* x = std::get_if<ExtVirtualTableCursor>(&v->inner)) id = x->vtab_id;
  auto table = TRY(vtab_created_or_compiled(program, k->cursor_id, id));
  if (table->pragma()) {
    return ombry::err(VarloError::extension("Pragma virtual tables do not support renaming"));
  }
  if (table->internal()) {
    return ombry::err(
        VarloError::extension("Internal virtual tables currently do not support renaming"));
  }
  if (new_name.find('\0') != std::string::npos) {
    return ombry::err(VarloError::internal("a new name may not hold a NUL byte"));
  }
  const auto* e = table->external();
  if (!e->implementation) return ombry::err(VarloError::extension("Rename failed"));
  auto rename = vtab::callback_as<vtab::RenameFn>(e->implementation->rename);
  if (rename && rename(e->table_ptr, new_name.c_str()) != ext::ResultCode::OK) {
    return ombry::err(VarloError::extension("Rename failed"));
  }
  return advance(state);
}

Step op_vdestroy(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::VDestroy>(i));
  auto table =
      program.connection ? program.connection->remove_created_vtab(k->table_name) : nullptr;
  if (!table && program.connection) {
    // A table another connection loaded from the schema: the catalogue's
    // instance is the one to end. One without its module stays: dropping
    // it would leave the module's own data behind.
    if (auto cat = program.connection->schema(k->db)) {
      auto t = cat->get_table(k->table_name);
      const auto* vt = t ? t->virtual_table() : nullptr;
      if (vt && vt->external() && vt->external()->implementation) table = std::get<1>(t->node);
    }
  }
  if (!table) {
    return ombry::err(VarloError::internal("Could not find Virtual Table to Destroy"));
  }
  if (const auto* e = table->external(); e && e->implementation) {
    auto destroy = vtab::callback_as<vtab::DestroyFn>(e->implementation->destroy);
    const ext::ResultCode rc = destroy ? destroy(e->table_ptr) : ext::ResultCode::OK;
    if (rc != ext::ResultCode::OK) return ombry::err(vtab_code_error(rc));
  }
  return advance(state);
}

}  // namespace qorda_core::vdbe

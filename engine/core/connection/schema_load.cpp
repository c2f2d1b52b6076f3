#include "engine/core/connection/schema_load.h"
#include "engine/core/connection/builtin_vtabs.h"

#include <array>

#include "common/ascii.h"
#include "common/log.h"

#include "engine/core/connection/connection.h"
#include "engine/core/connection/database.h"
#include "engine/core/functions/symbol_table.h"
#include "engine/core/incremental/incremental_view.h"
#include "engine/core/storage/btree/btree_cursor.h"
#include "engine/core/storage/btree/pager_adapter.h"

namespace qorda_core {

namespace {

// Calls `f` with the values of every row of the table at `root`, in
// order; `what` names the table in the error of a row without a record.
template <class F>
VResult<void> for_each_row(const std::shared_ptr<storage::Pager>& pager, std::int64_t root,
                           std::string_view what, F&& f) {
  io::IO& io = pager->io();
  auto port = std::make_shared<storage::btree::PagerAdapter>(pager);
  auto cursor = TRY(storage::btree::BTreeCursor::create(port, root));
  TRY(io::block(io, [&] { return cursor->rewind(); }));
  while (cursor->has_record()) {
    const types::ImmutableRecord* rec = TRY(io::block(io, [&] { return cursor->record(); }));
    if (rec == nullptr)
      return ombry::err(VarloError::corrupt(std::string(what) + " row without a record"));
    auto v = TRY(rec->get_values());
    TRY(f(v));
    TRY(io::block(io, [&] { return cursor->next(); }));
  }
  return {};
}

// Custom types live as (name, statement text) rows of an internal table;
// the catalogue gets them back by running each statement's definition.
VResult<void> load_types(const std::shared_ptr<storage::Pager>& pager, schema::Schema& s) {
  auto table = s.get_btree_table(schema::kInternalTypesTable);
  if (!table || table->root_page < 1) return {};
  return for_each_row(
      pager, table->root_page, "types table",
      [&](const std::vector<types::ValueRef>& v) -> VResult<void> {
        if (v.size() < 2 || !v[1].is_text()) {
          return ombry::err(VarloError::corrupt("types table row without a statement text"));
        }
        return s.add_type_from_sql(v[1].text_view());
      });
}

// Named sequences come back from their backing tables: every row carries
// the definition, so the first one describes the sequence. A sequence the
// catalogue already has (an AUTOINCREMENT table's, registered with its
// table) is kept.
VResult<void> load_sequences(const std::shared_ptr<storage::Pager>& pager, schema::Schema& s) {
  for (const auto& [backing, name] : s.sequence_backing_table_names()) {
    if (s.get_sequence(name)) continue;
    auto table = s.get_btree_table(backing);
    if (!table || table->root_page < 1) continue;
    const std::string where =
        "internal sequence backing table \"" + backing + "\" for sequence \"" + name + "\"";
    std::optional<std::array<std::int64_t, 5>> meta;
    auto read =
        for_each_row(pager, table->root_page, "sequence backing table",
                     [&](const std::vector<types::ValueRef>& v) -> VResult<void> {
                       if (meta) return {};
                       std::array<std::int64_t, 5> got{};
                       for (std::size_t i = 0; i < got.size(); ++i) {
                         const std::size_t col = i + 2;
                         if (col >= v.size() || !v[col].is_integer()) {
                           return ombry::err(VarloError::conversion("Expected integer value"));
                         }
                         got[i] = *v[col].as_integer();
                       }
                       meta = got;
                       return {};
                     });
    if (!read.ok()) {
      return ombry::err(
          VarloError::corrupt(where + ": descriptor row read failed: " + read.error().to_string()));
    }
    if (!meta) {
      return ombry::err(VarloError::corrupt(
          where + " is empty; the descriptor metadata row must always be present"));
    }
    auto seq = schema::Sequence::make(name, (*meta)[0], (*meta)[1], (*meta)[2], (*meta)[3],
                                      (*meta)[4] != 0);
    if (!seq.ok()) {
      return ombry::err(
          VarloError::corrupt(where + " descriptor is invalid: " + seq.error().to_string()));
    }
    s.add_sequence(std::make_shared<const schema::Sequence>(std::move(seq).value()));
  }
  return {};
}

// The rows of sqlite_stat1 as the optimizer's statistics. Best effort: a
// table that cannot be read, or a row that refuses to load, leaves the
// catalogue without statistics rather than failing the schema.
void load_stats(const std::shared_ptr<storage::Pager>& pager, schema::Schema& s) {
  auto table = s.get_btree_table("sqlite_stat1");
  if (!table || table->root_page < 1) return;
  schema::AnalyzeStats stats;
  auto loaded = for_each_row(
      pager, table->root_page, "sqlite_stat1", [&](const std::vector<types::ValueRef>& v) {
        auto at = [&](std::size_t i) { return i < v.size() ? v[i] : types::ValueRef::null(); };
        return schema::load_sqlite_stat1_row(stats, at(0), at(1), at(2), s);
      });
  if (loaded.ok()) s.analyze_stats = std::move(stats);
}

}  // namespace

namespace {

void add_function_tables(schema::Schema& s, const SchemaLoadExtras& extras) {
  for (const auto& t : extras.function_tables) {
    if (t && !s.get_table(t->name)) (void)s.add_virtual_table(t);
  }
}

// What a catalogue read from its rows still needs, whole or after a change:
// index methods bound, custom types, materialized views, sequences,
// statistics read afresh, function tables and the schema cookie.
VResult<void> finish_catalogue(const std::shared_ptr<storage::Pager>& pager, schema::Schema& s,
                               const SchemaLoadExtras& extras,
                               std::optional<std::uint32_t> cookie = std::nullopt) {
  // Indexes USING a method bind to the methods of the symbol table the
  // caller put in scope (the connection's).
  const functions::SymbolTable& syms = functions::current_symbols();
  TRY(s.populate_indices([&syms](std::string_view name) {
    auto it = syms.index_methods.find(std::string(name));
    return it == syms.index_methods.end() ? nullptr : it->second;
  }));
  TRY(load_types(pager, s));
  TRY(s.resolve_all_custom_type_affinities());
  TRY(s.populate_materialized_views(&incremental::materialized_view_engine()));
  TRY(load_sequences(pager, s));
  s.analyze_stats = schema::AnalyzeStats();
  load_stats(pager, s);
  add_function_tables(s, extras);
  if (cookie) {
    s.schema_version = *cookie;
  } else {
    s.schema_version = TRY(io::block(pager->io(), [&] { return pager->get_schema_cookie(); }));
  }
  return {};
}

}  // namespace

SchemaLoadExtras schema_load_extras(Connection& conn) {
  SchemaLoadExtras out;
  out.connect = [&conn](std::string_view name, std::string_view module_name,
                        const std::vector<std::string>& args)
      -> VResult<std::shared_ptr<const schema::VirtualTable>> {
    auto made = conn.connect_virtual_table(name, module_name, args);
    if (made.ok()) return made;
    // A module that refuses its table costs that table only; the rest of
    // the schema loads.
    OMBRY_LOG(warn, "engine::lib::schema",
              "virtual table " + std::string(name) + " unavailable: " + made.error().to_string());
    return std::shared_ptr<const schema::VirtualTable>();
  };
  out.function_tables = conn.module_function_tables();
  return out;
}

VResult<std::shared_ptr<schema::Schema>> read_schema(const std::shared_ptr<storage::Pager>& pager,
                                                     const SchemaLoadExtras& extras) {
  auto s = new_catalogue(false);
  if (!pager->db_initialized()) {
    add_function_tables(*s, extras);
    return s;
  }
  io::IO& io = pager->io();
  auto port = std::make_shared<storage::btree::PagerAdapter>(pager);
  auto cursor = TRY(storage::btree::BTreeCursor::create(port, 1));
  TRY(io::block(io, [&] { return cursor->rewind(); }));
  while (cursor->has_record()) {
    const types::ImmutableRecord* rec = TRY(io::block(io, [&] { return cursor->record(); }));
    if (rec == nullptr)
      return ombry::err(VarloError::corrupt("sqlite_schema row without a record"));
    auto v = TRY(rec->get_values());
    if (v.size() < 5)
      return ombry::err(VarloError::corrupt("sqlite_schema row with fewer than 5 columns"));
    if (!v[0].is_text() || !v[1].is_text() || !v[2].is_text()) {
      return ombry::err(VarloError::corrupt("sqlite_schema row with a non-text type or name"));
    }
    const std::int64_t root = v[3].is_integer() ? *v[3].as_integer() : 0;
    std::optional<std::string_view> sql;
    if (v[4].is_text()) sql = v[4].text_view();
    TRY(s->handle_schema_row(v[0].text_view(), v[1].text_view(), v[2].text_view(), root, sql,
                             extras.connect));
    TRY(io::block(io, [&] { return cursor->next(); }));
  }
  TRY(finish_catalogue(pager, *s, extras));
  return s;
}

namespace {

// The one object a schema change's filter names: the rows of a new table
// ("tbl_name = '<t>' AND type != 'trigger'") or of a new index ("name =
// '<i>' AND type = 'index'"); nullopt for any other filter.
struct ChangedObject {
  bool is_index = false;
  std::string name;
};

std::optional<ChangedObject> changed_object(std::string_view where) {
  struct Shape {
    std::string_view prefix, suffix;
    bool is_index;
  };
  static constexpr Shape kShapes[] = {
      {"tbl_name = '", "' AND type != 'trigger'", false},
      {"name = '", "' AND type = 'index'", true},
  };
  for (const Shape& shape : kShapes) {
    if (!where.starts_with(shape.prefix)) continue;
    std::string name;
    std::size_t i = shape.prefix.size();
    for (; i < where.size(); ++i) {
      if (where[i] != '\'') {
        name.push_back(where[i]);
      } else if (i + 1 < where.size() && where[i + 1] == '\'') {
        name.push_back('\'');
        ++i;
      } else {
        break;
      }
    }
    if (i < where.size() && where.substr(i) == shape.suffix && !name.empty()) {
      return ChangedObject{shape.is_index, std::move(name)};
    }
  }
  return std::nullopt;
}

// Calls `f(type, name, tbl_name, record)` for every row of sqlite_schema
// (only those three columns decoded); false when a row is not of the
// expected shape, which the whole read reports in its own words.
template <class F>
VResult<bool> for_each_schema_row(const std::shared_ptr<storage::Pager>& pager, F&& f) {
  io::IO& io = pager->io();
  auto port = std::make_shared<storage::btree::PagerAdapter>(pager);
  auto cursor = TRY(storage::btree::BTreeCursor::create(port, 1));
  TRY(io::block(io, [&] { return cursor->rewind(); }));
  while (cursor->has_record()) {
    const types::ImmutableRecord* rec = TRY(io::block(io, [&] { return cursor->record(); }));
    if (rec == nullptr || rec->column_count() < 5) return false;
    const auto type = TRY(rec->get_value(0));
    const auto name = TRY(rec->get_value(1));
    const auto tbl_name = TRY(rec->get_value(2));
    if (!type.is_text() || !name.is_text() || !tbl_name.is_text()) return false;
    TRY(f(type.text_view(), name.text_view(), tbl_name.text_view(), *rec));
    TRY(io::block(io, [&] { return cursor->next(); }));
  }
  return true;
}

}  // namespace

VResult<std::shared_ptr<schema::Schema>> read_schema_change(
    const std::shared_ptr<storage::Pager>& pager,
    const std::shared_ptr<const schema::Schema>& current, std::string_view where,
    const SchemaLoadExtras& extras) {
  const auto changed = changed_object(where);
  // Custom types and materialized views are resolved over the whole
  // catalogue after the rows: those catalogues are read whole.
  if (!changed || !current || !pager->db_initialized() || !current->types().empty() ||
      !current->incremental_views().empty() || schema::is_system_table(changed->name)) {
    return std::shared_ptr<schema::Schema>();
  }
  // The table whose rows are read again: the new table, or the new index's.
  std::string table;
  if (changed->is_index) {
    const bool shaped = TRY(for_each_schema_row(
        pager,
        [&](std::string_view type, std::string_view name, std::string_view tbl_name,
            const types::ImmutableRecord&) -> VResult<void> {
          if (type == "index" && name == changed->name) table = std::string(tbl_name);
          return {};
        }));
    if (!shaped || table.empty() || !current->get_btree_table(table)) {
      return std::shared_ptr<schema::Schema>();
    }
  } else {
    if (current->get_table(changed->name) || current->get_view(changed->name)) {
      return std::shared_ptr<schema::Schema>();
    }
    table = changed->name;
  }
  // The table's rows (all of its indexes for a new index), in row order.
  std::vector<SchemaRow> rows;
  bool whole = false;
  const bool shaped = TRY(for_each_schema_row(
      pager,
      [&](std::string_view type, std::string_view name, std::string_view tbl_name,
          const types::ImmutableRecord& rec) -> VResult<void> {
        if (type == "trigger" || !ombry::ascii::iequals(tbl_name, table)) return {};
        if (changed->is_index && type != "index") return {};
        const auto root = TRY(rec.get_value(3));
        const auto sql = TRY(rec.get_value(4));
        SchemaRow row{std::string(type), std::string(name), std::string(tbl_name),
                      root.is_integer() ? *root.as_integer() : 0, std::nullopt};
        if (sql.is_text()) row.sql = std::string(sql.text_view());
        // An index served by a method keeps state of its own: read whole.
        if (type == "index" && row.sql &&
            ombry::ascii::lower(*row.sql).find("using") != std::string::npos) {
          whole = true;
        }
        rows.push_back(std::move(row));
        return {};
      }));
  if (!shaped || whole || rows.empty()) return std::shared_ptr<schema::Schema>();
  auto s = TRY(schema::Schema::try_make_mut(current));
  // The index list of the table is rebuilt from its rows, in the order a
  // whole read gives it.
  if (changed->is_index) s->remove_indices_for_table(table);
  for (const SchemaRow& r : rows) {
    std::optional<std::string_view> sql;
    if (r.sql) sql = *r.sql;
    TRY(s->handle_schema_row(r.type, r.name, r.tbl_name, r.root, sql, extras.connect));
  }
  TRY(finish_catalogue(pager, *s, extras));
  return s;
}

VResult<std::shared_ptr<schema::Schema>> schema_from_rows(
    const std::shared_ptr<storage::Pager>& pager, const std::vector<SchemaRow>& rows,
    std::uint32_t cookie, const SchemaLoadExtras& extras) {
  auto s = new_catalogue(false);
  for (const SchemaRow& r : rows) {
    std::optional<std::string_view> sql;
    if (r.sql) sql = *r.sql;
    TRY(s->handle_schema_row(r.type, r.name, r.tbl_name, r.root, sql, extras.connect));
  }
  TRY(finish_catalogue(pager, *s, extras, cookie));
  return s;
}

VResult<void> load_schema(Connection& conn) {
  auto pager = conn.pager();
  if (!pager->db_initialized()) {
    auto empty = new_catalogue(false);
    conn.db()->set_committed_schema(empty);
    conn.restore_committed_schema();
    return {};
  }
  TRY(pager->begin_read_tx());
  const Connection::CompileSymbols symbols(conn);
  auto s = read_schema(pager, schema_load_extras(conn));
  pager->end_read_tx();
  if (!s.ok()) return ombry::err(std::move(s).error());
  conn.db()->set_committed_schema(std::move(s).value());
  conn.restore_committed_schema();
  return {};
}

}  // namespace qorda_core

#include "engine/core/translate/index_translate.h"

#include <algorithm>
#include <limits>

#include "engine/core/functions/symbol_table.h"
#include "engine/core/schema/ident.h"
#include "engine/core/schema/index_method.h"
#include "engine/core/schema/schema.h"
#include "engine/core/translate/analyze_translate.h"
#include "engine/core/translate/ddl_translate.h"
#include "engine/core/translate/expr/bind.h"
#include "engine/core/translate/expr/expr.h"
#include "engine/core/translate/index_key_translate.h"
#include "engine/core/translate/plan/plan.h"
#include "engine/parser/ast/fmt.h"

namespace qorda_core {

namespace ast = qorda_parser::ast;
using vdbe::Cookie;

namespace {

VarloError invalid_key(const ast::Expr& e) {
  return VarloError::parse("Error: invalid expression in CREATE INDEX: " + ast::fmt::to_sql(e));
}

types::SortOrder sort_order_of(ast::SortOrder o) {
  return o == ast::SortOrder::Desc ? types::SortOrder::Desc : types::SortOrder::Asc;
}

// The table a refill scans: its expressions (keys, condition) read the
// scanned row through this one table reference.
struct RefillScan {
  translate::TableReferences refs;
  std::size_t cursor = 0;

  VResult<void> emit_expr(vdbe::ProgramBuilder& program, translate::emitter::Resolver& resolver,
                          const ast::Expr& e, std::size_t dest) {
    ast::Expr bound = e;
    TRY(translate::bind_and_rewrite_expr(bound, &refs, nullptr, resolver,
                                         translate::AliasPolicy::NoAliases));
    TRY(translate::translate_expr(program, &refs, bound, dest, resolver));
    return {};
  }
};

VResult<RefillScan> open_refill_scan(vdbe::ProgramBuilder& program, std::size_t db,
                                     const std::shared_ptr<const schema::BTreeTable>& table) {
  RefillScan scan;
  translate::JoinedTable jt;
  jt.table = schema::Table::btree(table);
  jt.identifier = schema::normalize_ident(table->name);
  jt.internal_id = program.alloc_table_id();
  jt.database_id = db;
  scan.refs.joined_tables.push_back(std::move(jt));
  scan.cursor = TRY(
      program.alloc_cursor_id_keyed(vdbe::CursorKey::table(scan.refs.joined_tables[0].internal_id),
                                    vdbe::CursorType::btree_table(table)));
  return scan;
}

}  // namespace

VResult<std::vector<schema::IndexColumn>> resolve_index_key_columns(
    const schema::BTreeTable& table, const std::vector<ast::SortedColumn>& columns) {
  // The catalogue reads the stored text back with the same resolution; a
  // key that may not be an expression key is refused here, before anything
  // is written.
  auto resolved = TRY(schema::resolve_sorted_columns(table, columns));
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    if (resolved[i].expr && !valid_index_expression(table, **resolved[i].expr)) {
      return ombry::err(invalid_key(*columns[i].expr));
    }
  }
  return resolved;
}

VResult<void> emit_refill_index(vdbe::ProgramBuilder& program,
                                translate::emitter::Resolver& resolver, std::size_t db,
                                const std::shared_ptr<const schema::BTreeTable>& table,
                                const std::shared_ptr<const schema::Index>& index,
                                std::size_t index_cursor, IndexRoot root,
                                std::optional<std::int64_t> clear_root) {
  const std::size_t n = index->columns.size();
  if (n > 65534) return ombry::err(VarloError::parse("too many columns in an index"));
  RefillScan scan = TRY(open_refill_scan(program, db, table));
  const std::size_t table_cursor = scan.cursor;
  const auto over_row = [&](const ast::Expr& e, std::size_t dest) {
    return scan.emit_expr(program, resolver, e, dest);
  };
  const std::size_t sorter = program.alloc_cursor_id(vdbe::CursorType::sorter());
  const std::size_t pseudo =
      program.alloc_cursor_id(vdbe::CursorType::pseudo(table->columns.size()));

  vdbe::SortKeyList keys;
  for (const auto& c : index->columns) {
    vdbe::SortKeySpec spec;
    spec.order = sort_order_of(c.order);
    spec.collation = c.collation;
    keys.push_back(spec);
  }
  program.emit_insn(vdbe::insn::SorterOpen{sorter, n, keys, vdbe::ComparatorList(n)});
  const std::size_t content = program.alloc_register();
  program.emit_insn(vdbe::insn::OpenPseudo{pseudo, content, n + 1});
  program.emit_insn(vdbe::insn::OpenRead{table_cursor, table->root_page, db});
  const vdbe::BranchOffset loop = program.allocate_label();
  const vdbe::BranchOffset end = program.allocate_label();
  program.emit_insn(vdbe::insn::Rewind{table_cursor, end});
  TRY(program.preassign_label_to_next_insn(loop));
  // A partial index takes only the rows its condition makes true.
  const vdbe::BranchOffset skip = program.allocate_label();
  if (index->where_clause) {
    const std::size_t cond = program.alloc_register();
    TRY(over_row(**index->where_clause, cond));
    program.emit_insn(vdbe::insn::IfNot{cond, skip, true});
  }
  const std::size_t start = program.alloc_registers(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    const schema::IndexColumn& c = index->columns[i];
    if (c.expr) {
      TRY(over_row(**c.expr, start + i));
    } else if (c.pos_in_table < table->columns.size() &&
               table->columns[c.pos_in_table].is_virtual_generated()) {
      // A column the record does not hold is computed from the row.
      const ast::Expr column = ast::Expr::Column{
          std::nullopt, scan.refs.joined_tables[0].internal_id, c.pos_in_table, false};
      TRY(translate::translate_expr(program, &scan.refs, column, start + i, resolver));
    } else {
      TRY(program.emit_column_or_rowid(table_cursor, c.pos_in_table, start + i));
    }
  }
  program.emit_insn(vdbe::insn::RowId{table_cursor, start + n});
  const std::size_t record = program.alloc_register();
  if (start > 65535 || record > 65535) {
    return ombry::err(VarloError::parse("the index fill needs registers past 65535"));
  }
  program.emit_insn(
      vdbe::insn::MakeRecord{static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(n + 1),
                             static_cast<std::uint16_t>(record), index->name, std::nullopt});
  program.emit_insn(vdbe::insn::SorterInsert{sorter, record});
  TRY(program.preassign_label_to_next_insn(skip));
  program.emit_insn(vdbe::insn::Next{table_cursor, loop});
  TRY(program.preassign_label_to_next_insn(end));

  if (clear_root) program.emit_insn(vdbe::insn::ClearBtree{db, *clear_root});
  const vdbe::RegisterOrLiteral root_operand = root.reg
                                                   ? vdbe::RegisterOrLiteral::reg(*root.reg)
                                                   : vdbe::RegisterOrLiteral::literal(root.page);
  program.emit_insn(vdbe::insn::OpenWrite{index_cursor, root_operand, db});
  const vdbe::BranchOffset sortloop = program.allocate_label();
  const vdbe::BranchOffset done = program.allocate_label();
  program.emit_insn(vdbe::insn::SorterSort{sorter, done});
  const std::size_t sorted = program.alloc_register();
  if (index->unique) {
    // The first entry is stored without a comparison; each later one is
    // compared on its key fields with the entry before it, still in `sorted`.
    const vdbe::BranchOffset first = program.allocate_label();
    const vdbe::BranchOffset store = program.allocate_label();
    TRY(program.preassign_label_to_next_insn(first));
    program.emit_insn(vdbe::insn::Goto{store});
    TRY(program.preassign_label_to_next_insn(sortloop));
    program.emit_insn(vdbe::insn::SorterCompare{sorter, first, sorted, n});
    std::string described;
    for (std::size_t i = 0; i < n; ++i) {
      described +=
          (i ? ", " : "") + schema::normalize_ident(table->name) + "." + index->columns[i].name;
    }
    program.emit_insn(vdbe::insn::Halt{2067, described, std::nullopt, std::nullopt});
    TRY(program.preassign_label_to_next_insn(store));
  } else {
    TRY(program.preassign_label_to_next_insn(sortloop));
  }
  program.emit_insn(vdbe::insn::SorterData{sorter, sorted, pseudo});
  program.emit_insn(vdbe::insn::SeekEnd{index_cursor});
  program.emit_insn(vdbe::insn::IdxInsert{index_cursor, sorted, std::nullopt, std::nullopt,
                                          vdbe::IdxInsertFlags{}});
  program.emit_insn(vdbe::insn::SorterNext{sorter, sortloop});
  TRY(program.preassign_label_to_next_insn(done));
  program.emit_insn(vdbe::insn::Close{sorter});
  program.emit_insn(vdbe::insn::Close{table_cursor});
  program.emit_insn(vdbe::insn::Close{index_cursor});
  return {};
}

namespace {

// Fills a new index-method index from the table's rows: the method's
// cursor opened for writing, then one insert per row of the indexed
// values followed by the rowid, in unpacked registers.
VResult<void> emit_refill_index_method(vdbe::ProgramBuilder& program,
                                       translate::emitter::Resolver& resolver, std::size_t db,
                                       const std::shared_ptr<const schema::BTreeTable>& table,
                                       const std::shared_ptr<const schema::Index>& index,
                                       std::size_t index_cursor) {
  const std::size_t n = index->columns.size();
  RefillScan scan = TRY(open_refill_scan(program, db, table));
  const std::size_t table_cursor = scan.cursor;
  const auto over_row = [&](const ast::Expr& e, std::size_t dest) {
    return scan.emit_expr(program, resolver, e, dest);
  };
  program.emit_insn(vdbe::insn::OpenWrite{index_cursor, vdbe::RegisterOrLiteral::literal(0), db});
  program.emit_insn(vdbe::insn::OpenRead{table_cursor, table->root_page, db});
  const vdbe::BranchOffset loop = program.allocate_label();
  const vdbe::BranchOffset end = program.allocate_label();
  const vdbe::BranchOffset skip = program.allocate_label();
  program.emit_insn(vdbe::insn::Rewind{table_cursor, end});
  TRY(program.preassign_label_to_next_insn(loop));
  if (index->where_clause) {
    const std::size_t cond = program.alloc_register();
    TRY(over_row(**index->where_clause, cond));
    program.emit_insn(vdbe::insn::IfNot{cond, skip, true});
  }
  const std::size_t start = program.alloc_registers(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    const schema::IndexColumn& c = index->columns[i];
    if (c.expr) {
      TRY(over_row(**c.expr, start + i));
    } else {
      const ast::Expr column = ast::Expr::Column{
          std::nullopt, scan.refs.joined_tables[0].internal_id, c.pos_in_table, false};
      TRY(translate::translate_expr(program, &scan.refs, column, start + i, resolver));
    }
  }
  program.emit_insn(vdbe::insn::RowId{table_cursor, start + n});
  program.emit_insn(vdbe::insn::IdxInsert{index_cursor, start, start, TRY(vdbe::to_u16(n + 1)),
                                          vdbe::IdxInsertFlags{}});
  TRY(program.preassign_label_to_next_insn(skip));
  program.emit_insn(vdbe::insn::Next{table_cursor, loop});
  TRY(program.preassign_label_to_next_insn(end));
  program.emit_insn(vdbe::insn::Close{table_cursor});
  return {};
}

bool served_by_method(const schema::Index& index) {
  return index.index_method && !schema::has_backing_btree(index);
}

}  // namespace

VResult<void> translate_create_index(ast::Stmt::CreateIndex& stmt,
                                     translate::emitter::Resolver& resolver,
                                     vdbe::ProgramBuilder& program,
                                     const translate::TranslateOptions& options) {
  // The stored text never carries the database name.
  ast::Stmt::CreateIndex stored = stmt;
  stored.idx_name.db_name.reset();
  const std::string sql = ast::fmt::to_sql(ast::Stmt{stored});

  std::size_t db = 0;
  if (stmt.idx_name.db_name) {
    db = TRY(resolver.resolve_database_id(stmt.idx_name));
  } else {
    // An index goes into the database of its table.
    ast::QualifiedName table_ref;
    table_ref.name = stmt.tbl_name;
    db = TRY(resolver.resolve_table_database_id(table_ref));
  }
  const std::string index_name = schema::normalize_ident(stmt.idx_name.name.value);
  const std::string table_name = schema::normalize_ident(stmt.tbl_name.value);

  if ((stmt.using_ || !stmt.with_clause.empty()) && !options.index_method) {
    return ombry::err(VarloError::parse(
        "index method is an experimental feature. Enable with --experimental-index-method flag"));
  }
  if (stmt.using_ && options.mvcc) {
    return ombry::err(VarloError::parse("Custom index modules are not supported in MVCC mode"));
  }
  if (table_name == "sqlite_sequence") {
    return ombry::err(VarloError::parse("table sqlite_sequence may not be indexed"));
  }
  // The engine's own statements make the storage of its index methods
  // under the internal prefix; "sqlite_" stays refused for everyone.
  const bool engine_owned = options.origin == translate::StatementOrigin::Internal &&
                            !index_name.starts_with("sqlite_") &&
                            !table_name.starts_with("sqlite_");
  if ((schema::is_system_table(index_name) || schema::is_system_table(table_name)) &&
      !engine_owned) {
    return ombry::err(VarloError::parse("Object name reserved for internal use: " +
                                        ast::fmt::to_sql(stmt.idx_name)));
  }

  std::shared_ptr<const schema::Schema> held = resolver.schema_ref();
  if (db != 0) held = TRY(resolver.cached_non_main_schema(db));
  const schema::Schema& cat = *held;
  program.begin_write_on_database(db, cat.schema_version);
  if (!cat.is_unique_idx_name(index_name)) {
    if (stmt.if_not_exists) return {};
    return ombry::err(
        VarloError::parse("Error: index with name '" + index_name + "' already exists."));
  }
  // Tables, views and indexes of one database share a name space, and a
  // name taken by a table or view is refused even under IF NOT EXISTS.
  if (const auto kind = cat.get_object_type(index_name)) {
    if (*kind == schema::ObjectType::Index) {
      if (stmt.if_not_exists) return {};
      return ombry::err(
          VarloError::parse("Error: index with name '" + index_name + "' already exists."));
    }
    return ombry::err(
        VarloError::parse("there is already a table named " + stmt.idx_name.name.value));
  }
  auto found = cat.get_table(schema::Schema::normalize_table_lookup_name(table_name));
  if (!found && cat.get_view(table_name)) {
    return ombry::err(VarloError::parse("views may not be indexed"));
  }
  if (!found) {
    return ombry::err(VarloError::parse("Error: table '" + table_name + "' does not exist."));
  }
  auto table = found->btree_shared();
  if (!table) {
    return ombry::err(
        VarloError::parse("Error: table '" + table_name + "' is not a b-tree table."));
  }
  if (!table->has_rowid) {
    return ombry::err(VarloError::parse("CREATE INDEX on WITHOUT ROWID tables is not supported"));
  }
  auto columns = TRY(resolve_index_key_columns(*table, stmt.columns));
  // A STRICT table's column of a custom type can be a key only when its
  // values order: never a STRUCT or UNION, and a type that decodes its
  // stored form must say how its values compare.
  if (table->is_strict) {
    for (const auto& c : columns) {
      if (c.expr || c.pos_in_table >= table->columns.size()) continue;
      const std::string& declared = table->columns[c.pos_in_table].ty_str;
      auto type = resolver.schema().get_type_def_unchecked(declared.substr(0, declared.find('(')));
      if (!type) continue;
      using K = schema::TypeDef::Kind;
      if (type->kind == K::Struct || type->kind == K::Union) {
        return ombry::err(
            VarloError::parse("cannot create index on STRUCT/UNION column '" + c.name + "'"));
      }
      const bool orders = std::any_of(type->operators.begin(), type->operators.end(),
                                      [](const auto& op) { return op.op == "<"; });
      if (type->decode && !orders) {
        return ombry::err(VarloError::parse("cannot create index on column '" + c.name +
                                            "' of type '" + type->name +
                                            "': type does not declare OPERATOR '<'"));
      }
    }
  }

  std::shared_ptr<const schema::IndexMethodAttachment> attachment;
  if (!stmt.with_clause.empty() && !stmt.using_) {
    return ombry::err(
        VarloError::parse("Error: additional parameters are allowed only for custom module "
                          "indices: '" +
                          index_name + "' is not custom module index"));
  }
  if (stmt.using_) {
    // A method answers for the key alone: no row filter, no uniqueness.
    if (stmt.where_clause) {
      return ombry::err(VarloError::parse("custom index module do not support partial indices"));
    }
    if (stmt.unique) {
      return ombry::err(VarloError::parse("custom index module do not support UNIQUE indices"));
    }
    const std::string& method_name = stmt.using_->value;
    const auto& methods = functions::current_symbols().index_methods;
    auto method = methods.find(method_name);
    if (method == methods.end()) {
      return ombry::err(VarloError::parse("Error: unknown module name '" + method_name + "'"));
    }
    schema::IndexMethodConfiguration config;
    config.table_name = table->name;
    config.index_name = index_name;
    config.columns = columns;
    config.parameters = TRY(schema::resolve_index_method_parameters(stmt.with_clause));
    attachment = TRY(method->second->attach(config));
  }

  auto index = std::make_shared<schema::Index>();
  index->name = index_name;
  index->table_name = table->name;
  index->index_method = attachment;
  index->columns = std::move(columns);
  index->unique = stmt.unique;
  index->has_rowid = table->has_rowid;
  index->where_clause = stmt.where_clause;
  if (!valid_partial_index_condition(*table, *index)) {
    return ombry::err(VarloError::parse(
        "Error: cannot use aggregate, window functions or reference other tables in WHERE clause "
        "of CREATE INDEX:\n " +
        ast::fmt::to_sql(**stmt.where_clause)));
  }

  auto schema_table = cat.get_btree_table("sqlite_schema");
  if (!schema_table) return ombry::err(VarloError::internal("the catalogue has no sqlite_schema"));
  const std::size_t schema_cursor =
      program.alloc_cursor_id(vdbe::CursorType::btree_table(schema_table));
  const std::size_t root_reg = program.alloc_register();
  const std::size_t index_cursor = program.alloc_cursor_index(std::nullopt, index);

  const auto cdc = TRY(CdcSchemaCapture::open(program, resolver));
  if (attachment && !attachment->definition().has_backing_btree) {
    // The method keeps its own storage: the schema row's rootpage is 0.
    program.emit_insn(vdbe::insn::IndexMethodCreate{db, index_cursor});
    program.emit_insn(vdbe::insn::Integer{0, root_reg});
  } else {
    program.emit_insn(vdbe::insn::CreateBtree{db, root_reg, vdbe::kCreateBTreeIndex});
  }
  program.emit_insn(vdbe::insn::OpenWrite{schema_cursor, vdbe::RegisterOrLiteral::literal(1), db});
  TRY(emit_schema_entry(program, schema_cursor, "index", index_name, table_name, root_reg, sql,
                        cdc));
  if (served_by_method(*index)) {
    TRY(emit_refill_index_method(program, resolver, db, table, index, index_cursor));
  } else if (!(attachment && options.origin == translate::StatementOrigin::Internal)) {
    // A method's own storage index (a backing B-tree made by the method's
    // nested statement) starts empty: the method alone writes its entries.
    TRY(emit_refill_index(program, resolver, db, table, index, index_cursor, IndexRoot{root_reg, 0},
                          std::nullopt));
  }
  program.emit_insn(vdbe::insn::SetCookie{db, Cookie::SchemaVersion,
                                          static_cast<std::int32_t>(cat.schema_version + 1), 0});
  program.emit_insn(vdbe::insn::ParseSchema{
      db, "name = '" + schema::doubled_single_quotes(index_name) + "' AND type = 'index'"});
  program.emit_insn(vdbe::insn::Close{schema_cursor});
  if (cdc) TRY(cdc->finish(program));
  return {};
}

VResult<void> translate_drop_index(ast::Stmt::DropIndex& stmt,
                                   translate::emitter::Resolver& resolver,
                                   vdbe::ProgramBuilder& program) {
  namespace insn = vdbe::insn;
  if (stmt.idx_name.db_name && schema::normalize_ident(stmt.idx_name.db_name->value) != "main") {
    return ombry::err(VarloError::parse("not supported yet: indexes of attached databases"));
  }
  const schema::Schema& cat = resolver.schema();
  program.begin_write_on_database(0, cat.schema_version);
  const std::string name = schema::normalize_ident(stmt.idx_name.name.value);
  std::shared_ptr<const schema::Index> found;
  for (const auto& [table, list] : cat.indexes()) {
    for (const auto& idx : list) {
      if (!found && schema::normalize_ident(idx->name) == name) found = idx;
    }
  }
  if (!found) {
    if (stmt.if_exists) return {};
    return ombry::err(VarloError::invalid_argument("No such index: " + name));
  }
  if (name.starts_with("sqlite_autoindex_")) {
    return ombry::err(VarloError::invalid_argument(
        "index associated with UNIQUE or PRIMARY KEY constraint cannot be dropped"));
  }
  const auto cdc = TRY(CdcSchemaCapture::open(program, resolver));
  TRY(emit_delete_schema_rows(program, cat, 1, name, "index", 0, cdc ? &*cdc : nullptr));
  TRY(emit_clear_stat_rows(program, cat, 0, 1, found->name));
  program.emit_insn(insn::SetCookie{0, Cookie::SchemaVersion,
                                    static_cast<std::int32_t>(cat.schema_version + 1), 0});
  if (served_by_method(*found)) {
    // The method drops its own storage; the index has no B-tree.
    const std::size_t cursor = program.alloc_cursor_index(std::nullopt, found);
    program.emit_insn(insn::IndexMethodDestroy{0, cursor});
  } else {
    program.emit_insn(insn::Destroy{0, found->root_page, 0, 0});
  }
  program.emit_insn(insn::DropIndex{0, found});
  if (cdc) TRY(cdc->finish(program));
  return {};
}

namespace {

struct ReindexTarget {
  std::shared_ptr<const schema::BTreeTable> table;
  std::shared_ptr<const schema::Index> index;
};

// Every index of every B-tree table of the catalogue.
std::vector<ReindexTarget> all_reindex_targets(const schema::Schema& cat) {
  std::vector<ReindexTarget> out;
  for (const auto& [table_name, list] : cat.indexes()) {
    auto table = cat.get_btree_table(table_name);
    if (!table) continue;
    for (const auto& idx : list) out.push_back({table, idx});
  }
  return out;
}

// The indexes of the table `name`: none for a view or a virtual table;
// absent when `name` is no table or view.
std::optional<std::vector<ReindexTarget>> reindex_table(const schema::Schema& cat,
                                                        const std::string& name) {
  const auto kind = cat.get_object_type(name);
  if (kind == schema::ObjectType::View) return std::vector<ReindexTarget>{};
  if (kind != schema::ObjectType::Table) return std::nullopt;
  std::vector<ReindexTarget> out;
  auto table = cat.get_btree_table(name);
  if (!table) return out;
  for (const auto& idx : cat.get_all_indices(table->name)) out.push_back({table, idx});
  return out;
}

std::optional<ReindexTarget> reindex_index(const schema::Schema& cat, const std::string& name) {
  for (const auto& [table_name, list] : cat.indexes()) {
    for (const auto& idx : list) {
      if (!schema::eq_ignore_ascii_case(idx->name, name)) continue;
      auto table = cat.get_btree_table(table_name);
      if (!table) return std::nullopt;
      return ReindexTarget{table, idx};
    }
  }
  return std::nullopt;
}

VResult<void> check_main_database(const std::optional<ast::Name>& db) {
  if (db && !schema::eq_ignore_ascii_case(db->value, "main")) {
    return ombry::err(VarloError::parse("no such database: " + db->value));
  }
  return {};
}

}  // namespace

VResult<void> translate_reindex(ast::Stmt::Reindex& stmt, translate::emitter::Resolver& resolver,
                                vdbe::ProgramBuilder& program,
                                const translate::TranslateOptions& options) {
  if (options.mvcc) return ombry::err(VarloError::parse("REINDEX is not supported in MVCC mode"));
  const schema::Schema& cat = resolver.schema();
  const VarloError unidentified =
      VarloError::parse("unable to identify the object to be reindexed");
  std::vector<ReindexTarget> targets;
  if (!stmt.name) {
    targets = all_reindex_targets(cat);
  } else if (!stmt.name->db_name) {
    const std::string n = schema::normalize_ident(stmt.name->name.value);
    // A collation's name wins over a table or index of the same name.
    if (auto coll = types::CollationSeq::from_name(n); coll.ok()) {
      for (auto& t : all_reindex_targets(cat)) {
        const bool uses = std::any_of(
            t.index->columns.begin(), t.index->columns.end(), [&](const schema::IndexColumn& c) {
              return c.collation.value_or(types::CollationSeq::binary()) == coll.value();
            });
        if (uses) targets.push_back(std::move(t));
      }
    } else if (auto list = reindex_table(cat, n)) {
      targets = std::move(*list);
    } else if (auto one = reindex_index(cat, n)) {
      targets.push_back(std::move(*one));
    } else {
      return ombry::err(unidentified);
    }
  } else {
    TRY(check_main_database(stmt.name->db_name));
    const std::string n = schema::normalize_ident(stmt.name->name.value);
    if (auto list = reindex_table(cat, n)) {
      targets = std::move(*list);
    } else if (auto one = reindex_index(cat, n)) {
      targets.push_back(std::move(*one));
    } else {
      return ombry::err(unidentified);
    }
  }
  if (targets.empty()) return {};
  if (options.query_only) {
    return ombry::err(VarloError::parse("Cannot execute write statement in query_only mode"));
  }
  // Every target is checked before any code: REINDEX rebuilds all of them
  // or none.
  for (const auto& t : targets) {
    if (served_by_method(*t.index)) {
      return ombry::err(VarloError::parse(
          "REINDEX is not supported for custom index methods without a backing btree"));
    }
    if (!t.table->has_rowid) {
      return ombry::err(VarloError::parse("REINDEX on WITHOUT ROWID tables is not supported"));
    }
  }
  program.begin_write_on_database(0, cat.schema_version);
  for (const auto& t : targets) {
    const std::size_t cursor = program.alloc_cursor_index(std::nullopt, t.index);
    const auto root = static_cast<std::int64_t>(t.index->root_page);
    TRY(emit_refill_index(program, resolver, 0, t.table, t.index, cursor,
                          IndexRoot{std::nullopt, root}, root));
  }
  return {};
}

VResult<void> translate_optimize_index(ast::Stmt::Optimize& stmt,
                                       translate::emitter::Resolver& resolver,
                                       vdbe::ProgramBuilder& program,
                                       const translate::TranslateOptions& options) {
  if (!options.index_method) {
    return ombry::err(
        VarloError::parse("OPTIMIZE INDEX requires experimental index method feature. Enable with "
                          "--experimental-index-method flag"));
  }
  // Only indexes of a method without a backing B-tree have anything to
  // optimise; without a name, every such index of the database.
  std::optional<std::string> n;
  if (stmt.idx_name) {
    TRY(check_main_database(stmt.idx_name->db_name));
    n = schema::normalize_ident(stmt.idx_name->name.value);
  }
  const schema::Schema& cat = resolver.schema();
  std::vector<std::shared_ptr<const schema::Index>> targets;
  bool named_found = false;
  for (const auto& [table_name, list] : cat.indexes()) {
    for (const auto& idx : list) {
      if (n && idx->name != *n) continue;
      named_found = true;
      if (served_by_method(*idx)) targets.push_back(idx);
    }
  }
  if (n && !named_found) return ombry::err(VarloError::invalid_argument("No such index: " + *n));
  if (targets.empty()) return {};
  program.begin_write_on_database(0, cat.schema_version);
  for (const auto& idx : targets) {
    const std::size_t cursor = program.alloc_cursor_index(std::nullopt, idx);
    program.emit_insn(vdbe::insn::IndexMethodOptimize{0, cursor});
  }
  return {};
}

}  // namespace qorda_core

#include "engine/core/incremental/incremental_view.h"

#include <algorithm>

#include "engine/core/schema/ident.h"
#include "engine/core/schema/parser_error.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/logical/logical_plan.h"
#include "engine/core/translate/select.h"
#include "engine/core/vdbe/affinity/affinity.h"
#include "engine/core/vdbe/builder.h"
#include "engine/parser/parser.h"

namespace qorda_core::incremental {

namespace ast = qorda_parser::ast;

namespace incremental_view_detail {

VResult<ast::Stmt> parse_one_statement(std::string_view sql) {
  qorda_parser::parser::Parser parser(sql);
  auto cmd = parser.next_cmd();
  if (!cmd)
    return ombry::err(schema::from_parser_error(cmd.error(), schema::ParserErrorAs::Definition));
  if (!cmd.value() || cmd.value()->kind != ast::Cmd::Kind::Stmt) {
    return ombry::err(VarloError::parse("expected one statement: " + std::string(sql)));
  }
  return std::move(cmd.value()->stmt);
}

// An identifier as SQL text: bare when it is a plain word, else quoted.
std::string sql_ident(std::string_view name) {
  const bool plain =
      !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_') &&
      std::all_of(name.begin(), name.end(),
                  [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
  if (plain) return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// The declared type a result column takes over: a bare column of a table
// keeps the table column's type; any other expression has none.
std::string result_column_type(const translate::ResultSetColumn& rc,
                               const translate::TableReferences& refs) {
  const auto* col = rc.expr->get_if<ast::Expr::Column>();
  if (col == nullptr) return {};
  const auto* table = refs.find_table(col->table);
  if (table == nullptr || col->column >= table->columns().size()) return {};
  return table->columns()[col->column].ty_str;
}

}  // namespace incremental_view_detail

VResult<ViewColumnSchema> derive_view_columns(const ast::Select& select,
                                              const schema::Schema& catalogue,
                                              const std::vector<std::string>& names) {
  // The planner wants a shared catalogue; this one is only borrowed.
  const std::shared_ptr<const schema::Schema> borrowed(std::shared_ptr<const schema::Schema>{},
                                                       &catalogue);
  translate::emitter::Resolver resolver(borrowed, true, false);
  vdbe::ProgramBuilder scratch(vdbe::QueryMode::Normal);
  translate::TranslateOptions options;
  options.custom_types = true;
  translate::Plan plan =
      TRY(translate::prepare_select_plan(select, resolver, scratch, translate::TableReferences{},
                                         translate::QueryDestination{}, options));
  // A compound takes its names from its first arm.
  const translate::SelectPlan* named = nullptr;
  if (auto* s = std::get_if<std::unique_ptr<translate::SelectPlan>>(&plan.v)) named = s->get();
  if (auto* c = std::get_if<translate::CompoundSelectPlan>(&plan.v)) {
    named = c->left.empty() ? c->right_most.get() : &c->left.front().plan;
  }
  if (named == nullptr) {
    return ombry::err(VarloError::parse("a materialized view must be defined by a SELECT"));
  }
  ViewColumnSchema out;
  for (std::size_t i = 0; i < named->result_columns.size(); ++i) {
    const auto& rc = named->result_columns[i];
    std::string name = i < names.size() ? names[i] : rc.name_or_expr(named->table_references);
    std::string ty = incremental_view_detail::result_column_type(rc, named->table_references);
    const auto [base, affinity] = schema::type_from_name(ty);
    (void)affinity;
    out.columns.push_back(
        schema::ViewColumn{schema::Column::make(std::move(name), ty, std::nullopt, std::nullopt,
                                                base, std::nullopt, schema::ColumnFlags{}),
                           std::nullopt});
  }
  return out;
}

VResult<IncrementalView> IncrementalView::from_sql(std::string_view sql,
                                                   const schema::Schema& catalogue,
                                                   std::int64_t root_page, std::int64_t state_root,
                                                   std::int64_t state_index_root) {
  // The first statement alone; anything after it plays no part.
  qorda_parser::parser::Parser parser(sql);
  auto cmd = parser.next_cmd();
  if (!cmd)
    return ombry::err(schema::from_parser_error(cmd.error(), schema::ParserErrorAs::Definition));
  if (!cmd.value()) return ombry::err(VarloError::parse("View is an empty statement"));
  auto* mv = cmd.value()->kind == ast::Cmd::Kind::Stmt
                 ? cmd.value()->stmt.get_if<ast::Stmt::CreateMaterializedView>()
                 : nullptr;
  if (mv == nullptr) {
    return ombry::err(
        VarloError::parse("View is not a CREATE MATERIALIZED VIEW statement: " + std::string(sql)));
  }
  return from_stmt(*mv, std::string(sql), catalogue, root_page, state_root, state_index_root);
}

VResult<IncrementalView> IncrementalView::from_stmt(const ast::Stmt::CreateMaterializedView& mv,
                                                    std::string sql,
                                                    const schema::Schema& catalogue,
                                                    std::int64_t root_page, std::int64_t state_root,
                                                    std::int64_t state_index_root) {
  IncrementalView v;
  v.name_ = mv.view_name.name.value;
  v.sql_ = std::move(sql);
  v.root_page_ = root_page;
  v.state_root_ = state_root;
  v.state_index_root_ = state_index_root;
  std::vector<std::string> names;
  for (const auto& c : mv.columns) names.push_back(c.col_name.value);
  v.columns_ = TRY(derive_view_columns(mv.select, catalogue, names));
  for (const auto& t : schema::tables_read_by(mv.select)) {
    std::string n = schema::normalize_ident(t);
    // A name of a common table expression is no table of the catalogue.
    if (!catalogue.get_table(n)) continue;
    if (std::find(v.tables_.begin(), v.tables_.end(), n) == v.tables_.end()) {
      v.tables_.push_back(std::move(n));
    }
  }
  v.row_maintenance_ = TRY(plan_row_maintenance(v.name_, mv.select, catalogue, v.columns_));
  v.select_ = mv.select;
  v.build_circuit(catalogue);
  return v;
}

void IncrementalView::build_circuit(const schema::Schema& catalogue) {
  // A view the circuit cannot keep (a shape it refuses, a FROM naming a
  // plain view) stays on the path it was made with, so files made before
  // keep opening; the refusal is kept to say why.
  auto tables = extract_view_tables(select_, catalogue);
  if (!tables.ok()) {
    circuit_refusal_ = tables.error().to_string();
    return;
  }
  view_tables_ = std::move(tables).value();
  referenced_tables_.clear();
  for (const auto& [name, table] : view_tables_.tables) {
    (void)name;
    referenced_tables_.push_back(table);
  }
  translate::logical::LogicalPlanBuilder builder(catalogue);
  auto plan = builder.build_select(select_);
  if (!plan.ok()) {
    circuit_refusal_ = plan.error().to_string();
    return;
  }
  DbspCompiler compiler;
  auto compiled = compiler.compile(*plan.value());
  if (!compiled.ok()) {
    circuit_refusal_ = compiled.error().to_string();
    return;
  }
  circuit_ = std::make_shared<DbspCircuit>(std::move(compiled).value());
  for (auto& [id, node] : circuit_->nodes()) {
    (void)id;
    if (node.executable) node.executable->set_tracker(tracker_);
  }
}

bool IncrementalView::keepable_by_circuit(const schema::Schema& catalogue) const {
  if (!circuit_ || state_root_ == 0 || state_index_root_ == 0) return false;
  for (const auto& name : tables_) {
    // A view over another view would miss the rows that one's commit writes.
    if (catalogue.is_materialized_view(name)) return false;
    auto table = catalogue.get_btree_table(name);
    if (!table) return false;
    for (const auto& c : table->columns) {
      // Numbers are keyed as SQL compares them (1 and 1.0 alike); a column
      // without affinity may hold text and blobs beside numbers, which the
      // circuit's comparisons are not checked against.
      if (c.affinity().kind() == vdbe::Affinity::Kind::Blob) return false;
      // A column computed on each read has no value in the stored row
      // the circuit is handed.
      if (c.is_virtual_generated()) return false;
      // A column named rowid hides the rowid the circuit reads rows by.
      if (c.name && schema::normalize_ident(*c.name) == "rowid") return false;
    }
  }
  return true;
}

VResult<Delta> IncrementalView::merge_delta(const DeltaSet& deltas, DbspStateCursors* cursors) {
  if (!circuit_) return ombry::err(VarloError::parse("Circuit has no root node"));
  return circuit_->commit(deltas, cursors);
}

VResult<Delta> IncrementalView::process_one_row(std::int64_t rowid,
                                                std::vector<types::Value> values,
                                                std::size_t table_index,
                                                DbspStateCursors* cursors) {
  if (table_index >= referenced_tables_.size()) {
    return ombry::err(VarloError::internal("population row of table " +
                                           std::to_string(table_index) + " of " +
                                           std::to_string(referenced_tables_.size())));
  }
  Delta delta;
  delta.insert(rowid, std::move(values));
  DeltaSet set;
  set.insert(referenced_tables_[table_index]->name, std::move(delta));
  return merge_delta(set, cursors);
}

VResult<Delta> IncrementalView::execute_with_uncommitted(const DeltaSet& deltas,
                                                         DbspStateCursors* cursors) {
  if (!circuit_) return ombry::err(VarloError::parse("Circuit has no root node"));
  return circuit_->run(deltas, cursors);
}

std::vector<schema::Column> view_output_columns(const ViewColumnSchema& columns) {
  std::vector<schema::Column> out;
  out.reserve(columns.columns.size());
  for (const auto& c : columns.columns) out.push_back(c.column);
  return out;
}

std::string dbsp_state_table_sql(std::string_view view) {
  return "CREATE TABLE " + incremental_view_detail::sql_ident(schema::dbsp_state_table_name(view)) +
         " (operator_id INTEGER NOT NULL, zset_id BLOB NOT NULL, element_id BLOB NOT NULL, "
         "value BLOB, weight INTEGER NOT NULL, PRIMARY KEY (operator_id, zset_id, element_id))";
}

VResult<schema::Index> create_dbsp_state_index(std::int64_t root_page) {
  ast::Stmt stmt = TRY(incremental_view_detail::parse_one_statement(dbsp_state_table_sql("v")));
  const auto* create = stmt.get_if<ast::Stmt::CreateTable>();
  if (create == nullptr) return ombry::err(VarloError::internal("state table text is no table"));
  const schema::BTreeTable table =
      TRY(schema::create_table(schema::dbsp_state_table_name("v"), create->body, 0));
  return schema::Index::automatic_from_primary_key(
      table, {schema::dbsp_state_index_name("v"), root_page}, 3, std::nullopt,
      std::vector<std::optional<types::CollationSeq>>(3));
}

const schema::MaterializedViewEngine& materialized_view_engine() {
  static const schema::MaterializedViewEngine engine = [] {
    schema::MaterializedViewEngine e;
    e.build = [](const schema::Schema& catalogue, const std::string& sql, std::int64_t root,
                 std::int64_t state_root, std::int64_t state_index_root,
                 bool weighted) -> VResult<schema::BuiltMaterializedView> {
      IncrementalView view =
          TRY(IncrementalView::from_sql(sql, catalogue, root, state_root, state_index_root));
      schema::BuiltMaterializedView b;
      b.columns = view_output_columns(view.column_schema());
      b.referenced_tables = view.get_referenced_table_names();
      // Rows stored with weights are the circuit's; a view stored in the
      // older form stays with the triggers or the recompute that made it.
      if (weighted && view.keepable_by_circuit(catalogue)) {
        b.circuit_kept = true;
        b.view = std::make_shared<IncrementalView>(std::move(view));
        return b;
      }
      if (view.row_maintenance()) b.row_maintenance = view.row_maintenance()->triggers;
      // A join's combinations leave through a trigger of its state table's.
      if (view.row_maintenance() &&
          view.row_maintenance()->shape == RowMaintenance::Shape::PerJoin) {
        b.referenced_tables.push_back(
            schema::dbsp_state_table_name(schema::normalize_ident(view.name())));
      }
      b.view = std::make_shared<IncrementalView>(std::move(view));
      return b;
    };
    e.state_index = [](std::int64_t root) { return create_dbsp_state_index(root); };
    return e;
  }();
  return engine;
}

}  // namespace qorda_core::incremental

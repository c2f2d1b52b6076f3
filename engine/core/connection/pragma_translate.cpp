#include "engine/core/connection/pragma_translate.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "engine/core/connection/connection.h"
#include "engine/core/connection/database.h"
#include "engine/core/connection/pragma_catalogue.h"
#include "engine/core/functions/functions.h"
#include "engine/core/functions/symbol_table.h"
#include "engine/core/io/io.h"
#include "engine/core/mvcc/database/mv_store.h"
#include "engine/core/schema/ident.h"
#include "engine/core/storage/pager.h"
#include "engine/core/translate/fk_translate.h"
#include "engine/core/translate/integrity_translate.h"
#include "engine/core/translate/select.h"
#include "engine/parser/ast/fmt.h"
#include "engine/parser/parser.h"

namespace qorda_core {

namespace {

namespace ast = qorda_parser::ast;
namespace insn = vdbe::insn;
using ast::Expr;
using ast::PragmaName;
using translate::emitter::Resolver;

VarloError parse_error(std::string text) { return VarloError::parse(std::move(text)); }

// A WITHOUT ROWID table's rows live in its primary key's B-tree, which has
// no catalogue row of its own but still takes an automatic index name: the
// key's place among the table's distinct unique sets, as CREATE TABLE
// numbers the others. A UNIQUE over the same columns declared before the
// key stands in for it there.
struct PrimaryKeyIndex {
  std::string name;
  const schema::UniqueSet* set;
};

std::optional<PrimaryKeyIndex> primary_key_index(const schema::BTreeTable& t) {
  if (t.has_rowid || t.primary_key_columns.empty()) return std::nullopt;
  const auto& key = t.primary_key_columns;
  std::vector<const schema::UniqueSet*> seen;
  for (const auto& set : t.unique_sets) {
    bool dup = false;
    for (const auto* s : seen) dup = dup || s->columns == set.columns;
    if (!dup) seen.push_back(&set);
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto& cols = seen[i]->columns;
    bool same = cols.size() == key.size();
    for (std::size_t k = 0; same && k < key.size(); ++k) {
      same = ombry::ascii::iequals(cols[k].first, key[k].first);
    }
    if (same)
      return PrimaryKeyIndex{"sqlite_autoindex_" + t.name + "_" + std::to_string(i + 1), seen[i]};
  }
  return std::nullopt;
}

// The three shapes of a pragma value.
struct PragmaValue {
  enum class Kind : std::uint8_t { Number, Word, Other };
  Kind kind = Kind::Other;
  std::string text;       // the number's literal text, or the word
  bool negative = false;  // a number under unary minus
};

PragmaValue read_value(const Expr& e) {
  PragmaValue v;
  if (const auto* l = e.get_if<Expr::Literal>()) {
    switch (l->literal.kind) {
      case ast::Literal::Kind::Numeric:
        v.kind = PragmaValue::Kind::Number;
        v.text = l->literal.text;
        return v;
      case ast::Literal::Kind::Keyword:
      case ast::Literal::Kind::String:
        v.kind = PragmaValue::Kind::Word;
        v.text = l->literal.text;
        return v;
      case ast::Literal::Kind::True:
        v.kind = PragmaValue::Kind::Word;
        v.text = "true";
        return v;
      case ast::Literal::Kind::False:
        v.kind = PragmaValue::Kind::Word;
        v.text = "false";
        return v;
      default:
        return v;
    }
  }
  if (const auto* n = e.get_if<Expr::Name>()) {
    v.kind = PragmaValue::Kind::Word;
    v.text = n->name.value;
    return v;
  }
  if (const auto* u = e.get_if<Expr::Unary>()) {
    if (u->op == ast::UnaryOperator::Negative || u->op == ast::UnaryOperator::Positive) {
      PragmaValue inner = read_value(*u->expr);
      if (inner.kind == PragmaValue::Kind::Number && !inner.negative) {
        inner.negative = u->op == ast::UnaryOperator::Negative;
        return inner;
      }
    }
  }
  return v;
}

// A signed number as a 64-bit integer: integer literals exactly (hexadecimal
// included), reals truncated toward zero with saturation.
VResult<std::int64_t> signed_number(const Expr& e) {
  const PragmaValue v = read_value(e);
  if (v.kind != PragmaValue::Kind::Number) {
    return ombry::err(VarloError::invalid_argument(
        "signed-number must follow the format: ([+|-] numeric-literal)"));
  }
  std::string_view t = v.text;
  std::int64_t n = 0;
  bool parsed = false;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    std::uint64_t u = 0;
    auto r = std::from_chars(t.data() + 2, t.data() + t.size(), u, 16);
    parsed = r.ec == std::errc() && r.ptr == t.data() + t.size();
    n = static_cast<std::int64_t>(u);
  } else {
    auto r = std::from_chars(t.data(), t.data() + t.size(), n);
    parsed = r.ec == std::errc() && r.ptr == t.data() + t.size();
  }
  if (!parsed) {
    const double d = std::strtod(std::string(t).c_str(), nullptr);
    if (std::isnan(d)) {
      n = 0;
    } else if (d >= 9223372036854775807.0) {
      n = INT64_MAX;
    } else if (d <= -9223372036854775808.0) {
      n = INT64_MIN;
    } else {
      n = static_cast<std::int64_t>(d);
    }
  }
  if (v.negative) n = n == INT64_MIN ? INT64_MAX : -n;
  return n;
}

// A numeric literal is true unless it is the digit 0; a word is true when
// it is on, yes, true or 1; anything else (a negated number) is false.
bool boolean_value(const Expr& e) {
  const PragmaValue v = read_value(e);
  if (v.kind == PragmaValue::Kind::Number) return !v.negative && v.text != "0";
  if (v.kind == PragmaValue::Kind::Word) {
    return ombry::ascii::iequals(v.text, "on") || ombry::ascii::iequals(v.text, "yes") ||
           ombry::ascii::iequals(v.text, "true") || v.text == "1";
  }
  return false;
}

// Header bytes read through the pager at compile time; none when the file
// has no first page yet or it cannot be read.
std::optional<std::vector<std::uint8_t>> read_header(const std::shared_ptr<storage::Pager>& pager) {
  if (!pager) return std::nullopt;
  auto r = io::block(pager->io(), [&] { return pager->read_header_page(); });
  if (!r.ok()) return std::nullopt;
  auto bytes = r.value()->get().as_ptr();
  if (bytes.size() < 100) return std::nullopt;
  return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 100);
}

std::uint32_t be32(const std::vector<std::uint8_t>& h, std::size_t at) {
  return (std::uint32_t{h[at]} << 24) | (std::uint32_t{h[at + 1]} << 16) |
         (std::uint32_t{h[at + 2]} << 8) | std::uint32_t{h[at + 3]};
}

class PragmaCompiler {
 public:
  PragmaCompiler(PragmaName name, std::string_view written, Resolver& resolver,
                 vdbe::ProgramBuilder& program, Connection* conn, std::size_t db, bool schema_given)
      : name_(name),
        written_(written),
        resolver_(resolver),
        program_(program),
        conn_(conn),
        db_(db),
        schema_given_(schema_given) {}

  VResult<vdbe::TransactionMode> read(const Expr* value);
  VResult<vdbe::TransactionMode> set(const Expr& value);

 private:
  VResult<vdbe::TransactionMode> journal_mode(std::optional<std::string> new_mode);
  VResult<vdbe::TransactionMode> wal_checkpoint(const Expr* value);

 private:
  using Mode = vdbe::TransactionMode;

  std::shared_ptr<storage::Pager> pager() const { return conn_ ? conn_->pager() : nullptr; }
  void column(std::string_view name) { program_.add_pragma_result_column(std::string(name)); }
  // One row of one integer or text, under the pragma's own column.
  Mode one_integer(std::int64_t v, std::string_view col) {
    const std::size_t r = program_.alloc_register();
    program_.emit_insn(insn::Integer{v, r});
    program_.emit_insn(insn::ResultRow{r, 1});
    column(col);
    return Mode::None;
  }
  Mode one_text(std::string v, std::string_view col) {
    const std::size_t r = program_.alloc_register();
    program_.emit_insn(insn::String8{std::move(v), r});
    program_.emit_insn(insn::ResultRow{r, 1});
    column(col);
    return Mode::None;
  }
  Mode cookie(vdbe::Cookie c, std::string_view col) {
    const std::size_t r = program_.alloc_register();
    program_.emit_insn(insn::ReadCookie{db_, r, c});
    program_.emit_insn(insn::ResultRow{r, 1});
    column(col);
    return Mode::Read;
  }
  // A row of constants in consecutive registers.
  struct Cell {
    enum class Kind : std::uint8_t { Int, Text, Null } kind;
    std::int64_t i = 0;
    std::string t;
  };
  static Cell I(std::int64_t v) { return Cell{Cell::Kind::Int, v, {}}; }
  static Cell T(std::string v) { return Cell{Cell::Kind::Text, 0, std::move(v)}; }
  static Cell N() { return Cell{Cell::Kind::Null, 0, {}}; }
  void row(std::size_t base, std::vector<Cell> cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      switch (cells[i].kind) {
        case Cell::Kind::Int:
          program_.emit_insn(insn::Integer{cells[i].i, base + i});
          break;
        case Cell::Kind::Text:
          program_.emit_insn(insn::String8{std::move(cells[i].t), base + i});
          break;
        case Cell::Kind::Null:
          program_.emit_insn(insn::Null{base + i, std::nullopt});
          break;
      }
    }
    program_.emit_insn(insn::ResultRow{base, cells.size()});
  }
  void columns_of_entry() {
    if (auto e = pragma_for(name_)) {
      for (auto c : e->columns) column(c);
    }
  }
  // The argument of a listing pragma: a name, lower-cased; none otherwise.
  static std::optional<std::string> name_argument(const Expr* value) {
    if (!value) return std::nullopt;
    const auto* n = value->get_if<Expr::Name>();
    if (!n) return std::nullopt;
    return schema::normalize_ident(n->name.value);
  }
  // The catalogue of database `db` for the whole statement; null when the
  // connection has no such database.
  const schema::Schema* schema_of(std::size_t db) const {
    if (db == 0) return &resolver_.schema();
    auto s = resolver_.cached_non_main_schema(db);
    return s.ok() ? s.value().get() : nullptr;
  }
  // Every database of the connection by ascending id: main, temp, attached.
  std::vector<std::size_t> database_ids() const {
    std::vector<std::size_t> ids{0, 1};
    if (conn_) {
      for (const auto& d : conn_->list_all_databases()) {
        if (d.index > 1) ids.push_back(d.index);
      }
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  }
  std::string database_name(std::size_t db) const {
    return resolver_.get_database_name_by_index(db).value_or("main");
  }
  // The database a table pragma reads: the statement's when it names one;
  // the temp catalogue for its own schema table's names; else the first of
  // temp, main and the attached databases that holds a table or view of
  // that name, main when none does.
  std::size_t table_database(const std::string& name) const {
    if (schema_given_) return db_;
    if (ombry::ascii::iequals(name, "sqlite_temp_schema") ||
        ombry::ascii::iequals(name, "sqlite_temp_master"))
      return 1;
    std::vector<std::size_t> order{1, 0};
    for (std::size_t id : database_ids()) {
      if (id > 1) order.push_back(id);
    }
    for (std::size_t id : order) {
      const schema::Schema* s = schema_of(id);
      if (s && (s->get_table(lookup_name(id, name)) || s->get_view(name))) return id;
    }
    return 0;
  }
  // The same search for an index of that name.
  std::size_t index_database(const std::string& name) const {
    if (schema_given_) return db_;
    std::vector<std::size_t> order{1, 0};
    for (std::size_t id : database_ids()) {
      if (id > 1) order.push_back(id);
    }
    for (std::size_t id : order) {
      const schema::Schema* s = schema_of(id);
      if (!s) continue;
      for (const auto& [table, list] : s->indexes()) {
        for (const auto& index : list) {
          if (ombry::ascii::iequals(index->name, name)) return id;
        }
      }
    }
    return 0;
  }
  // A table name as database `db`'s catalogue keys it: the schema table
  // under its other names ("sqlite_master"; in temp also the temp names).
  static std::string lookup_name(std::size_t db, const std::string& name) {
    const bool temp_name = ombry::ascii::iequals(name, "sqlite_temp_schema") ||
                           ombry::ascii::iequals(name, "sqlite_temp_master");
    if (ombry::ascii::iequals(name, "sqlite_master") || (db == 1 && temp_name))
      return "sqlite_schema";
    return schema::Schema::normalize_table_lookup_name(name);
  }

  Mode page_size();
  Mode encoding();
  Mode freelist_count();
  VResult<Mode> integrity(const Expr* value, bool quick);
  Mode table_info(const Expr* value, bool extended);
  Mode index_list(const Expr* value);
  Mode index_info(const Expr* value, bool extended);
  Mode table_list(const Expr* value);
  Mode foreign_key_list(const Expr* value);
  VResult<Mode> foreign_key_check(const Expr* value);
  Mode list_types();
  Mode function_list();
  Mode module_list();
  Mode database_list();
  VResult<Mode> query_only(const Expr* value);
  VResult<Mode> cache_size(const Expr& value);

  PragmaName name_;
  std::string_view written_;
  Resolver& resolver_;
  vdbe::ProgramBuilder& program_;
  Connection* conn_;
  std::size_t db_;
  bool schema_given_;
};

vdbe::TransactionMode PragmaCompiler::page_size() {
  std::int64_t size = 4096;
  if (auto h = read_header(pager())) {
    const std::uint32_t v = (std::uint32_t{(*h)[16]} << 8) | (*h)[17];
    size = v == 1 ? 65536 : v;
  } else if (auto p = pager()) {
    const std::uint32_t want = p->page_size_bytes();
    if (want == 1) {
      size = 65536;
    } else if (want >= 512 && (want & (want - 1)) == 0) {
      size = want;
    }
  }
  return one_integer(size, "page_size");
}

vdbe::TransactionMode PragmaCompiler::encoding() {
  std::string text = "UTF-8";
  if (auto h = read_header(pager())) {
    const std::uint32_t e = be32(*h, 56);
    static const char* const kNames[] = {"UTF-8", "UTF-16le", "UTF-16be"};
    text = e >= 1 && e <= 3 ? kNames[e - 1] : "TextEncoding::Invalid(" + std::to_string(e) + ")";
  }
  return one_text(std::move(text), "encoding");
}

vdbe::TransactionMode PragmaCompiler::freelist_count() {
  std::int64_t n = 0;
  if (auto h = read_header(pager())) n = be32(*h, 36);
  return one_integer(n, "freelist_count");
}

VResult<vdbe::TransactionMode> PragmaCompiler::integrity(const Expr* value, bool quick) {
  // An unsigned decimal limit, optionally with "+"; anything else is 100.
  std::size_t limit = 100;
  if (value) {
    const PragmaValue v = read_value(*value);
    if (v.kind == PragmaValue::Kind::Number && !v.negative && !v.text.empty()) {
      std::uint64_t n = 0;
      auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
      if (r.ec == std::errc() && r.ptr == v.text.data() + v.text.size()) {
        limit = static_cast<std::size_t>(n);
      }
    }
  }
  const schema::Schema* s = schema_of(db_);
  if (!s)
    return ombry::err(parse_error("PRAGMA integrity_check on this database is not supported yet"));
  TRY(translate_integrity_check(*s, program_, resolver_, db_, limit, quick));
  return Mode::Read;
}

vdbe::TransactionMode PragmaCompiler::table_info(const Expr* value, bool extended) {
  columns_of_entry();
  const auto name = name_argument(value);
  if (!name) return Mode::None;
  const std::size_t db = table_database(*name);
  const schema::Schema* s = schema_of(db);
  if (!s) return Mode::None;
  const std::vector<schema::Column>* cols = nullptr;
  if (auto t = s->get_table(lookup_name(db, *name))) {
    cols = &t->columns();
  } else if (auto v = s->get_view(*name)) {
    cols = &v->columns;
  }
  if (!cols) return Mode::None;
  const std::size_t width = extended ? 7 : 6;
  const std::size_t base = program_.alloc_registers(width);
  std::int64_t cid = 0;
  for (const schema::Column& c : *cols) {
    if (!extended && (c.hidden() || c.is_generated())) continue;
    std::vector<Cell> cells = {I(cid++),
                               T(c.name.value_or("")),
                               T(c.ty_str),
                               I(c.notnull() ? 1 : 0),
                               c.default_value ? T(ast::fmt::to_sql(**c.default_value)) : N(),
                               I(c.primary_key() ? 1 : 0)};
    // hidden: 1 hidden, 2 generated and never stored, 3 generated and stored.
    if (extended) {
      cells.push_back(I(c.hidden() ? 1 : c.is_stored_generated() ? 3 : c.is_generated() ? 2 : 0));
    }
    row(base, std::move(cells));
  }
  return Mode::None;
}

std::string action_name(ast::RefAct a) {
  switch (a) {
    case ast::RefAct::SetNull:
      return "SET NULL";
    case ast::RefAct::SetDefault:
      return "SET DEFAULT";
    case ast::RefAct::Cascade:
      return "CASCADE";
    case ast::RefAct::Restrict:
      return "RESTRICT";
    case ast::RefAct::NoAction:
      break;
  }
  return "NO ACTION";
}

// The last declared key is listed first, one row per child column.
vdbe::TransactionMode PragmaCompiler::foreign_key_list(const Expr* value) {
  columns_of_entry();
  const auto name = name_argument(value);
  if (!name) return Mode::None;
  const std::size_t db = table_database(*name);
  const schema::Schema* s = schema_of(db);
  if (!s) return Mode::None;
  auto t = s->get_btree_table(lookup_name(db, *name));
  if (!t) return Mode::None;
  std::vector<const schema::ForeignKey*> keys;
  for (const auto& k : t->foreign_keys) keys.push_back(k.get());
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto* a, const auto* b) { return a->decl_order > b->decl_order; });
  const std::size_t base = program_.alloc_registers(8);
  for (std::size_t id = 0; id < keys.size(); ++id) {
    const schema::ForeignKey& k = *keys[id];
    for (std::size_t j = 0; j < k.child_columns.size(); ++j) {
      row(base, {I(static_cast<std::int64_t>(id)), I(static_cast<std::int64_t>(j)),
                 T(k.parent_table), T(k.child_columns[j]),
                 // A key naming its parent's primary key implicitly has no "to".
                 j < k.parent_columns.size() ? T(k.parent_columns[j]) : N(),
                 T(action_name(k.on_update)), T(action_name(k.on_delete)), T("NONE")});
    }
  }
  return Mode::None;
}

// Each row of a child table (the one named, else every table of main, by
// name) whose key has no parent row: the table, the row's rowid (NULL
// without one), the parent table and the key's id of foreign_key_list; per
// table in rowid order, a row's keys in id order. A key with a NULL column
// has no parent to miss; a missing parent table misses every key.
VResult<vdbe::TransactionMode> PragmaCompiler::foreign_key_check(const Expr* value) {
  const schema::Schema& cat = resolver_.schema();
  std::vector<std::shared_ptr<const schema::BTreeTable>> tables;
  if (const auto name = name_argument(value)) {
    auto t = cat.get_btree_table(*name);
    if (!t) return ombry::err(parse_error("no such table: " + *name));
    tables.push_back(std::move(t));
  } else {
    for (const auto& [key, entry] : cat.tables()) {
      (void)entry;
      if (auto t = cat.get_btree_table(key); t && !t->foreign_keys.empty()) tables.push_back(t);
    }
  }
  auto q = [](std::string_view n) { return schema::quote_identifier(n); };
  auto lit = [](std::string_view n) { return "'" + schema::doubled_single_quotes(n) + "'"; };
  std::vector<std::string> arms;
  for (const auto& t : tables) {
    std::vector<const schema::ForeignKey*> keys;
    for (const auto& k : t->foreign_keys) keys.push_back(k.get());
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto* a, const auto* b) { return a->decl_order > b->decl_order; });
    const std::string rowid = t->has_rowid ? q(t->name) + ".rowid" : "NULL";
    for (std::size_t id = 0; id < keys.size(); ++id) {
      const schema::ForeignKey& k = *keys[id];
      std::string where = "1";
      for (const auto& c : k.child_columns)
        where += " AND " + q(t->name) + "." + q(c) + " IS NOT NULL";
      auto parent =
          cat.get_btree_table(schema::Schema::normalize_table_lookup_name(k.parent_table));
      if (parent) {
        dml::FkRef r;
        for (const auto& ref : TRY(dml::fks_for_child(cat, *t))) {
          if (ref.fk.get() == &k) r = ref;
        }
        std::string match;
        for (std::size_t i = 0; i < r.child_pos.size() && i < r.parent_pos.size(); ++i) {
          const std::string pc = r.parent_pos[i] == schema::kRowidColumn
                                     ? std::string("rowid")
                                     : q(*parent->columns[r.parent_pos[i]].name);
          match += (i ? " AND " : "") + std::string("x.") + pc + " = " + q(t->name) + "." +
                   q(*t->columns[r.child_pos[i]].name);
        }
        where += " AND NOT EXISTS (SELECT 1 FROM " + q(parent->name) + " AS x WHERE " + match + ")";
      }
      arms.push_back("SELECT " + lit(t->name) + " AS t, " + rowid + " AS r, " +
                     lit(k.parent_table) + " AS p, " + std::to_string(id) + " AS k, " +
                     std::to_string(arms.size()) + " AS o FROM " + q(t->name) + " WHERE " + where);
    }
  }
  if (arms.empty()) {
    columns_of_entry();
    return Mode::None;
  }
  std::string sql = "SELECT t AS \"table\", r AS rowid, p AS parent, k AS fkid FROM (";
  for (std::size_t i = 0; i < arms.size(); ++i) sql += (i ? " UNION ALL " : "") + arms[i];
  sql += ") ORDER BY t, r, k";
  qorda_parser::parser::Parser parser(sql);
  auto cmd = parser.next_cmd();
  if (!cmd.ok() || !cmd.value() || !cmd.value()->stmt.is<ast::Select>()) {
    return ombry::err(VarloError::internal("foreign_key_check query does not parse: " + sql));
  }
  translate::TranslateOptions options;
  TRY(translate::translate_select(std::move(*cmd.value()->stmt.get_if<ast::Select>()), resolver_,
                                  program_, translate::QueryDestination{}, options));
  program_.begin_read_on_database(db_, cat.schema_version);
  return Mode::Read;
}

// Every built-in function, one row per name and argument count, then the
// functions of the connection's symbol table (the built-in extension set
// and what libraries registered), one row each with the arity it was
// registered with, sorted by name. The table is the one this compile
// resolves against, already under its lock.
vdbe::TransactionMode PragmaCompiler::function_list() {
  columns_of_entry();
  const std::size_t base = program_.alloc_registers(6);
  constexpr std::int64_t kBuiltin = 0x200000;
  constexpr std::int64_t kDeterministic = 0x800;
  for (const auto& f : functions::builtin_function_list()) {
    row(base, {T(f.name), I(1), T(f.type), T("utf8"), I(f.narg),
               I(kBuiltin + (f.deterministic ? kDeterministic : 0))});
  }
  auto syms = functions::current_symbols().function_rows();
  std::sort(syms.begin(), syms.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& f : syms) {
    row(base, {T(f.name), I(0), T(f.aggregate ? "a" : "s"), T("utf8"), I(f.narg),
               I(f.deterministic ? kDeterministic : 0)});
  }
  return Mode::None;
}

// The virtual-table modules of the connection's symbol table, by name.
vdbe::TransactionMode PragmaCompiler::module_list() {
  columns_of_entry();
  const std::size_t base = program_.alloc_registers(1);
  for (const auto& name : functions::current_symbols().module_names()) row(base, {T(name)});
  return Mode::None;
}

// The five built-in types, then the main database's custom types by name
// (aliases, stored under another key, are left out).
vdbe::TransactionMode PragmaCompiler::list_types() {
  columns_of_entry();
  const std::size_t base = program_.alloc_registers(6);
  for (const char* t : {"INTEGER", "REAL", "TEXT", "BLOB", "ANY"}) {
    row(base, {T(t), N(), N(), N(), N(), N()});
  }
  const schema::Schema* s = schema_of(0);
  if (!s) return Mode::None;
  const auto printed = [&](const std::optional<ast::Box<ast::Expr>>& e) {
    return e ? T(ast::fmt::to_sql(**e)) : N();
  };
  for (const auto& [key, type] : s->types()) {
    if (key != schema::normalize_ident(type->name)) continue;
    if (type->kind != schema::TypeDef::Kind::Custom) {
      row(base, {T(type->name), T("blob"), N(), N(), N(), N()});
      continue;
    }
    std::string ops;
    for (const auto& op : type->operators) {
      if (!ops.empty()) ops += ", ";
      ops += "'";
      for (char c : op.op) ops += c == '\'' ? std::string("''") : std::string(1, c);
      ops += "'";
      if (op.func_name) ops += " " + *op.func_name;
    }
    row(base, {T(type->display_name()), T(type->base), printed(type->encode), printed(type->decode),
               printed(type->default_value), ops.empty() ? N() : T(ops)});
  }
  return Mode::None;
}

vdbe::TransactionMode PragmaCompiler::index_list(const Expr* value) {
  columns_of_entry();
  const auto name = name_argument(value);
  if (!name) return Mode::None;
  const std::size_t db = table_database(*name);
  const schema::Schema* s = schema_of(db);
  if (!s) return Mode::None;
  auto table = s->get_table(lookup_name(db, *name));
  if (!table) return Mode::None;
  std::vector<std::string> pk;
  if (const auto* bt = table->btree()) {
    for (const auto& [col, order] : bt->primary_key_columns) pk.push_back(col);
  }
  const std::size_t base = program_.alloc_registers(5);
  std::int64_t seq = 0;
  std::optional<PrimaryKeyIndex> key_index;
  if (const auto* bt = table->btree()) {
    key_index = primary_key_index(*bt);
    if (key_index) row(base, {I(seq++), T(key_index->name), I(1), T("pk"), I(0)});
  }
  for (const auto& index : s->get_indices(table->name())) {
    if (key_index && ombry::ascii::iequals(index->name, key_index->name)) continue;
    std::string origin = "c";
    if (index->name.size() > 16 && index->name.starts_with("sqlite_autoindex_")) {
      bool is_pk = !pk.empty() && pk.size() == index->columns.size();
      for (std::size_t i = 0; is_pk && i < pk.size(); ++i) {
        is_pk = ombry::ascii::iequals(pk[i], index->columns[i].name);
      }
      origin = is_pk ? "pk" : "u";
    }
    row(base, {I(seq++), T(index->name), I(index->unique ? 1 : 0), T(origin),
               I(index->where_clause ? 1 : 0)});
  }
  return Mode::None;
}

vdbe::TransactionMode PragmaCompiler::index_info(const Expr* value, bool extended) {
  columns_of_entry();
  const auto name = name_argument(value);
  if (!name) return Mode::None;
  const schema::Schema* s = schema_of(index_database(*name));
  if (!s) return Mode::None;
  const auto upper_collation = [](const std::optional<types::CollationSeq>& c) {
    return c ? ombry::ascii::upper(c->name()) : std::string("BINARY");
  };
  for (const auto& [key, t] : s->tables()) {
    const auto* bt = t.btree();
    const auto key_index = bt ? primary_key_index(*bt) : std::nullopt;
    if (!key_index || !ombry::ascii::iequals(key_index->name, *name)) continue;
    // The key columns, then every other column the record stores, as
    // non-key entries.
    const auto& collations = key_index->set->collations;
    const std::size_t base = program_.alloc_registers(extended ? 6 : 3);
    std::int64_t seqno = 0;
    std::vector<bool> in_key(bt->columns.size(), false);
    for (std::size_t i = 0; i < bt->primary_key_columns.size(); ++i) {
      const auto& [key_name, order] = bt->primary_key_columns[i];
      const auto found = bt->get_column(key_name);
      if (!found) continue;
      const auto& [pos, col] = *found;
      in_key[pos] = true;
      std::vector<Cell> cells = {I(seqno++), I(static_cast<std::int64_t>(pos)),
                                 T(col->name.value_or(""))};
      if (extended) {
        const auto coll = i < collations.size() && collations[i] ? collations[i] : col->collation();
        cells.push_back(I(order == ast::SortOrder::Desc ? 1 : 0));
        cells.push_back(T(upper_collation(coll)));
        cells.push_back(I(1));
      }
      row(base, std::move(cells));
    }
    if (!extended) return Mode::None;
    for (std::size_t pos = 0; pos < bt->columns.size(); ++pos) {
      const auto& col = bt->columns[pos];
      if (in_key[pos] || col.is_virtual_generated()) continue;
      row(base, {I(seqno++), I(static_cast<std::int64_t>(pos)), T(col.name.value_or("")), I(0),
                 T("BINARY"), I(0)});
    }
    return Mode::None;
  }
  for (const auto& [table_name, indexes] : s->indexes()) {
    for (const auto& index : indexes) {
      if (!ombry::ascii::iequals(index->name, *name)) continue;
      const std::size_t base = program_.alloc_registers(extended ? 6 : 3);
      std::int64_t seqno = 0;
      for (const auto& c : index->columns) {
        // A key expression reads no one column: -2 and no name, as the
        // stock library lists it.
        std::vector<Cell> cells = {I(seqno++),
                                   I(c.expr ? -2 : static_cast<std::int64_t>(c.pos_in_table)),
                                   c.expr ? N() : T(c.name)};
        if (extended) {
          cells.push_back(I(c.order == ast::SortOrder::Desc ? 1 : 0));
          cells.push_back(T(upper_collation(c.collation)));
          cells.push_back(I(1));
        }
        row(base, std::move(cells));
      }
      if (extended && index->has_rowid) {
        row(base, {I(seqno), I(-1), T(""), I(0), T("BINARY"), I(0)});
      }
      return Mode::None;
    }
  }
  return Mode::None;
}

vdbe::TransactionMode PragmaCompiler::table_list(const Expr* value) {
  columns_of_entry();
  const auto filter = name_argument(value);
  const std::size_t base = program_.alloc_registers(6);
  for (std::size_t db : schema_given_ ? std::vector<std::size_t>{db_} : database_ids()) {
    const schema::Schema* s = schema_of(db);
    if (!s) continue;
    const std::string schema_name = database_name(db);
    auto table_row = [&](const schema::Table& t) {
      const auto* bt = t.btree();
      // The temp catalogue's own table goes by its temp name.
      const std::string shown = db == 1 && ombry::ascii::iequals(t.name(), "sqlite_schema")
                                    ? "sqlite_temp_schema"
                                    : t.name();
      row(base,
          {T(schema_name), T(shown), T("table"), I(static_cast<std::int64_t>(t.columns().size())),
           I(bt && !bt->has_rowid ? 1 : 0), I(bt && bt->is_strict ? 1 : 0)});
    };
    auto view_row = [&](const std::string& name, std::size_t ncol) {
      row(base,
          {T(schema_name), T(name), T("view"), I(static_cast<std::int64_t>(ncol)), I(0), I(0)});
    };
    if (filter) {
      // The temp names name the temp catalogue's own table only.
      const bool temp_name = ombry::ascii::iequals(*filter, "sqlite_temp_schema") ||
                             ombry::ascii::iequals(*filter, "sqlite_temp_master");
      if (temp_name && db != 1) continue;
      if (auto t = s->get_table(lookup_name(db, *filter))) {
        table_row(*t);
      } else if (auto v = s->get_view(*filter)) {
        view_row(v->name, v->columns.size());
      }
      continue;
    }
    for (const auto& [key, t] : s->tables()) {
      if (t.btree()) table_row(t);
    }
    for (const auto& [key, v] : s->views()) view_row(v->name, v->columns.size());
  }
  return Mode::None;
}

vdbe::TransactionMode PragmaCompiler::database_list() {
  columns_of_entry();
  const std::size_t base = program_.alloc_registers(3);
  if (!conn_) {
    row(base, {I(0), T("main"), T("")});
    return Mode::None;
  }
  for (const auto& d : conn_->list_all_databases()) {
    row(base, {I(static_cast<std::int64_t>(d.index)), T(d.name), T(d.file)});
  }
  return Mode::None;
}

VResult<vdbe::TransactionMode> PragmaCompiler::query_only(const Expr* value) {
  if (!value) return one_integer(conn_ && conn_->query_only() ? 1 : 0, "query_only");
  bool on = false;
  const PragmaValue v = read_value(*value);
  if (v.kind == PragmaValue::Kind::Number) {
    std::int64_t n = 0;
    auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
    if (r.ec == std::errc() && r.ptr == v.text.data() + v.text.size()) {
      on = n != 0;
    } else {
      char* end = nullptr;
      const std::string t = v.text;
      const double d = std::strtod(t.c_str(), &end);
      if (end != t.c_str() + t.size()) {
        return ombry::err(parse_error("Invalid numeric value for PRAGMA query_only: " + t));
      }
      on = d != 0;
    }
  } else if (v.kind == PragmaValue::Kind::Word) {
    on = ombry::ascii::iequals(v.text, "on") || ombry::ascii::iequals(v.text, "true") ||
         v.text == "1";
  } else {
    return ombry::err(
        parse_error("Invalid value for PRAGMA query_only: " + ast::fmt::to_sql(*value)));
  }
  if (conn_) {
    conn_->set_query_only(on);
    conn_->bump_schema_generation();
  }
  return Mode::None;
}

VResult<vdbe::TransactionMode> PragmaCompiler::cache_size(const Expr& value) {
  const std::int64_t v = TRY(signed_number(value));
  std::int64_t pages = v;
  if (v < 0) {
    const std::int64_t bytes = v < -(INT64_MAX / 1024) ? INT64_MAX : v * -1024;
    std::int64_t page_size = 4096;
    if (auto h = read_header(pager())) {
      const std::uint32_t f = (std::uint32_t{(*h)[16]} << 8) | (*h)[17];
      if (f == 0) return ombry::err(VarloError::internal("Page size cannot be zero"));
      page_size = f == 1 ? 65536 : f;
    }
    pages = bytes / page_size;
  }
  if (pages >= 2147450881) pages = 0;
  if (conn_) {
    conn_->set_cache_size(pages < 200 ? 200 : static_cast<std::int32_t>(v));
    conn_->bump_schema_generation();
    if (auto p = pager()) {
      // True when the cache could not evict enough pages to shrink.
      if (p->change_page_cache_size(static_cast<std::size_t>(pages < 200 ? 200 : pages))) {
        return ombry::err(VarloError::internal(
            "Failed to update page cache size: too many pages are in use to shrink the cache"));
      }
    }
  }
  return Mode::None;
}

VResult<vdbe::TransactionMode> PragmaCompiler::read(const Expr* value) {
  switch (name_) {
    case PragmaName::ApplicationId:
      return cookie(vdbe::Cookie::ApplicationId, "application_id");
    case PragmaName::UserVersion:
      return cookie(vdbe::Cookie::UserVersion, "user_version");
    case PragmaName::SchemaVersion:
      return cookie(vdbe::Cookie::SchemaVersion, "schema_version");
    case PragmaName::PageCount: {
      const std::size_t r = program_.alloc_register();
      program_.emit_insn(insn::PageCount{db_, r});
      program_.emit_insn(insn::ResultRow{r, 1});
      column("page_count");
      return Mode::Read;
    }
    case PragmaName::MaxPageCount: {
      const std::size_t r = program_.alloc_register();
      program_.emit_insn(insn::MaxPgcnt{db_, r, 0});
      program_.emit_insn(insn::ResultRow{r, 1});
      column("max_page_count");
      return Mode::Read;
    }
    case PragmaName::PageSize:
      return page_size();
    case PragmaName::Encoding:
      return encoding();
    case PragmaName::FreelistCount:
      return freelist_count();
    case PragmaName::AutoVacuum: {
      std::int64_t mode = 0;
      if (auto p = pager()) {
        if (auto m = p->get_auto_vacuum_mode(); m.ok()) mode = static_cast<std::int64_t>(m.value());
      }
      const std::size_t r = program_.alloc_register();
      program_.emit_insn(insn::Int64{0, r, 0, mode});
      program_.emit_insn(insn::ResultRow{r, 1});
      column("auto_vacuum");
      return Mode::None;
    }
    case PragmaName::CacheSize:
      return one_integer(conn_ ? conn_->cache_size() : -2000, "cache_size");
    case PragmaName::BusyTimeout: {
      std::int64_t ms = 0;
      if (conn_) {
        if (auto t = conn_->busy_handler().timeout) {
          ms = std::chrono::duration_cast<std::chrono::milliseconds>(*t).count();
        }
      }
      return one_integer(ms, "busy_timeout");
    }
    case PragmaName::ForeignKeys:
      return one_integer(conn_ && conn_->foreign_keys(), "foreign_keys");
    case PragmaName::RecursiveTriggers:
      return one_integer(conn_ && conn_->recursive_triggers(), "recursive_triggers");
    case PragmaName::DeferForeignKeys:
      return one_integer(conn_ && conn_->defer_foreign_keys(), "defer_foreign_keys");
    case PragmaName::DataSyncRetry:
      return one_integer(conn_ && conn_->data_sync_retry(), "data_sync_retry");
    case PragmaName::FullColumnNames:
      return one_integer(conn_ && conn_->full_column_names(), "full_column_names");
    case PragmaName::ShortColumnNames:
      return one_integer(!conn_ || conn_->short_column_names(), "short_column_names");
    case PragmaName::IgnoreCheckConstraints:
      return one_integer(conn_ && conn_->ignore_check_constraints(), "ignore_check_constraints");
    case PragmaName::RequireWhere:
    case PragmaName::IAmADummy:
      return one_integer(conn_ && conn_->require_where(), written_);
    case PragmaName::QueryOnly:
      return query_only(value);
    case PragmaName::Synchronous:
      return one_integer(conn_ ? conn_->sync_mode_byte() : 2, "synchronous");
    case PragmaName::TempStore:
      return one_integer(conn_ ? conn_->temp_store() : 0, "temp_store");
    case PragmaName::LockingMode:
      return one_text("exclusive", "locking_mode");
    case PragmaName::CacheSpill:
      // The page cache always spills dirty pages when it must.
      return one_integer(1, "cache_spill");
    case PragmaName::Cipher: {
      // No cipher on this connection: no column and no row.
      const io::CipherMode m = conn_ ? conn_->page_cipher() : io::CipherMode::None;
      if (m == io::CipherMode::None) return Mode::None;
      return one_text(std::string(io::cipher_display_name(m)), "cipher");
    }
    case PragmaName::Hexkey:
      // Never the key itself.
      return one_text(conn_ && conn_->has_encryption_key()
                          ? "encryption key is set for this session"
                          : "encryption key is not set for this session",
                      "hexkey");
    case PragmaName::CaptureDataChangesConn:
    case PragmaName::UnstableCaptureDataChangesConn: {
      const std::size_t base = program_.alloc_registers(3);
      const auto info = conn_ ? conn_->capture_data_changes_info() : std::nullopt;
      if (!info) {
        row(base, {T("off"), N(), N()});
      } else {
        row(base, {T(std::string(vdbe::cdc_mode_name(info->mode))), T(info->table),
                   info->version ? T(std::string(vdbe::cdc_version_text(*info->version))) : N()});
      }
      columns_of_entry();
      return Mode::None;
    }
    case PragmaName::MvccCheckpointThreshold:
    case PragmaName::MvccGcThreshold: {
      auto store = conn_ ? conn_->mv_store() : nullptr;
      if (!store) return ombry::err(VarloError::internal("MVCC not enabled"));
      if (name_ == PragmaName::MvccGcThreshold) {
        return one_integer(store->gc_version_threshold.load(), "mvcc_gc_threshold");
      }
      return one_integer(store->storage ? store->storage->checkpoint_threshold()
                                        : mvcc::DEFAULT_CHECKPOINT_THRESHOLD,
                         "mvcc_checkpoint_threshold");
    }
    case PragmaName::LegacyFileFormat:
    case PragmaName::EmptyResultCallbacks:
    case PragmaName::VdbeTrace:
      return Mode::None;
    case PragmaName::IntegrityCheck:
      return integrity(value, false);
    case PragmaName::QuickCheck:
      return integrity(value, true);
    case PragmaName::TableInfo:
      return table_info(value, false);
    case PragmaName::TableXinfo:
      return table_info(value, true);
    case PragmaName::IndexList:
      return index_list(value);
    case PragmaName::IndexInfo:
      return index_info(value, false);
    case PragmaName::IndexXinfo:
      return index_info(value, true);
    case PragmaName::TableList:
      return table_list(value);
    case PragmaName::DatabaseList:
      return database_list();
    case PragmaName::ForeignKeyList:
      return foreign_key_list(value);
    case PragmaName::ForeignKeyCheck:
      return foreign_key_check(value);
    case PragmaName::ListTypes:
      return list_types();
    case PragmaName::FunctionList:
      return function_list();
    case PragmaName::ModuleList:
      return module_list();
    case PragmaName::JournalMode:
      return journal_mode(std::nullopt);
    case PragmaName::WalCheckpoint:
      return wal_checkpoint(value);
  }
  return ombry::err(
      parse_error("PRAGMA " + std::string(ast::pragma_name_text(name_)) + " is not supported yet"));
}

// The mode is read (or changed) by the instruction when the program runs.
VResult<vdbe::TransactionMode> PragmaCompiler::journal_mode(std::optional<std::string> new_mode) {
  const std::size_t r = program_.alloc_register();
  program_.emit_insn(insn::JournalMode{db_, r, std::move(new_mode)});
  program_.emit_insn(insn::ResultRow{r, 1});
  column("journal_mode");
  return Mode::None;
}

// A named mode is parsed; without one (or with a value that is no name)
// the checkpoint is passive, which a database without an MVCC store
// always allows.
VResult<vdbe::TransactionMode> PragmaCompiler::wal_checkpoint(const Expr* value) {
  // A multi-version store checkpoints only while no transaction runs.
  const bool passive_allowed = db_ != 0 || !conn_ || !conn_->mv_store();
  storage::CheckpointMode mode =
      passive_allowed ? storage::CheckpointMode::passive() : storage::CheckpointMode::truncate();
  if (value) {
    if (const auto* n = value->get_if<Expr::Name>()) {
      auto parsed = storage::CheckpointMode::from_str(n->name.value);
      if (!parsed) {
        return ombry::err(parse_error("Unknown Checkpoint Mode: Matching variant not found"));
      }
      if (parsed->kind == storage::CheckpointMode::Kind::Passive && !passive_allowed) {
        return ombry::err(VarloError::invalid_argument(
            "PASSIVE checkpoint requires experimental_mvcc_passive_checkpoint"));
      }
      mode = *parsed;
    }
  }
  const std::size_t r = program_.alloc_registers(3);
  program_.emit_insn(insn::Checkpoint{db_, mode, r});
  program_.emit_insn(insn::ResultRow{r, 3});
  column("busy");
  column("log");
  column("checkpointed");
  return Mode::None;
}

VResult<vdbe::TransactionMode> PragmaCompiler::set(const Expr& value) {
  switch (name_) {
    case PragmaName::ApplicationId:
    case PragmaName::UserVersion: {
      const auto v = static_cast<std::int32_t>(TRY(signed_number(value)));
      program_.emit_insn(insn::SetCookie{db_,
                                         name_ == PragmaName::UserVersion
                                             ? vdbe::Cookie::UserVersion
                                             : vdbe::Cookie::ApplicationId,
                                         v, 1});
      return Mode::Write;
    }
    case PragmaName::BusyTimeout: {
      std::int64_t ms = static_cast<std::int32_t>(TRY(signed_number(value)));
      if (ms < 0) ms = 0;
      if (conn_) conn_->set_busy_timeout(std::chrono::milliseconds(ms));
      return Mode::None;
    }
    case PragmaName::CacheSize:
      return cache_size(value);
    case PragmaName::ForeignKeys:
      // Inside a transaction the setting stays as it is.
      if (conn_ && conn_->auto_commit()) {
        conn_->set_foreign_keys(boolean_value(value));
        conn_->bump_schema_generation();
      }
      return Mode::None;
    case PragmaName::DeferForeignKeys:
      // Read when a key is counted, so prepared statements need no new
      // compile.
      if (conn_) conn_->set_defer_foreign_keys(boolean_value(value));
      return Mode::None;
    case PragmaName::RecursiveTriggers:
      // Statements prepared before keep the setting they were compiled with.
      if (conn_)
        conn_->set_recursive_triggers(boolean_value(value)), conn_->bump_schema_generation();
      return Mode::None;
    case PragmaName::DataSyncRetry:
      if (conn_) conn_->set_data_sync_retry(boolean_value(value)), conn_->bump_schema_generation();
      return Mode::None;
    case PragmaName::FullColumnNames:
      if (conn_) {
        conn_->set_full_column_names(boolean_value(value));
        conn_->bump_schema_generation();
      }
      return Mode::None;
    case PragmaName::ShortColumnNames:
      if (conn_) {
        conn_->set_short_column_names(boolean_value(value));
        conn_->bump_schema_generation();
      }
      return Mode::None;
    case PragmaName::IgnoreCheckConstraints:
      if (conn_) conn_->set_ignore_check_constraints(boolean_value(value));
      return Mode::None;
    case PragmaName::RequireWhere:
    case PragmaName::IAmADummy:
      if (conn_) conn_->set_require_where(boolean_value(value));
      return Mode::None;
    case PragmaName::VdbeTrace:
    case PragmaName::LegacyFileFormat:
    case PragmaName::ModuleList:
    case PragmaName::EmptyResultCallbacks:
      return Mode::None;
    case PragmaName::Encoding: {
      const std::time_t now = std::time(nullptr);
      std::tm local{};
      localtime_r(&now, &local);
      return ombry::err(
          parse_error("It's " + std::to_string(local.tm_year + 1900) + ". UTF-8 won."));
    }
    case PragmaName::ListTypes:
      return ombry::err(parse_error("list_types cannot be set"));
    case PragmaName::SchemaVersion:
      program_.emit_insn(insn::Noop{});
      return Mode::None;
    case PragmaName::JournalMode: {
      const PragmaValue v = read_value(value);
      if (v.kind != PragmaValue::Kind::Word) {
        return ombry::err(VarloError::invalid_argument("string parameter expected, got " +
                                                       ast::fmt::to_sql(value) + " instead"));
      }
      return journal_mode(v.text);
    }
    case PragmaName::LockingMode: {
      const PragmaValue v = read_value(value);
      if (v.kind != PragmaValue::Kind::Word || !ombry::ascii::iequals(v.text, "exclusive")) {
        return ombry::err(parse_error("locking_mode must be EXCLUSIVE"));
      }
      return read(nullptr);
    }
    case PragmaName::MaxPageCount: {
      const std::int64_t n = TRY(signed_number(value));
      const std::size_t r = program_.alloc_register();
      program_.emit_insn(insn::MaxPgcnt{db_, r, static_cast<std::size_t>(n)});
      program_.emit_insn(insn::ResultRow{r, 1});
      column("max_page_count");
      return Mode::Write;
    }
    case PragmaName::PageSize: {
      const auto size = static_cast<std::uint32_t>(TRY(signed_number(value)));
      // Kept only while the file has no first page on disk; otherwise
      // ignored. The header of such a file still reads (from the page 1
      // held in memory), so the test is whether the file is initialised.
      if (conn_ && size >= 512 && size <= 65536 && (size & (size - 1)) == 0)
        TRY(conn_->reset_page_size(size));
      return Mode::None;
    }
    case PragmaName::Synchronous: {
      const PragmaValue v = read_value(value);
      std::uint8_t mode = 2;
      if (v.kind == PragmaValue::Kind::Number && !v.negative && v.text.size() == 1) {
        mode = v.text == "0" ? 0 : v.text == "1" ? 1 : 2;
      } else if (v.kind == PragmaValue::Kind::Word) {
        if (v.text == "0" || ombry::ascii::iequals(v.text, "off")) {
          mode = 0;
        } else if (v.text == "1" || ombry::ascii::iequals(v.text, "normal")) {
          mode = 1;
        }
      }
      if (conn_) {
        conn_->set_sync_mode(static_cast<storage::SyncMode>(mode));
        conn_->bump_schema_generation();
      }
      return Mode::None;
    }
    case PragmaName::TempStore: {
      const PragmaValue v = read_value(value);
      std::optional<std::uint8_t> mode;
      if (v.kind == PragmaValue::Kind::Number && !v.negative && v.text.size() == 1 &&
          v.text[0] >= '0' && v.text[0] <= '2') {
        mode = static_cast<std::uint8_t>(v.text[0] - '0');
      } else if (v.kind == PragmaValue::Kind::Word) {
        if (v.text == "0" || ombry::ascii::iequals(v.text, "default")) mode = 0;
        if (v.text == "1" || ombry::ascii::iequals(v.text, "file")) mode = 1;
        if (v.text == "2" || ombry::ascii::iequals(v.text, "memory")) mode = 2;
      }
      if (!mode) {
        return ombry::err(parse_error("temp_store must be 0, 1, 2, DEFAULT, FILE, or MEMORY"));
      }
      if (conn_ && conn_->temp_store() != *mode) {
        conn_->set_temp_store(*mode);
        conn_->bump_schema_generation();
      }
      return Mode::None;
    }
    case PragmaName::Cipher:
    case PragmaName::Hexkey: {
      // The value is key material or names it: it never goes into a text.
      const PragmaValue v = read_value(value);
      if (v.kind != PragmaValue::Kind::Word) {
        return ombry::err(VarloError::invalid_argument(
            "string parameter expected, got " +
            std::string(v.kind == PragmaValue::Kind::Number ? "a number" : "an expression") +
            " instead"));
      }
      if (!conn_)
        return ombry::err(parse_error("PRAGMA " + std::string(ast::pragma_name_text(name_)) +
                                      ": this connection has no page encryption to configure"));
      if (name_ == PragmaName::Cipher) {
        TRY(conn_->set_encryption_cipher(TRY(io::cipher_mode_from_name(v.text))));
      } else {
        const io::EncryptionKey key = TRY(io::EncryptionKey::from_hex_string(v.text));
        TRY(conn_->set_encryption_key(
            std::vector<std::uint8_t>(key.bytes().begin(), key.bytes().end())));
      }
      return Mode::None;
    }
    case PragmaName::CaptureDataChangesConn:
    case PragmaName::UnstableCaptureDataChangesConn: {
      // Checked here; the instruction makes the tables and hands the
      // setting to the connection when the statement ends.
      const PragmaValue v = read_value(value);
      auto parsed = TRY(vdbe::CaptureDataChangesInfo::parse(v.text, vdbe::CdcVersion::V2));
      // The statements the instruction runs keep their own subtransactions.
      program_.flags.stmt_journal_possible = false;
      program_.emit_insn(insn::InitCdcVersion{parsed ? parsed->table : std::string(),
                                              vdbe::CdcVersion::V2, v.text});
      return Mode::Write;
    }
    case PragmaName::AutoVacuum:
      return ombry::err(VarloError::invalid_argument(
          "Autovacuum is not enabled. Use --experimental-autovacuum flag to enable it."));
    case PragmaName::MvccCheckpointThreshold:
    case PragmaName::MvccGcThreshold: {
      auto store = conn_ ? conn_->mv_store() : nullptr;
      if (!store) return ombry::err(VarloError::internal("MVCC not enabled"));
      const std::int64_t v = TRY(signed_number(value));
      if (name_ == PragmaName::MvccGcThreshold) {
        store->gc_version_threshold.store(v);
      } else if (store->storage) {
        store->storage->set_checkpoint_threshold(v);
      }
      conn_->bump_schema_generation();
      return Mode::None;
    }
    case PragmaName::PageCount:
      return read(nullptr);
    case PragmaName::FreelistCount:
    case PragmaName::FunctionList:
    case PragmaName::QueryOnly:
    case PragmaName::WalCheckpoint:
      return read(&value);
    default:
      break;
  }
  return ombry::err(
      parse_error("PRAGMA " + std::string(ast::pragma_name_text(name_)) + " is not supported yet"));
}

bool takes_argument(PragmaName n) {
  switch (n) {
    case PragmaName::DatabaseList:
    case PragmaName::ForeignKeyList:
    case PragmaName::ForeignKeyCheck:
    case PragmaName::IntegrityCheck:
    case PragmaName::QuickCheck:
    case PragmaName::IndexInfo:
    case PragmaName::IndexXinfo:
    case PragmaName::IndexList:
    case PragmaName::TableList:
    case PragmaName::TableInfo:
    case PragmaName::TableXinfo:
      return true;
    default:
      return false;
  }
}

}  // namespace

VResult<void> translate_pragma_statement(const ast::Stmt::Pragma& stmt, Resolver& resolver,
                                         vdbe::ProgramBuilder& program,
                                         const translate::TranslateOptions&,
                                         vdbe::ConnectionPort* connection) {
  const std::string written = schema::normalize_ident(stmt.name.name.value);
  const auto name = ast::parse_pragma_name(written);
  if (!name) return {};
  const std::size_t db = TRY(resolver.resolve_database_id(stmt.name));
  auto* port = dynamic_cast<ConnectionVmPort*>(connection);
  PragmaCompiler c(*name, ast::pragma_name_text(*name), resolver, program,
                   port ? &port->connection() : nullptr, db, stmt.name.db_name.has_value());
  const Expr* value = stmt.body ? &*stmt.body->value : nullptr;
  const vdbe::TransactionMode mode =
      !value || takes_argument(*name) ? TRY(c.read(value)) : TRY(c.set(*value));
  if (mode == vdbe::TransactionMode::None) return {};
  // The transaction checks the cookie of the database it opens.
  std::uint32_t version = resolver.schema().schema_version;
  if (db != translate::emitter::MAIN_DB_ID) {
    version = TRY(resolver.cached_non_main_schema(db))->schema_version;
  }
  if (mode == vdbe::TransactionMode::Write) {
    program.txn_mode = vdbe::TransactionMode::Write;
    program.begin_write_on_database(db, version);
  } else if (mode == vdbe::TransactionMode::Read) {
    if (program.txn_mode == vdbe::TransactionMode::None) {
      program.txn_mode = vdbe::TransactionMode::Read;
    }
    program.begin_read_on_database(db, version);
  }
  return {};
}

}  // namespace qorda_core

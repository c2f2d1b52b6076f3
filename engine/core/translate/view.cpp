#include "engine/core/translate/view.h"

#include <set>

#include "engine/core/schema/ident.h"
#include "engine/core/schema/view_columns.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/schema_rows.h"
#include "engine/core/translate/select.h"
#include "engine/core/translate/trigger.h"
#include "engine/core/vdbe/builder.h"
#include "engine/parser/ast/fmt.h"

namespace qorda_core::translate {

namespace {

namespace ast = qorda_parser::ast;
namespace insn = vdbe::insn;

VResult<void> view_parse_error(std::string text) {
  return ombry::err(VarloError::parse(std::move(text)));
}

// The names of the views being expanded on this thread. Compilation runs
// on one thread, and every insertion is undone on the way out.
thread_local std::set<std::string> views_being_expanded;

// Scans SQL text just far enough to find where things begin: blanks and
// comments are skipped, quoted spans are stepped over whole.
class ViewTextScanner {
 public:
  explicit ViewTextScanner(std::string_view text) : text_(text) {}

  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= text_.size(); }

  void skip_blanks() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (text_.substr(pos_, 2) == "--") {
        const auto eol = text_.find('\n', pos_);
        pos_ = eol == std::string_view::npos ? text_.size() : eol + 1;
      } else if (text_.substr(pos_, 2) == "/*") {
        const auto close = text_.find("*/", pos_ + 2);
        pos_ = close == std::string_view::npos ? text_.size() : close + 2;
      } else {
        return;
      }
    }
  }

  // One word, quoted name or punctuation character; what it spans.
  std::size_t token_start() const { return token_start_; }

  std::string_view next_token() {
    skip_blanks();
    const std::size_t start = pos_;
    token_start_ = start;
    if (at_end()) return {};
    const char c = text_[pos_];
    if (c == '"' || c == '\'' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      ++pos_;
      while (pos_ < text_.size()) {
        if (text_[pos_] == close) {
          // A doubled quote stands for one inside the name.
          if (close != ']' && pos_ + 1 < text_.size() && text_[pos_ + 1] == close) {
            pos_ += 2;
            continue;
          }
          ++pos_;
          break;
        }
        ++pos_;
      }
    } else if (is_word_char(c)) {
      while (pos_ < text_.size() && is_word_char(text_[pos_])) ++pos_;
    } else {
      ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }

 private:
  static bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || static_cast<unsigned char>(c) >= 0x80;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t token_start_ = 0;
};

// The stored text rebuilt from the tree, for statements without their text.
std::string view_sql_from_tree(const ast::QualifiedName& name,
                               const std::vector<ast::IndexedColumn>& columns,
                               const ast::Select& select) {
  std::string out = "CREATE VIEW " + name.name.as_ident();
  if (!columns.empty()) {
    out += "(";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i) out += ", ";
      out += columns[i].col_name.as_ident();
    }
    out += ")";
  }
  return out + " AS " + ast::fmt::to_sql(select);
}

// The database of a view's name: its qualifier's, else the first (temp,
// main, attached) that holds a table or view of that name.
VResult<std::size_t> view_database_id(const emitter::Resolver& resolver,
                                      const ast::QualifiedName& name) {
  if (name.db_name) return resolver.resolve_database_id(name);
  return resolver.resolve_unqualified_existing_database_id(
      name.name.value, emitter::Resolver::schema_has_table_like_object);
}

}  // namespace

bool names_a_view(const emitter::Resolver& resolver, const ast::QualifiedName& name) {
  auto db = view_database_id(resolver, name);
  if (!db.ok()) return false;
  std::shared_ptr<const schema::Schema> held = resolver.schema_ref();
  if (db.value() != emitter::MAIN_DB_ID) {
    auto other = resolver.cached_non_main_schema(db.value());
    if (!other.ok()) return false;
    held = std::move(other).value();
  }
  return !held->get_table(name.name.value) && held->get_view(name.name.value);
}

namespace {

bool word_is(std::string_view token, std::string_view word) {
  return schema::eq_ignore_ascii_case(token, word);
}

// Reads "CREATE [TEMP] <kind> [IF NOT EXISTS] [db.]name" and leaves `scan`
// after the name; the offset where the stored text starts (the name, with
// any database name left out: the row's place says it). A lone "if" is the
// name itself where `if_may_be_name`, else a malformed header.
std::optional<std::size_t> read_stored_header(ViewTextScanner& scan, std::string_view kind,
                                              bool if_may_be_name) {
  if (!word_is(scan.next_token(), "create")) return std::nullopt;
  std::string_view token = scan.next_token();
  if (word_is(token, "temp") || word_is(token, "temporary")) token = scan.next_token();
  if (!word_is(token, kind)) return std::nullopt;
  scan.skip_blanks();
  std::size_t name_start = scan.pos();
  token = scan.next_token();
  if (word_is(token, "if")) {
    ViewTextScanner probe = scan;
    if (word_is(probe.next_token(), "not") && word_is(probe.next_token(), "exists")) {
      scan = probe;
      scan.skip_blanks();
      name_start = scan.pos();
      token = scan.next_token();
    } else if (!if_may_be_name) {
      return std::nullopt;
    }
  }
  if (token.empty()) return std::nullopt;
  ViewTextScanner after = scan;
  if (after.next_token() == ".") {
    after.skip_blanks();
    name_start = after.pos();
    scan = after;
    if (scan.next_token().empty()) return std::nullopt;
  }
  return name_start;
}

}  // namespace

std::optional<std::string> stored_view_sql(std::string_view sql) {
  ViewTextScanner scan(sql);
  const auto name_start = read_stored_header(scan, "view", false);
  if (!name_start) return std::nullopt;
  // The statement ends at the first ";" outside quotes and comments; a
  // comment before it stays.
  std::size_t end = sql.size();
  while (!scan.at_end()) {
    if (scan.next_token() == ";") {
      end = scan.token_start();
      break;
    }
  }
  std::string_view body = sql.substr(*name_start, end - *name_start);
  while (!body.empty() && (body.back() == ' ' || body.back() == '\t' || body.back() == '\n' ||
                           body.back() == '\r')) {
    body.remove_suffix(1);
  }
  return "CREATE VIEW " + std::string(body);
}

std::optional<std::string> stored_trigger_sql(std::string_view sql) {
  ViewTextScanner scan(sql);
  const auto name_start = read_stored_header(scan, "trigger", true);
  if (!name_start) return std::nullopt;
  // The body ends at the END that closes BEGIN; CASE expressions inside it
  // have ENDs of their own.
  bool in_body = false;
  int cases = 0;
  while (!scan.at_end()) {
    const std::string_view token = scan.next_token();
    if (!in_body) {
      if (word_is(token, "begin")) in_body = true;
      continue;
    }
    if (word_is(token, "case")) {
      ++cases;
    } else if (word_is(token, "end")) {
      if (cases == 0) {
        return "CREATE TRIGGER " + std::string(sql.substr(*name_start, scan.pos() - *name_start));
      }
      --cases;
    }
  }
  return std::nullopt;
}

VResult<void> translate_create_view(const ast::QualifiedName& view_name,
                                    emitter::Resolver& resolver, const ast::Select& select,
                                    const std::vector<ast::IndexedColumn>& columns,
                                    bool if_not_exists, bool temporary, std::string_view sql,
                                    vdbe::ProgramBuilder& program) {
  std::size_t db = emitter::MAIN_DB_ID;
  if (temporary) {
    if (view_name.db_name && !schema::eq_ignore_ascii_case(view_name.db_name->value, "temp")) {
      return view_parse_error("temporary table name must be unqualified");
    }
    db = emitter::TEMP_DB_ID;
  } else if (view_name.db_name) {
    db = TRY(resolver.resolve_database_id(view_name));
  }
  std::shared_ptr<const schema::Schema> held = resolver.schema_ref();
  if (db != emitter::MAIN_DB_ID) held = TRY(resolver.cached_non_main_schema(db));
  const schema::Schema& cat = *held;
  program.begin_write_on_database(db, cat.schema_version);
  const std::string& name = view_name.name.value;
  if (schema::normalize_ident(name).starts_with("sqlite_")) {
    return view_parse_error("object name reserved for internal use: " + name);
  }
  if (auto kind = cat.get_object_type(name)) {
    // IF NOT EXISTS stands for a table or view of the name, never an index.
    if (if_not_exists && *kind != schema::ObjectType::Index) return {};
    switch (*kind) {
      case schema::ObjectType::Index:
        return view_parse_error("there is already an index named " + name);
      case schema::ObjectType::View:
        return view_parse_error("view " + name + " already exists");
      case schema::ObjectType::Table:
        return view_parse_error("table " + name + " already exists");
    }
  }
  if (cat.is_unparseable_view(name)) {
    if (if_not_exists) return {};
    return view_parse_error("view " + name + " already exists");
  }
  TRY(schema::validate_select_for_unsupported_features(select));
  std::string text = stored_view_sql(sql).value_or(view_sql_from_tree(view_name, columns, select));

  auto schema_table = cat.get_btree_table("sqlite_schema");
  if (!schema_table) return view_parse_error("the catalogue has no sqlite_schema table");
  TRY(emit_file_format_if_new(program, db));
  const std::size_t c = program.alloc_cursor_id(vdbe::CursorType::btree_table(schema_table));
  program.emit_insn(insn::OpenWrite{c, vdbe::RegisterOrLiteral::literal(1), db});
  const std::size_t r_root = program.alloc_register();
  program.emit_insn(insn::Integer{0, r_root});
  (void)emit_schema_row(program, c, "view", name, name, r_root, std::move(text));
  program.emit_insn(insn::Close{c});
  program.emit_insn(insn::SetCookie{db, vdbe::Cookie::SchemaVersion,
                                    static_cast<std::int32_t>(cat.schema_version + 1), 0});
  program.emit_insn(insn::ParseSchema{
      db, "type = 'view' AND name = '" + schema::doubled_single_quotes(name) + "'"});
  return {};
}

VResult<void> translate_drop_view(emitter::Resolver& resolver, const ast::QualifiedName& view_name,
                                  bool if_exists, vdbe::ProgramBuilder& program) {
  const std::size_t db = TRY(view_database_id(resolver, view_name));
  std::shared_ptr<const schema::Schema> held = resolver.schema_ref();
  if (db != emitter::MAIN_DB_ID) held = TRY(resolver.cached_non_main_schema(db));
  const schema::Schema& cat = *held;
  program.begin_write_on_database(db, cat.schema_version);
  const std::string& name = view_name.name.value;
  if (!cat.get_view(name) && !cat.is_unparseable_view(name)) {
    if (cat.get_table(name)) return view_parse_error("use DROP TABLE to delete table " + name);
    if (if_exists) return {};
    return view_parse_error("no such view: " + name);
  }
  auto schema_table = cat.get_btree_table("sqlite_schema");
  if (!schema_table) return view_parse_error("the catalogue has no sqlite_schema table");
  TRY(emit_delete_rows_matching(program, schema_table, db, 2, name, std::nullopt));
  for (const auto& trigger : cat.get_triggers_for_table(name)) {
    program.emit_insn(insn::DropTrigger{db, trigger->name});
  }
  program.emit_insn(insn::DropView{db, schema::normalize_ident(name)});
  program.emit_insn(insn::SetCookie{db, vdbe::Cookie::SchemaVersion,
                                    static_cast<std::int32_t>(cat.schema_version + 1), 0});
  return {};
}

VResult<void> plan_view(const schema::View& view, std::size_t database,
                        const std::optional<ast::As>& alias, emitter::Resolver& resolver,
                        vdbe::ProgramBuilder& program, TableReferences& refs,
                        std::optional<JoinInfo> join_info) {
  const ViewExpansion expansion(view);
  TRY(expansion.entering());
  // The stored names hold when they can be matched to the query's columns;
  // a view loaded without columns (its tables were missing) takes the
  // query's own names.
  std::vector<std::string> names;
  const auto count = view.select.column_count();
  if (!count || *count == view.columns.size()) {
    for (const auto& c : view.columns) names.push_back(c.name.value_or(""));
  }
  const std::string identifier = schema::normalize_ident(alias ? alias->name.value : view.name);
  TableReferences scope;
  // A stored view reads its own database's tables; a temporary one reads
  // names as a query does (temp, main, then the attached databases).
  const std::optional<std::size_t> outer = resolver.view_database();
  resolver.set_view_database(
      database == emitter::TEMP_DB_ID ? std::nullopt : std::optional<std::size_t>(database));
  auto planned = plan_select_source(view.select, identifier, names, std::nullopt, resolver, program,
                                    scope, std::move(join_info));
  resolver.set_view_database(outer);
  TRY(planned);
  refs.joined_tables.push_back(std::move(scope.joined_tables.back()));
  return {};
}

VResult<void> refuse_unloaded_view(const schema::Schema& catalogue, std::string_view name) {
  if (!catalogue.is_unparseable_view(name)) return {};
  return view_parse_error("view '" + schema::normalize_ident(name) +
                          "' could not be loaded: its SQL in sqlite_schema does not parse. \n"
                          "Use DROP VIEW to remove it, then recreate it.");
}

ViewExpansion::ViewExpansion(const schema::View& view)
    : key_(schema::normalize_ident(view.name)), shown_(view.name) {
  nested_ = !views_being_expanded.insert(key_).second;
}

ViewExpansion::~ViewExpansion() {
  if (!nested_) views_being_expanded.erase(key_);
}

VResult<void> ViewExpansion::entering() const {
  if (nested_) return view_parse_error("view " + shown_ + " is circularly defined");
  return {};
}

}  // namespace qorda_core::translate

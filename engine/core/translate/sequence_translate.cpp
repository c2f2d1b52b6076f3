#include "engine/core/translate/sequence_translate.h"

#include "engine/core/schema/ident.h"
#include "engine/core/schema/schema.h"
#include "engine/core/translate/ddl_translate.h"
#include "engine/core/translate/sequence.h"

namespace qorda_core {

namespace {

namespace ast = qorda_parser::ast;
namespace insn = vdbe::insn;
using vdbe::Cookie;

// The database a sequence statement names, its catalogue, and the write
// declared on it at the schema version the program expects.
struct SequenceTarget {
  std::size_t db = 0;
  std::shared_ptr<const schema::Schema> cat;
};

VResult<SequenceTarget> begin_sequence_statement(const ast::QualifiedName& name,
                                                 translate::emitter::Resolver& resolver,
                                                 vdbe::ProgramBuilder& program) {
  SequenceTarget t;
  t.db = TRY(resolver.resolve_database_id(name));
  t.cat = t.db == 0 ? resolver.schema_ref() : TRY(resolver.cached_non_main_schema(t.db));
  program.begin_write_on_database(t.db, t.cat->schema_version);
  return t;
}

void emit_schema_version_bump(vdbe::ProgramBuilder& program, std::size_t db,
                              const schema::Schema& cat) {
  program.emit_insn(insn::SetCookie{db, Cookie::SchemaVersion,
                                    static_cast<std::int32_t>(cat.schema_version + 1), 0});
}

}  // namespace

VResult<void> emit_sequence_backing_table(vdbe::ProgramBuilder& program, std::size_t db,
                                          std::size_t schema_cursor, const schema::Sequence& seq) {
  const std::string backing = schema::sequence_backing_table_name(seq.name);
  const std::string sql = schema::sequence_backing_table_sql(backing);
  const std::size_t root = program.alloc_register();
  program.emit_insn(insn::CreateBtree{db, root, vdbe::kCreateBTreeTable});
  emit_schema_entry(program, schema_cursor, "table", backing, backing, root, sql);
  auto table =
      std::make_shared<const schema::BTreeTable>(TRY(schema::BTreeTable::from_sql(sql, 0)));
  const std::size_t c = program.alloc_cursor_id(vdbe::CursorType::btree_table(table));
  program.emit_insn(insn::OpenWrite{c, vdbe::RegisterOrLiteral::reg(root), db});
  const std::size_t v = program.alloc_registers(2);
  program.emit_insn(insn::Integer{seq.start, v});
  program.emit_insn(insn::Integer{0, v + 1});
  const std::size_t rec = TRY(translate::sequence::emit_row_record(program, seq, v, v + 1));
  // The engine's own row: no change count, no last inserted rowid.
  program.emit_insn(insn::Insert{
      c, v, rec,
      vdbe::InsertFlags{vdbe::InsertFlags::REQUIRE_SEEK | vdbe::InsertFlags::NOT_REPORTED |
                        vdbe::InsertFlags::NOT_COUNTED},
      seq.name});
  program.emit_insn(insn::Close{c});
  program.emit_insn(
      insn::ParseSchema{db, "name = '" + schema::doubled_single_quotes(backing) + "'"});
  return {};
}

VResult<bool> emit_drop_sequence_cleanup(vdbe::ProgramBuilder& program,
                                         translate::emitter::Resolver& resolver, std::size_t db,
                                         std::string_view name) {
  auto cat = db == 0 ? resolver.schema_ref() : TRY(resolver.cached_non_main_schema(db));
  const std::string backing = schema::sequence_backing_table_name(name);
  auto table = cat->get_btree_table(backing);
  if (!cat->get_sequence(name) || !table) return false;
  TRY(emit_delete_schema_rows(program, *cat, 1, backing, "table", db));
  program.emit_insn(insn::Destroy{db, table->root_page, program.alloc_register(), 0});
  program.emit_insn(insn::DropSequence{db, std::string(name)});
  return true;
}

VResult<void> translate_create_sequence(ast::Stmt::CreateSequence& stmt,
                                        translate::emitter::Resolver& resolver,
                                        vdbe::ProgramBuilder& program,
                                        const translate::TranslateOptions&) {
  const SequenceTarget t = TRY(begin_sequence_statement(stmt.seq_name, resolver, program));
  const std::string name = schema::normalize_ident(stmt.seq_name.name.value);
  if (name.starts_with(schema::kAutoincrementSequencePrefix)) {
    return ombry::err(VarloError::parse("sequence name \"" + name +
                                        "\" is reserved for internal AUTOINCREMENT use"));
  }
  if (t.cat->get_sequence(name)) {
    if (stmt.if_not_exists) return {};
    return ombry::err(VarloError::parse("sequence \"" + name + "\" already exists"));
  }
  const schema::Sequence seq = TRY(schema::Sequence::make(
      name, stmt.start, stmt.increment, stmt.min_value, stmt.max_value, stmt.cycle));
  auto schema_table = t.cat->get_btree_table("sqlite_schema");
  if (!schema_table) fatal("the catalogue has no sqlite_schema table");
  const std::size_t c = program.alloc_cursor_id(vdbe::CursorType::btree_table(schema_table));
  program.emit_insn(insn::OpenWrite{c, vdbe::RegisterOrLiteral::literal(1), t.db});
  TRY(emit_sequence_backing_table(program, t.db, c, seq));
  program.emit_insn(insn::AddSequence{t.db, seq.name, seq.start, seq.increment, seq.min_value,
                                      seq.max_value, seq.cycle});
  emit_schema_version_bump(program, t.db, *t.cat);
  return {};
}

VResult<void> translate_drop_sequence(ast::Stmt::DropSequence& stmt,
                                      translate::emitter::Resolver& resolver,
                                      vdbe::ProgramBuilder& program,
                                      const translate::TranslateOptions&) {
  const SequenceTarget t = TRY(begin_sequence_statement(stmt.seq_name, resolver, program));
  const std::string name = schema::normalize_ident(stmt.seq_name.name.value);
  if (TRY(emit_drop_sequence_cleanup(program, resolver, t.db, name))) {
    emit_schema_version_bump(program, t.db, *t.cat);
    return {};
  }
  if (stmt.if_exists) return {};
  return ombry::err(VarloError::parse("sequence \"" + name + "\" does not exist"));
}

}  // namespace qorda_core

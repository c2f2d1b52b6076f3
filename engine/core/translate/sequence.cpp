#include "engine/core/translate/sequence.h"

#include "engine/core/schema/ident.h"
#include "engine/core/schema/schema.h"
#include "engine/core/translate/emitter/resolver.h"

namespace qorda_core::translate::sequence {

namespace {

namespace ast = qorda_parser::ast;
namespace insn = vdbe::insn;
using vdbe::BranchOffset;
using vdbe::InsertFlags;
using vdbe::RegisterOrLiteral;

// The engine's own rows: neither counted as changes nor the connection's
// last inserted rowid.
constexpr InsertFlags kInternalInsert{InsertFlags::REQUIRE_SEEK | InsertFlags::NOT_REPORTED |
                                      InsertFlags::NOT_COUNTED};

VResult<std::shared_ptr<const schema::Schema>> schema_of(emitter::Resolver& resolver,
                                                         std::size_t db) {
  if (db == emitter::MAIN_DB_ID) return resolver.schema_ref();
  return resolver.cached_non_main_schema(db);
}

VResult<std::shared_ptr<const schema::BTreeTable>> backing_table(emitter::Resolver& resolver,
                                                                 std::size_t db,
                                                                 std::string_view name) {
  auto cat = TRY(schema_of(resolver, db));
  auto table = cat->get_btree_table(
      schema::Schema::normalize_table_lookup_name(schema::sequence_backing_table_name(name)));
  if (!table) {
    return ombry::err(
        VarloError::internal("missing backing table for sequence \"" + std::string(name) + "\""));
  }
  return table;
}

std::size_t open_write(vdbe::ProgramBuilder& program,
                       const std::shared_ptr<const schema::BTreeTable>& table, std::size_t db) {
  const std::size_t c = program.alloc_cursor_id(vdbe::CursorType::btree_table(table));
  program.emit_insn(insn::OpenWrite{c, RegisterOrLiteral::literal(table->root_page), db});
  return c;
}

// The compaction runs on every path without a multi-version store; with
// one, only a cycling sequence (whose position is not the extreme rowid)
// needs it on the inner-transaction path.
VResult<void> emit_guarded_compaction(vdbe::ProgramBuilder& program, const schema::Sequence& seq,
                                      std::size_t path_reg, std::size_t cursor,
                                      std::string_view table_name, std::size_t keep_reg) {
  if (seq.cycle) return emit_backing_table_compaction(program, cursor, table_name, keep_reg);
  const BranchOffset skip = program.allocate_label();
  program.emit_insn(insn::If{path_reg, skip, false});
  TRY(emit_backing_table_compaction(program, cursor, table_name, keep_reg));
  TRY(program.preassign_label_to_next_insn(skip));
  return {};
}

}  // namespace

VResult<std::size_t> emit_row_record(vdbe::ProgramBuilder& program, const schema::Sequence& seq,
                                     std::size_t value_reg, std::optional<std::size_t> called_reg) {
  const std::size_t f = program.alloc_registers(7);
  program.emit_insn(insn::Copy{value_reg, f, 0});
  if (called_reg) {
    program.emit_insn(insn::Copy{*called_reg, f + 1, 0});
  } else {
    program.emit_insn(insn::Integer{1, f + 1});
  }
  program.emit_insn(insn::Integer{seq.start, f + 2});
  program.emit_insn(insn::Integer{seq.increment, f + 3});
  program.emit_insn(insn::Integer{seq.min_value, f + 4});
  program.emit_insn(insn::Integer{seq.max_value, f + 5});
  program.emit_insn(insn::Integer{seq.cycle ? 1 : 0, f + 6});
  const std::size_t rec = program.alloc_register();
  program.emit_insn(insn::MakeRecord{TRY(vdbe::to_u16(f)), 7, TRY(vdbe::to_u16(rec)), std::nullopt,
                                     std::nullopt});
  return rec;
}

VResult<void> emit_backing_table_compaction(vdbe::ProgramBuilder& program, std::size_t cursor,
                                            std::string_view table_name, std::size_t keep_reg) {
  const BranchOffset end = program.allocate_label();
  const BranchOffset loop = program.allocate_label();
  const BranchOffset skip = program.allocate_label();
  const std::size_t r = program.alloc_register();
  program.emit_insn(insn::Rewind{cursor, end});
  TRY(program.preassign_label_to_next_insn(loop));
  program.emit_insn(insn::RowId{cursor, r});
  program.emit_insn(insn::Eq{r, keep_reg, skip, vdbe::CmpInsFlags{}, std::nullopt});
  program.emit_insn(insn::Delete{cursor, std::string(table_name), true});
  // The walk goes on after the deleted row.
  program.emit_insn(insn::SeekGT{false, cursor, r, 1, end});
  program.emit_insn(insn::Goto{loop});
  TRY(program.preassign_label_to_next_insn(skip));
  program.emit_insn(insn::Next{cursor, loop});
  TRY(program.preassign_label_to_next_insn(end));
  return {};
}

VResult<void> emit_disk_read_nextval(vdbe::ProgramBuilder& program, emitter::Resolver& resolver,
                                     std::size_t db, std::string_view name,
                                     const schema::Sequence& seq, std::size_t target) {
  auto table = TRY(backing_table(resolver, db, name));
  // The name the instructions look the sequence up by, and the currval key.
  const std::size_t n = program.alloc_register();
  program.emit_insn(insn::String8{std::string(name), n});
  const std::size_t p = program.alloc_registers(3);
  const std::size_t s = p + 1;
  const std::size_t t = p + 2;
  const BranchOffset restart = program.allocate_label();
  TRY(program.preassign_label_to_next_insn(restart));
  program.emit_insn(insn::SequenceBeginInnerTx{db, p, s});
  const std::size_t c = open_write(program, table, db);
  const std::size_t f = program.alloc_registers(8);
  const BranchOffset have = program.allocate_label();
  const BranchOffset empty = program.allocate_label();
  program.emit_insn(insn::Integer{0, f + 7});
  // The position is the largest rowid ascending, the smallest descending.
  if (seq.increment < 0) {
    program.emit_insn(insn::Rewind{c, empty});
  } else {
    program.emit_insn(insn::Last{c, empty});
  }
  program.emit_insn(insn::RowId{c, f});
  program.emit_insn(insn::Column{c, 1, f + 1, std::nullopt});
  program.emit_insn(insn::Goto{have});
  TRY(program.preassign_label_to_next_insn(empty));
  program.emit_insn(insn::Integer{1, f + 7});
  TRY(program.preassign_label_to_next_insn(have));
  program.emit_insn(insn::SequenceComputeNext{db, n, f, f + 1, f + 7, target});
  const std::size_t rec = TRY(emit_row_record(program, seq, target, std::nullopt));
  program.emit_insn(insn::Insert{c, target, rec, kInternalInsert, std::string(name)});
  TRY(emit_guarded_compaction(program, seq, p, c, name, target));
  program.emit_insn(insn::Close{c});
  TRY(emit_autoincrement_sqlite_sequence_sync(program, resolver, db, name, target));
  program.emit_insn(insn::SequenceRegisterAllocation{db, n, target, s});
  program.emit_insn(insn::SequenceCommitInnerTx{db, p, s, t});
  const BranchOffset done = program.allocate_label();
  program.emit_insn(insn::IfNot{t, done, false});
  program.emit_insn(insn::Goto{restart});
  TRY(program.preassign_label_to_next_insn(done));
  program.emit_insn(insn::SequenceTrackAllocation{db, n, target});
  program.emit_insn(insn::SetSequenceCurrval{n, target});
  return {};
}

VResult<void> emit_disk_advance_past(vdbe::ProgramBuilder& program, emitter::Resolver& resolver,
                                     std::size_t db, std::string_view name,
                                     const schema::Sequence& seq, std::size_t value_reg) {
  auto table = TRY(backing_table(resolver, db, name));
  const std::size_t p = program.alloc_registers(3);
  const std::size_t s = p + 1;
  const std::size_t t = p + 2;
  const BranchOffset restart = program.allocate_label();
  TRY(program.preassign_label_to_next_insn(restart));
  program.emit_insn(insn::SequenceBeginInnerTx{db, p, s});
  const std::size_t c = open_write(program, table, db);
  const BranchOffset skip = program.allocate_label();
  const BranchOffset write = program.allocate_label();
  const std::size_t pos = program.alloc_register();
  if (seq.increment < 0) {
    program.emit_insn(insn::Rewind{c, write});
    program.emit_insn(insn::RowId{c, pos});
    program.emit_insn(insn::Ge{value_reg, pos, skip, vdbe::CmpInsFlags{}, std::nullopt});
  } else {
    program.emit_insn(insn::Last{c, write});
    program.emit_insn(insn::RowId{c, pos});
    program.emit_insn(insn::Le{value_reg, pos, skip, vdbe::CmpInsFlags{}, std::nullopt});
  }
  TRY(program.preassign_label_to_next_insn(write));
  const std::size_t rec = TRY(emit_row_record(program, seq, value_reg, std::nullopt));
  program.emit_insn(insn::Insert{c, value_reg, rec, kInternalInsert, std::string(name)});
  const std::size_t m = program.alloc_register();
  program.emit_insn(insn::String8{std::string(name), m});
  program.emit_insn(insn::SetSequenceCurrval{m, value_reg});
  TRY(emit_guarded_compaction(program, seq, p, c, name, value_reg));
  TRY(emit_autoincrement_sqlite_sequence_sync(program, resolver, db, name, value_reg));
  TRY(program.preassign_label_to_next_insn(skip));
  program.emit_insn(insn::Close{c});
  program.emit_insn(insn::SequenceCommitInnerTx{db, p, s, t});
  const BranchOffset done = program.allocate_label();
  program.emit_insn(insn::IfNot{t, done, false});
  program.emit_insn(insn::Goto{restart});
  TRY(program.preassign_label_to_next_insn(done));
  return {};
}

VResult<void> emit_autoincrement_sqlite_sequence_sync(vdbe::ProgramBuilder& program,
                                                      emitter::Resolver& resolver, std::size_t db,
                                                      std::string_view name,
                                                      std::size_t value_reg) {
  if (!name.starts_with(schema::kAutoincrementSequencePrefix)) return {};
  auto cat = TRY(schema_of(resolver, db));
  auto seq_table = cat->get_btree_table("sqlite_sequence");
  if (!seq_table) return {};
  const std::string table_name(name.substr(schema::kAutoincrementSequencePrefix.size()));
  const std::size_t c = open_write(program, seq_table, db);
  const std::size_t a = program.alloc_register();
  program.emit_insn(insn::String8{table_name, a});
  const BranchOffset end = program.allocate_label();
  const BranchOffset loop = program.allocate_label();
  const BranchOffset next = program.allocate_label();
  const std::size_t b = program.alloc_register();
  const std::size_t rowid = program.alloc_register();
  program.emit_insn(insn::Rewind{c, end});
  TRY(program.preassign_label_to_next_insn(loop));
  program.emit_insn(insn::Column{c, 0, b, std::nullopt});
  program.emit_insn(insn::Ne{b, a, next, vdbe::CmpInsFlags{}, std::nullopt});
  program.emit_insn(insn::RowId{c, rowid});
  program.emit_insn(insn::Delete{c, "sqlite_sequence", true});
  program.emit_insn(insn::SeekGT{false, c, rowid, 1, end});
  program.emit_insn(insn::Goto{loop});
  TRY(program.preassign_label_to_next_insn(next));
  program.emit_insn(insn::Next{c, loop});
  TRY(program.preassign_label_to_next_insn(end));
  const std::size_t row = program.alloc_registers(2);
  program.emit_insn(insn::Copy{a, row, 0});
  program.emit_insn(insn::Copy{value_reg, row + 1, 0});
  const std::size_t rec = program.alloc_register();
  program.emit_insn(insn::MakeRecord{TRY(vdbe::to_u16(row)), 2, TRY(vdbe::to_u16(rec)),
                                     std::nullopt, std::nullopt});
  const std::size_t key = program.alloc_register();
  program.emit_insn(insn::NewRowid{c, key, 0});
  program.emit_insn(insn::Insert{c, key, rec, kInternalInsert, "sqlite_sequence"});
  program.emit_insn(insn::Close{c});
  return {};
}

VResult<void> translate_sequence_function(vdbe::ProgramBuilder& program,
                                          emitter::Resolver& resolver, const ast::ExprList& args,
                                          bool is_nextval, const vdbe::FuncCtx& func,
                                          std::size_t target, const ArgTranslator& translate_arg) {
  const ast::Expr::Literal* lit = args.empty() ? nullptr : args[0]->get_if<ast::Expr::Literal>();
  if (!lit || lit->literal.kind != ast::Literal::Kind::String) {
    return ombry::err(VarloError::parse("expected a string literal argument"));
  }
  // The literal's value: its quotes off, a doubled quote inside read as
  // one, so that a name holding a quote can be reached.
  std::string_view quoted = lit->literal.text;
  if (quoted.size() >= 2 && quoted.starts_with('\'') && quoted.ends_with('\'')) {
    quoted = quoted.substr(1, quoted.size() - 2);
  }
  std::string value;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    value += quoted[i];
    if (quoted[i] == '\'' && i + 1 < quoted.size() && quoted[i + 1] == '\'') ++i;
  }
  const std::string_view written = value;
  std::size_t db = emitter::MAIN_DB_ID;
  std::string name;
  if (const auto dot = written.find('.'); dot != std::string_view::npos) {
    const std::string schema_name = schema::normalize_ident(written.substr(0, dot));
    name = schema::normalize_ident(written.substr(dot + 1));
    if (schema_name == "temp") {
      db = emitter::TEMP_DB_ID;
    } else if (schema_name != "main") {
      const auto* conn = resolver.connection();
      auto id = conn ? conn->attached_database_index(schema_name) : std::nullopt;
      if (!id) {
        return ombry::err(VarloError::invalid_argument("no such database: " + schema_name));
      }
      db = *id;
    }
  } else {
    name = schema::normalize_ident(written);
  }
  auto cat = TRY(schema_of(resolver, db));
  auto seq = cat->get_sequence(name);
  if (!cat->get_btree_table(
          schema::Schema::normalize_table_lookup_name(schema::sequence_backing_table_name(name))) ||
      !seq) {
    return ombry::err(
        VarloError::parse("sequence \"" + std::string(written) + "\" does not exist"));
  }
  const std::size_t a = program.alloc_registers(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) TRY(translate_arg(*args[i], a + i));
  program.begin_write_on_database(db, cat->schema_version);
  if (is_nextval) return emit_disk_read_nextval(program, resolver, db, name, *seq, target);

  // setval: the function checks the new value against the bounds (and
  // gives it back); then the backing table holds that value alone.
  auto table = TRY(backing_table(resolver, db, name));
  const std::size_t c = open_write(program, table, db);
  program.emit_insn(insn::Function{0, a, target, func});
  const BranchOffset end = program.allocate_label();
  const BranchOffset loop = program.allocate_label();
  const std::size_t rowid = program.alloc_register();
  program.emit_insn(insn::Rewind{c, end});
  TRY(program.preassign_label_to_next_insn(loop));
  program.emit_insn(insn::RowId{c, rowid});
  program.emit_insn(insn::Delete{c, table->name, true});
  program.emit_insn(insn::SeekGT{false, c, rowid, 1, end});
  program.emit_insn(insn::Goto{loop});
  TRY(program.preassign_label_to_next_insn(end));
  const std::optional<std::size_t> called =
      args.size() >= 3 ? std::optional<std::size_t>(a + 2) : std::nullopt;
  const std::size_t rec = TRY(emit_row_record(program, *seq, a + 1, called));
  program.emit_insn(insn::Insert{c, a + 1, rec, kInternalInsert, table->name});
  // The currval key is the bare name, as nextval records it.
  const std::size_t key = program.alloc_register();
  program.emit_insn(insn::String8{name, key});
  program.emit_insn(insn::SetSequenceCurrval{key, a + 1});
  program.emit_insn(insn::Close{c});
  return emit_autoincrement_sqlite_sequence_sync(program, resolver, db, name, a + 1);
}

}  // namespace qorda_core::translate::sequence

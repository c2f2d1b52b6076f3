// Handlers of the cursor instructions: opening B-tree, pseudo and sorter
// cursors, moving them, seeking, reading columns and rowids, comparing index
// keys, and writing and deleting rows and index entries. Every B-tree call is
// resumable: when it answers IO the handler returns the wait with pc
// unchanged and is dispatched again with the same operands.
#include <array>
#include <bit>
#include <cmath>
#include <memory>
#include <type_traits>

#include <bit>

#include "engine/core/io/memory.h"
#include "engine/core/mvcc/cursor/mvcc_cursor.h"
#include "engine/core/mvcc/database/mv_store.h"
#include "engine/core/schema/index.h"
#include "engine/core/schema/key_order.h"
#include "engine/core/schema/schema.h"
#include "engine/core/schema/table.h"
#include "engine/core/storage/btree/btree_cursor.h"
#include "engine/core/storage/btree/pager_adapter.h"
#include "engine/core/storage/database.h"
#include "engine/core/storage/pager.h"
#include "engine/core/types/record_codec.h"
#include "engine/core/vdbe/execute/index_method_insn.h"
#include "engine/core/vdbe/execute/mvcc_mode.h"
#include "engine/core/vdbe/handlers.h"
#include "engine/core/vdbe/sorter.h"
#include "engine/core/vdbe/vtab_cursor.h"

namespace qorda_core::vdbe {

namespace {

using Step = VResult<InsnFunctionStepResult>;
using Pager = std::shared_ptr<storage::Pager>;
using storage::btree::BTreeCursor;
using storage::btree::BTreeKey;
using storage::btree::CursorTrait;
using types::SeekOp;
using types::SeekResult;
using types::Value;
using types::ValueRef;

VResult<std::shared_ptr<storage::Pager>> pager_of(const Program& program, std::size_t db,
                                                  const Pager& main) {
  if (db == 0 || !program.connection) {
    if (!main) return ombry::err(VarloError::internal("no pager for the main database"));
    return main;
  }
  auto p = program.connection->pager_for_database(db);
  if (!p) return ombry::err(VarloError::internal("no such database: " + std::to_string(db)));
  return p;
}

VResult<void> check_slot(const Program& program, ProgramState& state, std::size_t id) {
  if (id >= state.cursors.size()) {
    if (id >= program.prepared->cursor_ref.size()) {
      return ombry::err(VarloError::internal("cursor id " + std::to_string(id) + " out of range"));
    }
    state.cursors.resize(program.prepared->cursor_ref.size());
    state.sequence_counters.resize(state.cursors.size(), 0);
    state.deferred_seeks.resize(state.cursors.size());
  }
  return {};
}

}  // namespace

types::IndexInfo index_info_of(const schema::Index& index) {
  types::IndexInfo info;
  for (const auto& column : index.columns) {
    types::KeyInfo k;
    k.sort_order = column.order == qorda_parser::ast::SortOrder::Desc ? types::SortOrder::Desc
                                                                      : types::SortOrder::Asc;
    k.collation = column.collation ? *column.collation : types::CollationSeq::binary();
    info.key_info.push_back(k);
  }
  if (index.has_rowid) info.key_info.push_back(types::KeyInfo{});
  info.has_rowid = index.has_rowid;
  info.num_cols = info.key_info.size();
  info.is_unique = index.unique;
  return info;
}

namespace {

// A cursor over `root` of `pager` parked in the slot by the last reset,
// back to the state of a new one; null when there is none to take.
VResult<std::unique_ptr<CursorTrait>> take_parked(ProgramState& state, std::size_t cursor_id,
                                                  std::int64_t root, const storage::Pager* pager) {
  if (cursor_id >= state.reusable_cursors.size()) return std::unique_ptr<CursorTrait>();
  ProgramState::ReusableCursor& slot = state.reusable_cursors[cursor_id];
  std::unique_ptr<CursorTrait> c = std::move(slot.parked);
  if (!c || slot.pager != pager || slot.root != root) return std::unique_ptr<CursorTrait>();
  TRY(static_cast<BTreeCursor&>(*c).reset_to_fresh());
  return c;
}

// `reusable`: the cursor may be parked at the reset and taken back by the
// next run (a tree of the main database opened by OpenRead or OpenWrite).
VResult<void> open_btree(const Program& program, ProgramState& state, std::size_t cursor_id,
                         std::int64_t root, const std::shared_ptr<storage::Pager>& pager,
                         bool reusable = false, bool write = false) {
  TRY(check_slot(program, state, cursor_id));
  if (cursor_id >= program.prepared->cursor_ref.size()) {
    return ombry::err(
        VarloError::internal("cursor id " + std::to_string(cursor_id) + " has no recorded type"));
  }
  const CursorType& type = program.prepared->cursor_ref[cursor_id].second;
  const bool is_index = type.kind == CursorType::Kind::BTreeIndex && type.index;
  if (!is_index && type.kind != CursorType::Kind::BTreeTable &&
      type.kind != CursorType::Kind::MaterializedView) {
    return ombry::err(
        VarloError::internal("cursor " + std::to_string(cursor_id) + " is not a B-tree cursor"));
  }
  // On a main database in multi-version mode the cursor reads and writes
  // through the store; such cursors are not parked.
  if (reusable && program.connection && program.connection->mv_store()) {
    std::shared_ptr<const types::IndexInfo> info;
    if (is_index) info = std::make_shared<const types::IndexInfo>(index_info_of(*type.index));
    auto port = std::make_shared<storage::btree::PagerAdapter>(pager);
    std::unique_ptr<CursorTrait> btree;
    // An object created in the mode has a B-tree once a checkpoint made it.
    const auto page = mvcc_mode::btree_root(*program.connection->mv_store(), root);
    if (page && info) {
      btree = TRY(BTreeCursor::create_index(port, *page, info));
    } else if (page) {
      btree = TRY(BTreeCursor::create(port, *page));
    }
    auto wrapped = TRY(mvcc_mode::wrap_cursor(*program.connection, root, write, std::move(info),
                                              std::move(btree)));
    if (cursor_id < state.reusable_cursors.size()) {
      state.reusable_cursors[cursor_id].opened = nullptr;
    }
    state.cursors[cursor_id] = Cursor::btree(std::move(wrapped));
    return {};
  }
  std::unique_ptr<CursorTrait> c;
  if (reusable) c = TRY(take_parked(state, cursor_id, root, pager.get()));
  if (!c) {
    auto port = std::make_shared<storage::btree::PagerAdapter>(pager);
    std::unique_ptr<BTreeCursor> fresh;
    if (is_index) {
      auto info = std::make_shared<const types::IndexInfo>(index_info_of(*type.index));
      fresh = TRY(BTreeCursor::create_index(port, root, std::move(info)));
    } else {
      fresh = TRY(BTreeCursor::create(port, root));
      // A WITHOUT ROWID table's B-tree is ordered by its primary key.
      if (type.table && !type.table->has_rowid) {
        types::IndexInfo info = index_info_of(*schema::key_order_index(*type.table));
        // The key columns alone decide the order: no two entries share them.
        const std::size_t keys = schema::key_column_count(*type.table);
        if (keys > 0 && keys < info.key_info.size()) info.key_info.resize(keys);
        info.num_cols = info.key_info.size();
        fresh->set_key_order_info(std::make_shared<const types::IndexInfo>(std::move(info)));
      }
    }
    c = std::move(fresh);
  }
  if (program.prepared->reads_damaged_trees) {
    static_cast<BTreeCursor&>(*c).set_checks_key_order(false);
  }
  // A read of a circuit-kept view (main database) sees the transaction's
  // own changes merged into its stored rows; that cursor is never parked.
  if (!write && reusable && !is_index && type.table && schema::circuit_views_built() &&
      program.connection) {
    const CursorTrait* plain = c.get();
    c = TRY(program.connection->open_view_read_cursor(type.table->name, std::move(c)));
    if (c.get() != plain) reusable = false;
  }
  if (reusable) {
    if (state.reusable_cursors.size() <= cursor_id) state.reusable_cursors.resize(cursor_id + 1);
    ProgramState::ReusableCursor& slot = state.reusable_cursors[cursor_id];
    slot.opened = c.get();
    slot.pager = pager.get();
    slot.root = root;
  } else if (cursor_id < state.reusable_cursors.size()) {
    state.reusable_cursors[cursor_id].opened = nullptr;
  }
  state.cursors[cursor_id] = Cursor::btree(std::move(c));
  return {};
}

// The record under a cursor: the B-tree's current payload, the register of a
// pseudo cursor, the sorter's current record. Null when there is none.
VResult<io::IOResult<const types::ImmutableRecord*>> current_record(ProgramState& state,
                                                                    std::size_t cursor_id) {
  Cursor* c = TRY(state.cursor(cursor_id));
  if (c->null_row) return io::IOResult<const types::ImmutableRecord*>::Done(nullptr);
  switch (c->kind()) {
    case Cursor::Kind::BTree:
      return c->as_btree()->record();
    case Cursor::Kind::Pseudo: {
      Register* r = TRY(state.reg(c->as_pseudo()->content_reg));
      return io::IOResult<const types::ImmutableRecord*>::Done(r->is_record() ? &r->record()
                                                                              : nullptr);
    }
    case Cursor::Kind::Sorter:
      return io::IOResult<const types::ImmutableRecord*>::Done(c->as_sorter()->current());
    case Cursor::Kind::Virtual:
      return ombry::err(VarloError::internal("a virtual-table cursor has no record"));
    case Cursor::Kind::IndexMethod:
      return ombry::err(VarloError::internal("an index-method cursor has no record"));
  }
  return io::IOResult<const types::ImmutableRecord*>::Done(nullptr);
}

}  // namespace

// Where a column lies in a record, found in one walk over the header.
// Only well-formed headers are answered here; anything unusual (a broken
// varint, a reserved serial type before the column, sizes past the
// payload) answers nullopt and the caller reads through the checked record
// readers, whose errors are the ones reported. The column's own serial
// type is answered as it is and judged by `check`.
namespace column_spot {

using Spot = types::ImmutableRecord::ColumnSpot;

// The column's own failures, in the texts a column read reports: a
// reserved serial type, a text that runs past the payload.
inline VResult<void> check(types::Payload p, const Spot& spot) {
  if (spot.serial == 10 || spot.serial == 11) {
    return ombry::err(VarloError::corrupt("Reserved serial type: " + std::to_string(spot.serial)));
  }
  if (spot.serial >= 13 && spot.serial % 2 == 1 && (spot.serial - 13) / 2 > p.size() - spot.at) {
    return ombry::err(VarloError::corrupt("Invalid Text value"));
  }
  return {};
}

// The column's value for the common serial types, read in place; nullopt
// for the rest and for data that runs short, which the checked reader
// answers.
[[gnu::always_inline]] inline std::optional<types::ValueRef> quick_value(types::Payload p,
                                                                         const Spot& spot) {
  static constexpr std::size_t kIntWidth[] = {0, 1, 2, 3, 4, 6, 8};
  const std::size_t left = p.size() - spot.at;
  const std::uint8_t* d = p.data() + spot.at;
  switch (spot.serial) {
    case 0:
      return types::ValueRef::null();
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6: {
      const std::size_t w = kIntWidth[spot.serial];
      if (left < w) return std::nullopt;
      return types::ValueRef::integer(types::codec::read_be_signed(d, w));
    }
    case 7: {
      if (left < 8) return std::nullopt;
      std::uint64_t bits = 0;
      for (std::size_t i = 0; i < 8; ++i) bits = (bits << 8) | d[i];
      return types::ValueRef::from_f64(std::bit_cast<double>(bits));
    }
    case 8:
      return types::ValueRef::integer(0);
    case 9:
      return types::ValueRef::integer(1);
    default:
      break;
  }
  if (spot.serial >= 13 && spot.serial % 2 == 1 && (spot.serial - 13) / 2 <= left) {
    return types::ValueRef::text(
        std::string_view(reinterpret_cast<const char*>(d), (spot.serial - 13) / 2));
  }
  return std::nullopt;
}

// The last column of a well-formed record whose columns all fit in its
// payload; nullopt otherwise (including a record without columns).
inline std::optional<Spot> locate_last(types::Payload p) {
  const auto h = types::codec::read_varint(p);
  if (!h || h->value < h->len || h->value > p.size()) return std::nullopt;
  const auto header_end = static_cast<std::size_t>(h->value);
  std::size_t pos = h->len;
  std::uint64_t data = header_end;
  std::optional<Spot> last;
  while (pos < header_end) {
    const auto t = types::codec::read_varint(p.subspan(pos, header_end - pos));
    if (!t || t->value == 10 || t->value == 11) return std::nullopt;
    last = Spot{t->value, static_cast<std::size_t>(data), false};
    pos += t->len;
    data += types::serial_type_size(t->value);
    if (data > p.size()) return std::nullopt;
  }
  return last;
}

}  // namespace column_spot

namespace {

// The values of `count` registers from `start`, for seeks and key tests.
VResult<std::vector<ValueRef>> key_values(ProgramState& state, std::size_t start,
                                          std::size_t count) {
  TRY(state.check_range(start, count));
  return registers_to_ref_values(std::span<const Register>(state.registers).subspan(start, count));
}

// Owned copies of `count` registers from `start`: the key values an
// index-method cursor receives.
VResult<std::vector<Value>> index_method_key_values(ProgramState& state, std::size_t start,
                                                    std::size_t count) {
  TRY(state.check_range(start, count));
  std::vector<Value> out;
  out.reserve(count);
  for (std::size_t r = 0; r < count; ++r) out.push_back(TRY(state.value_at(start + r)).to_owned());
  return out;
}

// A rowid seek key: the register's value read as an integer, with the
// operation adjusted for a real key; nullopt when nothing can match.
struct RowidSeek {
  std::int64_t key;
  SeekOp op;
};

std::optional<RowidSeek> rowid_seek_key(const ValueRef& v, SeekOp op, bool& past_everything) {
  past_everything = false;
  if (v.is_null()) return std::nullopt;
  std::optional<numeric::Numeric> n;
  if (v.is_numeric()) {
    n = v.as_numeric();
  } else if (v.is_text()) {
    // Only a text that reads wholly as a number is a number here.
    auto converted = Affinity(Affinity::Kind::Numeric).convert(v);
    if (converted && converted->is_numeric()) n = numeric::Numeric::from_value(*converted);
  }
  if (!n) {
    // Text and blobs sort after every number: nothing is above them, every
    // row is below them.
    past_everything = true;
    return std::nullopt;
  }
  if (n->is_integer()) return RowidSeek{n->as_integer(), op};
  const double d = n->as_float();
  if (d >= 9223372036854775808.0) {
    past_everything = true;
    return std::nullopt;
  }
  if (d < -9223372036854775808.0) {
    switch (op.kind()) {
      case SeekOp::Kind::GE:
      case SeekOp::Kind::GT:
        return RowidSeek{INT64_MIN, SeekOp::ge(false)};
      default:
        return std::nullopt;
    }
  }
  const double fl = std::floor(d);
  const auto i = static_cast<std::int64_t>(fl);
  if (fl == d) return RowidSeek{i, op};
  switch (op.kind()) {
    case SeekOp::Kind::GE:
    case SeekOp::Kind::GT:
      return RowidSeek{i, SeekOp::gt()};
    case SeekOp::Kind::LE:
    case SeekOp::Kind::LT:
      return RowidSeek{i, SeekOp::le(false)};
  }
  return std::nullopt;
}

}  // namespace

Step op_open_read(const Program& program, ProgramState& state, const Insn& i, const Pager& pager) {
  const auto* k = TRY(insn_of<insn::OpenRead>(i));
  if (is_index_method_slot(program, k->cursor_id)) {
    IndexMethodCursor* m = TRY(open_index_method_slot(program, state, k->cursor_id));
    OMBRY_VTRY_IO(m->open_read(*program.connection, k->db));
    return advance(state);
  }
  auto p = TRY(pager_of(program, k->db, pager));
  TRY(open_btree(program, state, k->cursor_id, k->root_page, p, k->db == 0));
  return advance(state);
}

Step op_open_write(const Program& program, ProgramState& state, const Insn& i, const Pager& pager) {
  const auto* k = TRY(insn_of<insn::OpenWrite>(i));
  if (is_index_method_slot(program, k->cursor_id)) {
    IndexMethodCursor* m = TRY(open_index_method_slot(program, state, k->cursor_id));
    OMBRY_VTRY_IO(m->open_write(*program.connection, k->db));
    return advance(state);
  }
  std::int64_t root = k->root_page.n;
  if (k->root_page.kind == RegisterOrLiteral::Kind::Register) {
    auto v = TRY(state.value_at(static_cast<std::size_t>(k->root_page.n)));
    auto r = v.as_integer();
    if (!r) return ombry::err(VarloError::internal("root page register holds no integer"));
    root = *r;
  }
  auto p = TRY(pager_of(program, k->db, pager));
  TRY(open_btree(program, state, k->cursor_id, root, p, k->db == 0, true));
  return advance(state);
}

// A second cursor over the B-tree of an open one (an ephemeral table read
// by several loops at once); it shares the original's pages.
Step op_open_dup(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::OpenDup>(i));
  CursorTrait* orig = TRY(state.btree_cursor(k->original_cursor_id));
  // Writes through the copy move the original's entries too.
  state.cursors[k->original_cursor_id]->private_tree = false;
  std::shared_ptr<storage::btree::PagerPort> port = orig->get_pager();
  const auto root = orig->root_page();
  TRY(check_slot(program, state, k->new_cursor_id));
  auto c = TRY(BTreeCursor::create(std::move(port), root));
  state.cursors[k->new_cursor_id] = Cursor::btree(std::move(c));
  return advance(state);
}

Step op_open_pseudo(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::OpenPseudo>(i));
  TRY(check_slot(program, state, k->cursor_id));
  state.cursors[k->cursor_id] = Cursor::pseudo(PseudoCursor{k->content_reg, k->num_fields});
  return advance(state);
}

// An ephemeral table or index lives in a private in-memory database of its
// own, with no log: the pager keeps its pages in the cache and spills to the
// memory file; everything goes with the cursor.
namespace {
VResult<Pager> ephemeral_pager() {
  auto io = std::make_shared<io::MemoryIO>();
  auto pool = storage::BufferPool::begin_init(io, 1 << 20);
  auto file = TRY(io->open_file("ephemeral", io::OpenFlags::Create | io::OpenFlags::NoLock, false));
  storage::Pager::Options o;
  o.db_file = std::make_shared<storage::DatabaseFile>(std::move(file));
  o.io = io;
  o.buffer_pool = pool;
  o.init_page_1 = std::make_shared<storage::InitPage1>(storage::default_page1());
  auto pager = std::make_shared<storage::Pager>(std::move(o));
  pager->set_page_size_cache(4096);
  TRY(pager->begin_read_tx());
  TRY(io::block(*io, [&] { return pager->maybe_allocate_page1(); }));
  TRY(pager->begin_write_tx(0));
  return pager;
}
}  // namespace

Step op_open_ephemeral(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  std::size_t cursor_id = 0;
  bool is_table = false;
  if (const auto* k = i.get_if<insn::OpenEphemeral>()) {
    cursor_id = k->cursor_id;
    is_table = k->is_table;
  } else {
    cursor_id = TRY(insn_of<insn::OpenAutoindex>(i))->cursor_id;
  }
  auto pager = TRY(ephemeral_pager());
  const std::uint32_t root = TRY(io::block(pager->io(), [&] {
    return pager->btree_create(is_table ? storage::CREATE_BTREE_TABLE
                                        : storage::CREATE_BTREE_INDEX);
  }));
  TRY(open_btree(program, state, cursor_id, root, pager));
  state.cursors[cursor_id]->private_tree = true;
  return advance(state);
}

// The table cursor is moved to the row the index entry names; the seek is
// made at once rather than at the first column read.
Step op_deferred_seek(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::DeferredSeek>(i));
  Cursor* index = TRY(state.cursor(k->index_cursor_id));
  Cursor* table = TRY(state.cursor(k->table_cursor_id));
  if (index->null_row) {
    table->null_row = true;
    return advance(state);
  }
  CursorTrait* ic = TRY(state.btree_cursor(k->index_cursor_id));
  const types::ImmutableRecord* rec = OMBRY_VTRY_IO(ic->record());
  if (!rec)
    return ombry::err(VarloError::internal("DeferredSeek on an index cursor without a row"));
  auto last = TRY(types::immutable_record::last_value(rec->get_payload()));
  if (!last || !last->is_integer()) {
    return ombry::err(VarloError::corrupt("index entry without a rowid"));
  }
  const std::int64_t rowid = *last->to_owned().as_integer();
  CursorTrait* tc = TRY(state.btree_cursor(k->table_cursor_id));
  auto r = OMBRY_VTRY_IO(tc->seek(types::SeekKey::table_rowid(rowid), SeekOp::ge(true)));
  table->null_row = false;
  if (r != SeekResult::Found) {
    return ombry::err(VarloError::corrupt("index entry names a row the table lacks"));
  }
  return advance(state);
}

Step op_close(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::Close>(i));
  // An index-method cursor lives as long as the run: commit still calls it.
  if (k->cursor_id < state.cursors.size() && state.cursors[k->cursor_id] &&
      !state.cursors[k->cursor_id]->as_index_method()) {
    state.cursors[k->cursor_id].reset();
  }
  return advance(state);
}

Step op_null_row(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::NullRow>(i));
  TRY(check_slot(program, state, k->cursor_id));
  // A cursor that would open later in the loop (an automatic index) still
  // reads as a row of NULLs: the slot holds one that has nothing else to
  // give until an open replaces it.
  if (!state.cursors[k->cursor_id]) state.cursors[k->cursor_id] = Cursor::pseudo(PseudoCursor{});
  Cursor* c = TRY(state.cursor(k->cursor_id));
  c->null_row = true;
  return advance(state);
}

Step op_rewind(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::Rewind>(i));
  CursorTrait* c = TRY(state.btree_cursor(k->cursor_id));
  OMBRY_VTRY_IO(c->rewind());
  TRY(state.cursor(k->cursor_id))->null_row = false;
  if (c->is_empty()) return jump_to(state, k->pc_if_empty);
  return advance(state);
}

Step op_last(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::Last>(i));
  // Nothing has moved the cursor or written its tree since the last Last:
  // it stands where that one left it, on an entry.
  if (k->cursor_id < state.cursors.size() && state.cursors[k->cursor_id] &&
      state.cursors[k->cursor_id]->rests_on_last) {
    state.cursors[k->cursor_id]->null_row = false;
    return advance(state);
  }
  CursorTrait* c = TRY(state.btree_cursor(k->cursor_id));
  OMBRY_VTRY_IO(c->last());
  Cursor* slot = TRY(state.cursor(k->cursor_id));
  slot->null_row = false;
  if (c->is_empty()) return jump_to(state, k->pc_if_empty);
  slot->rests_on_last = slot->private_tree;
  slot->last_key_count = 0;
  return advance(state);
}

Step op_next(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::Next>(i));
  if (IndexMethodCursor* m = TRY(state.cursor(k->cursor_id))->as_index_method()) {
    const bool more = OMBRY_VTRY_IO(m->query_next());
    if (more) return jump_to(state, k->pc_if_next);
    return advance(state);
  }
  CursorTrait* c = TRY(state.btree_cursor(k->cursor_id));
  OMBRY_VTRY_IO(c->next());
  if (c->has_record()) return jump_to(state, k->pc_if_next);
  return advance(state);
}

Step op_prev(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::Prev>(i));
  CursorTrait* c = TRY(state.btree_cursor(k->cursor_id));
  OMBRY_VTRY_IO(c->prev());
  if (c->has_record()) return jump_to(state, k->pc_if_prev);
  return advance(state);
}

Step op_seek_end(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::SeekEnd>(i));
  CursorTrait* c = TRY(state.btree_cursor(k->cursor_id));
  OMBRY_VTRY_IO(c->seek_end());
  return advance(state);
}

Step op_seek_rowid(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::SeekRowid>(i));
  CursorTrait* c = TRY(state.btree_cursor(k->cursor_id));
  auto v = TRY(state.value_at(k->src_reg));
  std::optional<std::int64_t> rowid;
  if (auto n = numeric::Numeric::from_value(v); n && !v.is_blob()) {
    if (n->is_integer()) {
      rowid = n->as_integer();
    } else if (std::floor(n->as_float()) == n->as_float() &&
               std::fabs(n->as_float()) < 9223372036854775808.0) {
      rowid = static_cast<std::int64_t>(n->as_float());
    }
  }
  if (!rowid) return jump_to(state, k->target_pc);
  auto r = OMBRY_VTRY_IO(c->seek(types::SeekKey::table_rowid(*rowid), SeekOp::ge(true)));
  TRY(state.cursor(k->cursor_id))->null_row = false;
  if (r != SeekResult::Found) {
    c->set_has_record(false);
    return jump_to(state, k->target_pc);
  }
  auto at = OMBRY_VTRY_IO(c->rowid());
  if (!at || *at != *rowid) return jump_to(state, k->target_pc);
  return advance(state);
}

Step op_not_exists(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::NotExists>(i));
  CursorTrait* c = TRY(state.btree_cursor(k->cursor));
  auto v = TRY(state.value_at(k->rowid_reg));
  if (!v.is_integer()) return jump_to(state, k->target_pc);
  const bool exists = OMBRY_VTRY_IO(c->exists(v.to_owned()));
  if (!exists) return jump_to(state, k->target_pc);
  return advance(state);
}

Step op_seek(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  bool is_index = false;
  std::size_t cursor_id = 0, start = 0, count = 0;
  BranchOffset target;
  SeekOp op = SeekOp::gt();
  visit_insn(i, [&](const auto& k) {
    using K = std::decay_t<decltype(k)>;
    if constexpr (std::is_same_v<K, insn::SeekGE> || std::is_same_v<K, insn::SeekGT> ||
                  std::is_same_v<K, insn::SeekLE> || std::is_same_v<K, insn::SeekLT>) {
      is_index = k.is_index, cursor_id = k.cursor_id, start = k.start_reg, count = k.num_regs;
      target = k.target_pc;
      if constexpr (std::is_same_v<K, insn::SeekGE>) op = SeekOp::ge(k.eq_only);
      if constexpr (std::is_same_v<K, insn::SeekGT>) op = SeekOp::gt();
      if constexpr (std::is_same_v<K, insn::SeekLE>) op = SeekOp::le(k.eq_only);
      if constexpr (std::is_same_v<K, insn::SeekLT>) op = SeekOp::lt();
    }
  });
  CursorTrait* c = TRY(state.btree_cursor(cursor_id));
  TRY(state.cursor(cursor_id))->null_row = false;
  const bool forwards = op.kind() == SeekOp::Kind::GE || op.kind() == SeekOp::Kind::GT;
  if (state.insn_phase == 1) {
    // The seek stopped one entry short: one step in its direction finishes it.
    if (forwards) {
      OMBRY_VTRY_IO(c->next());
    } else {
      OMBRY_VTRY_IO(c->prev());
    }
    state.insn_phase = 0;
    if (!c->has_record()) return jump_to(state, target);
    return advance(state);
  }
  SeekResult r = SeekResult::NotFound;
  if (is_index) {
    auto key = TRY(key_values(state, start, count));
    r = OMBRY_VTRY_IO(c->seek_unpacked(key, op));
  } else {
    bool past_everything = false;
    auto v = TRY(state.value_at(start));
    auto rk = rowid_seek_key(v, op, past_everything);
    if (!rk) {
      if (past_everything && !forwards) {
        // Every row is below the key: the last row, when there is one.
        OMBRY_VTRY_IO(c->last());
        if (c->is_empty() || !c->has_record()) return jump_to(state, target);
        return advance(state);
      }
      return jump_to(state, target);
    }
    op = rk->op;
    r = OMBRY_VTRY_IO(c->seek(types::SeekKey::table_rowid(rk->key), op));
  }
  switch (r) {
    case SeekResult::Found:
      return advance(state);
    case SeekResult::NotFound:
      return jump_to(state, target);
    case SeekResult::TryAdvance: {
      state.insn_phase = 1;
      if (forwards) {
        OMBRY_VTRY_IO(c->next());
      } else {
        OMBRY_VTRY_IO(c->prev());
      }
      state.insn_phase = 0;
      if (!c->has_record()) return jump_to(state, target);
      return advance(state);
    }
  }
  return advance(state);
}

namespace {

// Room for the few values of a short index key, left unwritten until used
// (clearing all of it would cost more than the compare of a one-column key).
struct IdxCompareRefs {
  union {
    ValueRef v[8];
  };
  IdxCompareRefs() {}
};
static_assert(std::is_trivially_destructible_v<ValueRef>);

// The order of the index entry under the cursor against the key registers,
// over the key's columns only.
template <class K>
VResult<io::IOResult<std::optional<std::strong_ordering>>> idx_compare(ProgramState& state,
                                                                       const K& k) {
  using R = io::IOResult<std::optional<std::strong_ordering>>;
  CursorTrait* c = TRY(state.btree_cursor(k.cursor_id));
  auto rec = TRY(c->record());
  if (rec.is_io()) return R(std::move(rec).io());
  const types::ImmutableRecord* record = rec.value();
  if (!record) return R::Done(std::nullopt);
  const auto& index_info = c->get_index_info();
  // The usual short key is compared without a heap allocation: the
  // registers, the entry's leading columns and their key order are borrowed
  // into arrays on the stack.
  constexpr std::size_t kIdxCompareFew = 8;
  if (k.num_regs <= kIdxCompareFew) {
    const std::size_t n = k.num_regs;
    TRY(state.check_range(k.start_reg, n));
    // Only the n slots used are written: the arrays are not cleared first.
    IdxCompareRefs key_few;
    IdxCompareRefs entry_few;
    for (std::size_t j = 0; j < n; ++j) {
      std::construct_at(&key_few.v[j], TRY(state.registers[k.start_reg + j].get_value()));
    }
    // The index's own key order when it covers the key, as it does for
    // every index the planner seeks.
    std::span<const types::KeyInfo> info;
    std::optional<std::array<types::KeyInfo, kIdxCompareFew>> info_few;
    if (index_info && index_info->key_info.size() >= n) {
      info = std::span<const types::KeyInfo>(index_info->key_info.data(), n);
    } else {
      info_few.emplace();
      for (std::size_t j = 0; j < n; ++j) {
        if (index_info && j < index_info->key_info.size()) (*info_few)[j] = index_info->key_info[j];
      }
      info = std::span<const types::KeyInfo>(info_few->data(), n);
    }
    auto it = TRY(types::ValueIterator::create(record->get_payload()));
    std::size_t got = 0;
    while (got < n) {
      auto v = it.next();
      if (!v) break;
      std::construct_at(&entry_few.v[got], TRY(std::move(*v)));
      ++got;
    }
    if (got < n) return R::Done(std::strong_ordering::less);
    return R::Done(types::compare_immutable(std::span<const ValueRef>(entry_few.v, n),
                                            std::span<const ValueRef>(key_few.v, n), info));
  }
  auto key = TRY(key_values(state, k.start_reg, k.num_regs));
  std::vector<types::KeyInfo> key_info;
  for (std::size_t n = 0; n < k.num_regs; ++n) {
    key_info.push_back(index_info && n < index_info->key_info.size() ? index_info->key_info[n]
                                                                     : types::KeyInfo{});
  }
  auto values = TRY(record->get_values_range(0, k.num_regs));
  if (values.size() < k.num_regs) return R::Done(std::strong_ordering::less);
  return R::Done(types::compare_immutable(values, key, key_info));
}

// The order of the last entry of a resting cursor against the key
// registers, from the entry's keys kept on the cursor; nullopt when they are
// not kept (the first comparison since the Last reads and keeps them).
template <class K>
VResult<std::optional<std::strong_ordering>> compare_resting(ProgramState& state, Cursor& slot,
                                                             const K& k) {
  using R = std::optional<std::strong_ordering>;
  const std::size_t n = k.num_regs;
  if (n == 0 || n > Cursor::kLastKeys || !slot.as_btree()) return R();
  const auto& info = slot.as_btree()->get_index_info();
  if (!info || info->key_info.size() < n) return R();
  TRY(state.check_range(k.start_reg, n));
  if (slot.last_key_count < n) {
    // Read once: the record is the cursor's own and does not move while
    // the cursor rests.
    auto rec = TRY(slot.as_btree()->record());
    if (rec.is_io() || !rec.value()) return R();
    auto it = TRY(types::ValueIterator::create(rec.value()->get_payload()));
    std::size_t got = 0;
    while (got < n) {
      auto v = it.next();
      if (!v) break;
      slot.last_keys[got++] = TRY(std::move(*v));
    }
    if (got < n) return R();
    slot.last_key_count = static_cast<std::uint8_t>(got);
  }
  std::array<ValueRef, Cursor::kLastKeys> key{};
  for (std::size_t j = 0; j < n; ++j) key[j] = TRY(state.registers[k.start_reg + j].get_value());
  return R(types::compare_immutable(std::span<const ValueRef>(slot.last_keys.data(), n),
                                    std::span<const ValueRef>(key.data(), n),
                                    std::span<const types::KeyInfo>(info->key_info.data(), n)));
}

template <class K, class Pred>
VResult<InsnFunctionStepResult> idx_jump(ProgramState& state, const Insn& i, Pred pred) {
  const auto* k = TRY(insn_of<K>(i));
  // A comparison reads the entry without moving the cursor: a cursor that
  // rested on the last entry still does, and compares from the entry's
  // kept keys.
  const bool rests = k->cursor_id < state.cursors.size() && state.cursors[k->cursor_id] &&
                     state.cursors[k->cursor_id]->rests_on_last;
  if (rests) {
    Cursor& slot = *state.cursors[k->cursor_id];
    if (const auto o = TRY(compare_resting(state, slot, *k))) {
      if (pred(*o)) return jump_to(state, k->target_pc);
      return advance(state);
    }
  }
  auto o = OMBRY_VTRY_IO(idx_compare(state, *k));
  if (rests) state.cursors[k->cursor_id]->rests_on_last = true;
  if (o && pred(*o)) return jump_to(state, k->target_pc);
  return advance(state);
}

}  // namespace

Step op_idx_ge(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  return idx_jump<insn::IdxGE>(state, i, [](std::strong_ordering o) { return o >= 0; });
}
Step op_idx_gt(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  return idx_jump<insn::IdxGT>(state, i, [](std::strong_ordering o) { return o > 0; });
}
Step op_idx_le(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  return idx_jump<insn::IdxLE>(state, i, [](std::strong_ordering o) { return o <= 0; });
}
Step op_idx_lt(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  return idx_jump<insn::IdxLT>(state, i, [](std::strong_ordering o) { return o < 0; });
}

namespace {

// Whether the index holds an entry whose first columns equal the key
// (record_reg with num_regs > 0: unpacked registers; 0: a record).
VResult<io::IOResult<bool>> index_has_key(ProgramState& state, std::size_t cursor_id,
                                          std::size_t record_reg, std::size_t num_regs,
                                          bool null_never_matches) {
  using R = io::IOResult<bool>;
  CursorTrait* c = TRY(state.btree_cursor(cursor_id));
  std::vector<ValueRef> key;
  if (num_regs > 0) {
    key = TRY(key_values(state, record_reg, num_regs));
  } else {
    Register* r = TRY(state.reg(record_reg));
    if (!r->is_record()) return ombry::err(VarloError::internal("key register holds no record"));
    key = TRY(r->record().get_values());
  }
  if (null_never_matches) {
    for (const auto& v : key) {
      if (v.is_null()) return R::Done(false);
    }
  }
  if (state.insn_phase == 0) {
    auto s = TRY(c->seek_unpacked(key, SeekOp::ge(false)));
    if (s.is_io()) return R(std::move(s).io());
    if (s.value() == SeekResult::NotFound) return R::Done(false);
    if (s.value() == SeekResult::TryAdvance) state.insn_phase = 1;
  }
  if (state.insn_phase == 1) {
    auto n = TRY(c->next());
    if (n.is_io()) return R(std::move(n).io());
    state.insn_phase = 0;
  }
  if (!c->has_record()) return R::Done(false);
  auto rec = TRY(c->record());
  if (rec.is_io()) return R(std::move(rec).io());
  if (!rec.value()) return R::Done(false);
  auto values = TRY(rec.value()->get_values_range(0, key.size()));
  if (values.size() < key.size()) return R::Done(false);
  const auto& info = c->get_index_info();
  std::vector<types::KeyInfo> key_info;
  for (std::size_t n = 0; n < key.size(); ++n) {
    key_info.push_back(info && n < info->key_info.size() ? info->key_info[n] : types::KeyInfo{});
  }
  return R::Done(types::compare_immutable(values, key, key_info) == 0);
}

}  // namespace

Step op_found(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const bool want_found = (i.get_if<insn::Found>() != nullptr);
  std::size_t cursor_id = 0, record_reg = 0, num_regs = 0;
  BranchOffset target;
  if (const auto* k = i.get_if<insn::Found>()) {
    cursor_id = k->cursor_id, record_reg = k->record_reg, num_regs = k->num_regs;
    target = k->target_pc;
  } else {
    const auto* n = TRY(insn_of<insn::NotFound>(i));
    cursor_id = n->cursor_id, record_reg = n->record_reg, num_regs = n->num_regs;
    target = n->target_pc;
  }
  const bool found = OMBRY_VTRY_IO(index_has_key(state, cursor_id, record_reg, num_regs, false));
  if (found == want_found) return jump_to(state, target);
  return advance(state);
}

Step op_no_conflict(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::NoConflict>(i));
  const bool found =
      OMBRY_VTRY_IO(index_has_key(state, k->cursor_id, k->record_reg, k->num_regs, true));
  if (!found) return jump_to(state, k->target_pc);
  return advance(state);
}

Step op_count(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::Count>(i));
  CursorTrait* c = TRY(state.btree_cursor(k->cursor_id));
  const std::uint64_t n = OMBRY_VTRY_IO(c->count());
  Register* r = TRY(state.reg(k->target_reg));
  r->set_value(Value::integer(static_cast<std::int64_t>(n)));
  return advance(state);
}

Step op_sequence(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::Sequence>(i));
  if (k->cursor_id >= state.sequence_counters.size()) {
    return ombry::err(VarloError::internal("cursor id out of range"));
  }
  const std::uint64_t n = state.sequence_counters[k->cursor_id]++;
  TRY(state.reg(k->target_reg))->set_value(Value::integer(static_cast<std::int64_t>(n)));
  return advance(state);
}

Step op_sequence_test(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::SequenceTest>(i));
  if (k->cursor_id >= state.sequence_counters.size()) {
    return ombry::err(VarloError::internal("cursor id out of range"));
  }
  if (state.sequence_counters[k->cursor_id]++ == 0) return jump_to(state, k->target_pc);
  return advance(state);
}

Step op_column(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::Column>(i));
  Cursor* cur = TRY(state.cursor(k->cursor_id));
  Value out = Value::null();
  if (IndexMethodCursor* m = cur->as_index_method(); m && !cur->null_row) {
    out = OMBRY_VTRY_IO(m->query_column(k->column));
    TRY(state.reg(k->dest))->set_value(std::move(out));
    return advance(state);
  }
  if (!cur->null_row) {
    if (cur->kind() == Cursor::Kind::BTree && !cur->as_btree()->has_record()) {
      out = Value::null();
    } else {
      const types::ImmutableRecord* rec = OMBRY_VTRY_IO(current_record(state, k->cursor_id));
      // The record's header is walked once per row, however many of its
      // columns are read; an unusual header goes the checked way below.
      std::optional<column_spot::Spot> spot;
      if (rec && !rec->is_invalidated()) spot = rec->column_spot(k->column);
      if (spot && spot->absent) {
        if (k->default_) out = *k->default_;
      } else if (rec && (spot || k->column < rec->column_count())) {
        std::optional<types::ValueRef> quick;
        if (spot) quick = column_spot::quick_value(rec->get_payload(), *spot);
        if (spot && !quick) TRY(column_spot::check(rec->get_payload(), *spot));
        const types::ValueRef v = quick ? *quick
                                  : spot
                                      ? TRY(types::codec::read_value_serial_type(
                                                rec->get_payload().subspan(spot->at), spot->serial))
                                            .first
                                      : TRY(rec->get_value(k->column));
        // Written over what the register holds: a scan allocates nothing
        // per row for numbers, nor for text and blobs no longer than before.
        TRY(state.reg(k->dest))->assign_ref(v);
        return advance(state);
      } else {
        // Past the end of a header the quick walk did not answer: a column
        // is absent only from a sound record, and the checked reader names
        // the damage of any other.
        if (rec && !spot && !rec->is_invalidated()) TRY(rec->get_values());
        if (k->default_) out = *k->default_;
      }
    }
  }
  (void)program;
  TRY(state.reg(k->dest))->set_value(std::move(out));
  return advance(state);
}

Step op_column_has_field(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::ColumnHasField>(i));
  const types::ImmutableRecord* rec = OMBRY_VTRY_IO(current_record(state, k->cursor_id));
  if (rec && k->column < rec->column_count()) return jump_to(state, k->target_pc);
  return advance(state);
}

Step op_row_data(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::RowData>(i));
  const types::ImmutableRecord* rec = OMBRY_VTRY_IO(current_record(state, k->cursor_id));
  if (!rec) return ombry::err(VarloError::internal("RowData on a cursor without a row"));
  TRY(TRY(state.reg(k->dest))->assign_record(*rec));
  return advance(state);
}

Step op_row_id(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::RowId>(i));
  Cursor* cur = TRY(state.cursor(k->cursor_id));
  Value out = Value::null();
  if (IndexMethodCursor* m = cur->as_index_method(); m && !cur->null_row) {
    auto rowid = OMBRY_VTRY_IO(m->query_rowid());
    if (rowid) out = Value::integer(*rowid);
    TRY(state.reg(k->dest))->set_value(std::move(out));
    return advance(state);
  }
  // A B-tree row, written in place: the per-row case of every scan.
  if (CursorTrait* b = cur->as_btree(); b && !cur->null_row && !cur->as_virtual()) {
    auto rowid = OMBRY_VTRY_IO(b->rowid());
    Register* dest = TRY(state.reg(k->dest));
    if (rowid) {
      dest->set_integer(*rowid);
    } else {
      dest->assign_ref(types::ValueRef::null());
    }
    return advance(state);
  }
  if (const VirtualCursor* v = cur->as_virtual(); v && !cur->null_row) {
    // A module without rowids answers 0.
    const std::int64_t rowid = TRY(virtual_cursor_rowid(*v));
    if (rowid != 0) out = Value::integer(rowid);
  }
  if (!cur->null_row && cur->as_btree()) {
    auto rowid = OMBRY_VTRY_IO(cur->as_btree()->rowid());
    if (rowid) out = Value::integer(*rowid);
  }
  TRY(state.reg(k->dest))->set_value(std::move(out));
  return advance(state);
}

Step op_idx_row_id(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::IdxRowId>(i));
  Cursor* cur = TRY(state.cursor(k->cursor_id));
  Value out = Value::null();
  if (!cur->null_row && cur->as_btree()) {
    const types::ImmutableRecord* rec = OMBRY_VTRY_IO(cur->as_btree()->record());
    if (rec) {
      // The rowid is the entry's last column: found without decoding the
      // columns before it when the record is well formed.
      const auto spot =
          rec->is_invalidated() ? std::nullopt : column_spot::locate_last(rec->get_payload());
      if (spot) {
        const auto [v, used] = TRY(types::codec::read_value_serial_type(
            rec->get_payload().subspan(spot->at), spot->serial));
        (void)used;
        if (v.is_integer()) {
          TRY(state.reg(k->dest))->assign_ref(v);
          return advance(state);
        }
      } else {
        auto last = TRY(types::immutable_record::last_value(rec->get_payload()));
        if (last && last->is_integer()) out = last->to_owned();
      }
    }
  }
  TRY(state.reg(k->dest))->set_value(std::move(out));
  return advance(state);
}

// Whether the rows a write changes in `table` through `c` must reach a
// circuit-kept view: one check of a process-wide flag while there is none.
bool watched_by_view(const Program& program, const std::string& table, const CursorTrait& c) {
  if (!schema::circuit_views_built() || !program.connection || table.empty()) return false;
  if (c.root_page() == 1 || !program.connection->view_reads_table(table)) return false;
  // Views read the main database's tables: a temp or attached table of
  // the same name is not one of them.
  const auto port = std::dynamic_pointer_cast<storage::btree::PagerAdapter>(c.get_pager());
  return !port || port->pager() == program.connection->pager_for_database(0);
}

Step op_insert(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::Insert>(i));
  CursorTrait* c = TRY(state.btree_cursor(k->cursor));
  auto key = TRY(state.value_at(k->key_reg));
  auto rowid = key.as_integer();
  if (!rowid) return ombry::err(VarloError::internal("Insert key register holds no integer"));
  Register* rr = TRY(state.reg(k->record_reg));
  types::ImmutableRecord built;
  const types::ImmutableRecord* record = nullptr;
  if (rr->is_record()) {
    record = &rr->record();
  } else {
    auto v = TRY(rr->get_value());
    built = TRY(types::ImmutableRecord::from_values({v}));
    record = &built;
  }
  // Under a circuit-kept view the row this write replaces (an UPDATE, a
  // REPLACE) leaves the view before the new one comes in.
  const bool watched = watched_by_view(program, k->table_name, *c);
  if (watched && state.insn_phase == 0) {
    state.view_old_row.reset();
    if (OMBRY_VTRY_IO(c->exists(Value::integer(*rowid)))) {
      const types::ImmutableRecord* old = OMBRY_VTRY_IO(c->record());
      if (old) state.view_old_row.emplace(*rowid, *old);
    }
    state.insn_phase = 1;
  }
  if (k->flag.has(InsertFlags::REQUIRE_SEEK) && state.insn_phase == 0) {
    OMBRY_VTRY_IO(c->seek(types::SeekKey::table_rowid(*rowid), SeekOp::ge(true)));
    state.insn_phase = 1;
  }
  OMBRY_VTRY_IO(c->insert(BTreeKey::table_rowid(*rowid, record)));
  state.insn_phase = 0;
  if (watched) {
    if (auto old = std::move(state.view_old_row)) {
      state.view_old_row.reset();
      TRY(program.connection->record_view_change(k->table_name, old->first, old->second, -1));
    }
    TRY(program.connection->record_view_change(k->table_name, *rowid, *record, 1));
  }
  // The engine's own writes (schema rows, sequence values) say so by flag;
  // a statement's own INSERT INTO sqlite_sequence counts like any other.
  const bool unreported = k->flag.has(InsertFlags::NOT_REPORTED) || c->root_page() == 1;
  if (!unreported) {
    if (!k->flag.has(InsertFlags::KEEP_LAST_ROWID) && program.connection) {
      program.connection->set_last_insert_rowid(*rowid);
    }
    if (!k->flag.has(InsertFlags::NOT_COUNTED)) {
      if (!k->flag.has(InsertFlags::TOTAL_ONLY)) state.n_change.fetch_add(1);
      state.pending_total_changes.fetch_add(1);
    }
  }
  return advance(state);
}

Step op_delete(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::Delete>(i));
  CursorTrait* c = TRY(state.btree_cursor(k->cursor_id));
  const bool watched = watched_by_view(program, k->table_name, *c);
  if (watched && state.insn_phase == 0) {
    state.view_old_row.reset();
    const auto rowid = OMBRY_VTRY_IO(c->rowid());
    const types::ImmutableRecord* old = OMBRY_VTRY_IO(c->record());
    if (rowid && old) state.view_old_row.emplace(*rowid, *old);
    state.insn_phase = 1;
  }
  OMBRY_VTRY_IO(c->delete_entry());
  if (watched) {
    state.insn_phase = 0;
    if (auto old = std::move(state.view_old_row)) {
      state.view_old_row.reset();
      TRY(program.connection->record_view_change(k->table_name, old->first, old->second, -1));
    }
  }
  // A Delete that names no table drops an entry of a working index (a
  // bounded ORDER BY ... LIMIT set): no row of the statement's changes.
  if (!k->is_part_of_update && c->root_page() != 1 && !k->table_name.empty()) {
    state.n_change.fetch_add(1);
    state.pending_total_changes.fetch_add(1);
  }
  return advance(state);
}

Step op_idx_insert(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::IdxInsert>(i));
  if (IndexMethodCursor* m = TRY(state.cursor(k->cursor_id))->as_index_method()) {
    if (!k->unpacked_start || !k->unpacked_count) {
      return ombry::err(VarloError::internal("IndexMethod must receive unpacked values"));
    }
    auto values = TRY(index_method_key_values(state, *k->unpacked_start, *k->unpacked_count));
    OMBRY_VTRY_IO(m->insert(values));
    if (k->flags.has(IdxInsertFlags::NCHANGE)) {
      state.n_change.fetch_add(1);
      state.pending_total_changes.fetch_add(1);
    }
    return advance(state);
  }
  CursorTrait* c = TRY(state.btree_cursor(k->cursor_id));
  Register* r = TRY(state.reg(k->record_reg));
  if (!r->is_record())
    return ombry::err(VarloError::internal("IdxInsert register holds no record"));
  // The cursor may sit anywhere (or nowhere, after a NoConflict that saw a
  // NULL and never sought), so place it on the key before writing. After a
  // SeekEnd (an index fill from sorted input) an entry past the last one is
  // written where the cursor stands.
  // Phase 2 marks an append: nothing reads the cursor before the next
  // SeekEnd, so a balance need not seek it back onto the entry.
  if (state.insn_phase == 0) {
    const bool appends = OMBRY_VTRY_IO(c->appends_after_last(r->record()));
    if (!appends) OMBRY_VTRY_IO(c->seek(types::SeekKey::index_key(r->record()), SeekOp::ge(true)));
    state.insn_phase = appends ? 2 : 1;
  }
  if (state.insn_phase == 2) {
    OMBRY_VTRY_IO(c->insert_appended(BTreeKey::index_key(r->record())));
  } else {
    OMBRY_VTRY_IO(c->insert(BTreeKey::index_key(r->record())));
  }
  state.insn_phase = 0;
  if (k->flags.has(IdxInsertFlags::NCHANGE)) {
    state.n_change.fetch_add(1);
    state.pending_total_changes.fetch_add(1);
  }
  return advance(state);
}

Step op_idx_delete(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::IdxDelete>(i));
  if (IndexMethodCursor* m = TRY(state.cursor(k->cursor_id))->as_index_method()) {
    auto values = TRY(index_method_key_values(state, k->start_reg, k->num_regs));
    OMBRY_VTRY_IO(m->remove(values));
    return advance(state);
  }
  CursorTrait* c = TRY(state.btree_cursor(k->cursor_id));
  if (state.insn_phase < 2) {
    const bool found =
        OMBRY_VTRY_IO(index_has_key(state, k->cursor_id, k->start_reg, k->num_regs, false));
    if (!found) {
      if (k->raise_error_if_no_matching_entry) {
        return ombry::err(VarloError::corrupt("IdxDelete: no matching index entry found"));
      }
      return advance(state);
    }
    state.insn_phase = 2;
  }
  OMBRY_VTRY_IO(c->delete_entry());
  state.insn_phase = 0;
  return advance(state);
}

// Once the largest rowid is taken, rowids are drawn at random among the
// unused ones; an AUTOINCREMENT table (a sequence register given) never
// goes back, so for it the space is full.
constexpr int kNewRowidRandomAttempts = 100;

Step op_new_rowid(const Program&, ProgramState& state, const Insn& i, const Pager& pager) {
  const auto* k = TRY(insn_of<insn::NewRowid>(i));
  CursorTrait* c = TRY(state.btree_cursor(k->cursor));
  auto database_full = [] {
    return ombry::err(VarloError::database_full("database or disk is full"));
  };
  // Under the multi-version store the rowid comes from the table's allocator,
  // which every transaction shares: concurrent inserters see only their own
  // rows, so the largest visible rowid would hand the same one out twice.
  // Phase 5 holds the allocator's lock while it is found for the first time
  // by a seek to the last row; phase 6 reads that row's rowid.
  if (c->is_mvcc() && state.insn_phase != 2 && state.insn_phase != 3) {
    auto* mv = static_cast<mvcc::MvccLazyCursor*>(c);  // NOLINT(*-static-cast-downcast): is_mvcc
    // AUTOINCREMENT: the largest rowid the table ever had.
    std::optional<std::int64_t> floor;
    if (k->prev_largest_reg != 0) floor = TRY(state.value_at(k->prev_largest_reg)).as_integer();
    if (state.insn_phase == 0) {
      // Another allocation holds the lock: step again later.
      if (!mv->begin_new_rowid()) return InsnFunctionStepResult::yield_io();
      state.insn_phase = 5;
    }
    const auto alloc = mv->rowid_allocator();
    auto release_on_error = [&](auto r) {
      if (!r.ok()) {
        mv->end_new_rowid();
        state.insn_phase = 0;
      }
      return r;
    };
    if (!alloc->initialized.load()) {
      if (state.insn_phase == 5) {
        OMBRY_VTRY_IO(release_on_error(c->seek_to_last()));
        state.insn_phase = 6;
      }
      std::optional<std::int64_t> last;
      if (!c->is_empty() && c->has_record()) last = OMBRY_VTRY_IO(release_on_error(c->rowid()));
      alloc->initialize(last);
    }
    if (floor && *floor > 0) alloc->raise(*floor);
    const auto next = alloc->get_next_rowid();
    mv->end_new_rowid();
    state.insn_phase = 0;
    if (next) {
      TRY(state.reg(k->rowid_reg))->set_value(Value::integer(next->first));
      return advance(state);
    }
    // An AUTOINCREMENT table never goes back; any other looks at random.
    if (k->prev_largest_reg != 0) return database_full();
    ActiveOpState* slot = TRY(state.active_op_state.get(ActiveOpState::Kind::NewRowid));
    slot->step = 0;
    state.insn_phase = 2;
  }
  if (state.insn_phase == 0) {
    OMBRY_VTRY_IO(c->seek_to_last());
    state.insn_phase = 1;
  }
  if (state.insn_phase == 1) {
    std::int64_t next = 1;
    bool exhausted = false;
    if (!c->is_empty() && c->has_record()) {
      auto last = OMBRY_VTRY_IO(c->rowid());
      if (last) {
        exhausted = *last == INT64_MAX;
        if (!exhausted) next = *last + 1;
      }
    }
    if (k->prev_largest_reg != 0) {
      if (exhausted) {
        state.insn_phase = 0;
        return database_full();
      }
      auto prev = TRY(state.value_at(k->prev_largest_reg));
      if (auto p = prev.as_integer(); p && *p >= next) {
        if (*p == INT64_MAX) {
          state.insn_phase = 0;
          return database_full();
        }
        next = *p + 1;
      }
    }
    if (!exhausted) {
      state.insn_phase = 0;
      TRY(state.reg(k->rowid_reg))->set_value(Value::integer(next));
      return advance(state);
    }
    ActiveOpState* slot = TRY(state.active_op_state.get(ActiveOpState::Kind::NewRowid));
    slot->step = 0;
    state.insn_phase = 2;
  }
  // Random candidates, each probed; the slot keeps the attempt count and
  // the candidate across I/O waits.
  ActiveOpState* slot = TRY(state.active_op_state.get(ActiveOpState::Kind::NewRowid));
  while (true) {
    if (state.insn_phase == 2) {
      if (slot->step >= kNewRowidRandomAttempts) {
        state.active_op_state.clear();
        state.insn_phase = 0;
        return ombry::err(VarloError::database_full(
            "Unable to find an unused rowid after 100 attempts - database is probably full"));
      }
      if (!pager) return ombry::err(VarloError::internal("NewRowid without a pager"));
      const auto r = static_cast<std::uint64_t>(pager->io().generate_random_number());
      slot->a = static_cast<std::int64_t>(r & 0x3FFFFFFFFFFFFFFFULL) + 1;
      state.insn_phase = 3;
    }
    const bool taken = OMBRY_VTRY_IO(c->exists(Value::integer(slot->a)));
    if (!taken) break;
    ++slot->step;
    state.insn_phase = 2;
  }
  const std::int64_t chosen = slot->a;
  state.active_op_state.clear();
  state.insn_phase = 0;
  TRY(state.reg(k->rowid_reg))->set_value(Value::integer(chosen));
  return advance(state);
}

Step op_sorter_open(const Program& program, ProgramState& state, const Insn& i,
                    const Pager& pager) {
  const auto* k = TRY(insn_of<insn::SorterOpen>(i));
  TRY(check_slot(program, state, k->cursor_id));
  std::vector<types::KeyInfo> key_info;
  for (const auto& s : k->order_collations_nulls) {
    types::KeyInfo ki;
    ki.sort_order = s.order;
    ki.collation = s.collation ? *s.collation : types::CollationSeq::binary();
    ki.nulls_order = s.nulls;
    key_info.push_back(ki);
  }
  // Keys under the connection's own collations compare through them; each
  // is looked up once here, so the sort itself cannot fail on a lookup.
  std::vector<Sorter::TextOrder> orders(key_info.size());
  bool any_own = false;
  for (std::size_t n = 0; n < key_info.size(); ++n) {
    const types::CollationSeq coll = key_info[n].collation;
    if (coll.kind() != types::CollationSeq::Kind::Custom) continue;
    if (!state.collations) {
      return ombry::err(VarloError::parse("no such collation sequence: " + coll.name()));
    }
    std::shared_ptr<const ExternalCollation> ext =
        TRY(state.collations->get_external_collation(coll));
    orders[n] = [ext](std::string_view a, std::string_view b) {
      return ext->order(types::ValueRef::text(a), types::ValueRef::text(b));
    };
    any_own = true;
  }
  // The budget of the default cache size; runs are read a page at a time.
  std::size_t page = 4096;
  if (pager && pager->page_size_bytes() > 0) page = pager->page_size_bytes();
  auto sorter =
      std::make_unique<Sorter>(std::move(key_info), k->columns, Sorter::kDefaultBudget, page,
                               pager ? pager->io_ref() : nullptr, io::TempStore::Default);
  if (any_own) sorter->set_text_orders(std::move(orders));
  state.cursors[k->cursor_id] = Cursor::sorter(std::move(sorter));
  return advance(state);
}

namespace {
VResult<Sorter*> sorter_of(ProgramState& state, std::size_t id) {
  Cursor* c = TRY(state.cursor(id));
  if (!c->as_sorter()) return ombry::err(VarloError::internal("cursor is not a sorter"));
  return c->as_sorter();
}
}  // namespace

Step op_sorter_insert(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::SorterInsert>(i));
  Sorter* s = TRY(sorter_of(state, k->cursor_id));
  Register* r = TRY(state.reg(k->record_reg));
  if (!r->is_record()) return ombry::err(VarloError::internal("SorterInsert needs a record"));
  OMBRY_VTRY_IO(s->insert(r->record()));
  return advance(state);
}

Step op_sorter_sort(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::SorterSort>(i));
  Sorter* s = TRY(sorter_of(state, k->cursor_id));
  if (s->empty()) return jump_to(state, k->pc_if_empty);
  OMBRY_VTRY_IO(s->sort());
  if (!s->has_current()) return jump_to(state, k->pc_if_empty);
  return advance(state);
}

Step op_sorter_data(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::SorterData>(i));
  Sorter* s = TRY(sorter_of(state, k->cursor_id));
  if (!s->current()) return ombry::err(VarloError::internal("SorterData without a record"));
  TRY(TRY(state.reg(k->dest_reg))->assign_record(*s->current()));
  if (k->pseudo_cursor < state.cursors.size() && state.cursors[k->pseudo_cursor]) {
    state.cursors[k->pseudo_cursor]->null_row = false;
  }
  return advance(state);
}

Step op_sorter_next(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::SorterNext>(i));
  Sorter* s = TRY(sorter_of(state, k->cursor_id));
  OMBRY_VTRY_IO(s->next());
  if (s->has_current()) return jump_to(state, k->pc_if_next);
  return advance(state);
}

Step op_sorter_compare(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::SorterCompare>(i));
  Sorter* s = TRY(sorter_of(state, k->cursor_id));
  Register* r = TRY(state.reg(k->sorted_record_reg));
  if (!s->current() || !r->is_record()) return jump_to(state, k->pc_when_nonequal);
  // The first keys of both records, walked together; a NULL in the sorted
  // record's key makes it distinct from every other key.
  auto ia = TRY(types::ValueIterator::create(s->current()->get_payload()));
  auto ib = TRY(types::ValueIterator::create(r->record().get_payload()));
  const auto& info = s->key_info();
  for (std::size_t n = 0; n < k->num_regs; ++n) {
    auto a = ia.next();
    auto b = ib.next();
    if (!a && !b) break;
    if (!a || !b) return jump_to(state, k->pc_when_nonequal);
    const ValueRef va = TRY(std::move(*a));
    const ValueRef vb = TRY(std::move(*b));
    if (va.is_null()) return jump_to(state, k->pc_when_nonequal);
    const types::CollationSeq coll =
        n < info.size() ? info[n].collation : types::CollationSeq::binary();
    if (types::compare_immutable_single(va, vb, coll) != 0) {
      return jump_to(state, k->pc_when_nonequal);
    }
  }
  return advance(state);
}

Step op_reset_sorter(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::ResetSorter>(i));
  Cursor* c = TRY(state.cursor(k->cursor_id));
  if (c->as_sorter()) {
    c->as_sorter()->reset();
  } else if (c->as_btree()) {
    OMBRY_VTRY_IO(c->as_btree()->clear_btree());
  }
  return advance(state);
}

}  // namespace qorda_core::vdbe

// The connection's side of the materialized views kept by their circuits:
// the row-change instructions hand over each row they write or remove in
// a table such a view reads, recorded here per view and per table for the
// open transaction; a statement undone alone withdraws what it recorded
// (newest first, through the change log); the commit runs every touched
// view's changes through its circuit into its rows and state before the
// pager commits; a rollback drops them. Reads of such a view go through a
// cursor that merges the recorded changes into the stored rows, and a new
// view is filled from its base tables through the same circuit.
#include <algorithm>
#include <mutex>
#include <utility>

#include "engine/core/connection/connection.h"
#include "engine/core/incremental/incremental_view.h"
#include "engine/core/incremental/view_commit.h"
#include "engine/core/incremental/view_read_cursor.h"
#include "engine/core/incremental/view_rows_writer.h"
#include "engine/core/incremental/view_tx_state.h"
#include "engine/core/io/io.h"
#include "engine/core/schema/ident.h"
#include "engine/core/storage/btree/btree_cursor.h"
#include "engine/core/storage/btree/pager_adapter.h"
#include "engine/core/types/compare.h"
#include "engine/core/vdbe/affinity/affinity.h"
#include "engine/core/vdbe/constant_default.h"

namespace qorda_core {

namespace inc = incremental;
using io::IOResult;

struct Connection::ViewChanges {
  inc::AllViewsTxState all;
  // Every recorded entry in order (the view's state and the table it went
  // to), so a mark, the log's length, can be gone back to.
  std::vector<std::pair<std::shared_ptr<inc::ViewTransactionState>, std::string>> log;
};

namespace {

// The view, when it is one the circuit keeps.
std::shared_ptr<schema::LockedIncrementalView> circuit_view(const schema::Schema& catalogue,
                                                            std::string_view name) {
  auto locked = catalogue.get_materialized_view(name);
  if (!locked || !locked->circuit_kept || !locked->view) return nullptr;
  return locked;
}

// The cursors on a view's state table and its index, whose waits block on
// the pager's I/O.
VResult<inc::DbspStateCursors> open_state_cursors(const std::shared_ptr<storage::Pager>& pager,
                                                  const inc::IncrementalView& view) {
  auto port = std::make_shared<storage::btree::PagerAdapter>(pager);
  // The index is unique on (operator id, zset id, element id), ascending
  // and without collation, then the rowid.
  auto info = std::make_shared<types::IndexInfo>();
  info->key_info.assign(4, types::KeyInfo{});
  info->has_rowid = true;
  info->num_cols = 4;
  info->is_unique = true;
  inc::DbspStateCursors c;
  c.table_cursor = TRY(storage::btree::BTreeCursor::create(
      port, static_cast<storage::PageNumber>(view.state_root_page())));
  c.index_cursor = TRY(storage::btree::BTreeCursor::create_index(
      port, static_cast<storage::PageNumber>(view.state_index_root_page()), std::move(info)));
  io::IO* io = &pager->io();
  c.wait = [io](io::IOCompletions& pending) -> VResult<void> { return pending.wait(*io); };
  return c;
}

// A stored table row as the circuit reads it: every column in order, the
// rowid alias holding the rowid, a stored generated column from its slot,
// a column added after the row was written holding its default as a read
// of it gives, a real column's value as a real.
VResult<std::vector<types::Value>> table_row(const schema::BTreeTable& table, std::int64_t rowid,
                                             const types::ImmutableRecord& record) {
  std::vector<types::Value> stored =
      TRY(types::immutable_record::values_owned(record.get_payload()));
  const auto& slots = table.logical_to_physical_map;
  const bool in_order = slots.empty() || !table.has_virtual_columns;
  std::vector<types::Value> values;
  if (in_order && stored.size() >= table.columns.size()) {
    values = std::move(stored);
    values.resize(table.columns.size());
  } else {
    values.reserve(table.columns.size());
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
      const std::size_t slot = i < slots.size() ? slots[i] : i;
      if (slot < stored.size()) {
        values.push_back(stored[slot]);
        continue;
      }
      const schema::Column& c = table.columns[i];
      types::Value fallback = types::Value::null();
      if (c.default_value) {
        if (auto v = vdbe::eval_constant_default_value(*c.default_value->get()); v.ok()) {
          auto converted = c.affinity().convert(v.value().as_ref());
          fallback = converted ? std::move(*converted) : std::move(v.value());
        }
      }
      values.push_back(std::move(fallback));
    }
  }
  // A real column's integral values may be stored as integers; a read
  // gives them back as reals.
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i].is_integer() &&
        table.columns[i].affinity().kind() == vdbe::Affinity::Kind::Real) {
      values[i] = types::Value::from_f64(static_cast<double>(*values[i].as_integer()));
    }
  }
  if (auto alias = table.rowid_alias_column(); alias && *alias < values.size()) {
    values[*alias] = types::Value::integer(rowid);
  }
  return values;
}

}  // namespace

bool Connection::view_reads_table(std::string_view table) const {
  if (table.empty()) return false;
  const auto catalogue = schema(0);
  if (!catalogue) return false;
  const auto* views = catalogue->dependent_materialized_views(schema::normalize_ident(table));
  if (views == nullptr) return false;
  for (const auto& v : *views) {
    if (circuit_view(*catalogue, v)) return true;
  }
  return false;
}

VResult<void> Connection::record_view_change(std::string_view table, std::int64_t rowid,
                                             const types::ImmutableRecord& record,
                                             std::int64_t weight) {
  const auto catalogue = schema(0);
  if (!catalogue) return {};
  const std::string lowered = schema::normalize_ident(table);
  const auto* views = catalogue->dependent_materialized_views(lowered);
  if (views == nullptr) return {};
  std::shared_ptr<const schema::BTreeTable> base;
  std::vector<types::Value> values;
  std::vector<std::string> done;
  for (const auto& v : *views) {
    if (!circuit_view(*catalogue, v)) continue;
    if (std::find(done.begin(), done.end(), v) != done.end()) continue;
    done.push_back(v);
    if (!base) {
      base = catalogue->get_btree_table(lowered);
      if (!base) return {};
      values = TRY(table_row(*base, rowid, record));
    }
    if (!view_changes_) view_changes_ = std::make_shared<ViewChanges>();
    auto state = view_changes_->all.get_or_create(v);
    if (weight > 0) {
      state->insert(base->name, rowid, values);
    } else {
      state->remove(base->name, rowid, values);
    }
    view_changes_->log.emplace_back(std::move(state), base->name);
  }
  return {};
}

std::uint64_t Connection::view_changes_mark() const {
  return view_changes_ ? view_changes_->log.size() : 0;
}

void Connection::rollback_view_changes_to(std::uint64_t mark) {
  if (!view_changes_) return;
  auto& log = view_changes_->log;
  while (log.size() > mark) {
    log.back().first->drop_last(log.back().second);
    log.pop_back();
  }
}

void Connection::clear_view_changes() {
  if (!view_changes_) return;
  inc::ViewCommitMerge::rollback(view_changes_->all);
  view_changes_->log.clear();
}

VResult<void> Connection::commit_view_changes() {
  if (!view_changes_ || view_changes_->all.empty()) return {};
  const auto catalogue = schema(0);
  const auto main = pager();
  if (!catalogue || !main) return {};
  auto port = std::make_shared<storage::btree::PagerAdapter>(main);
  auto open = [&](const std::string& name) -> VResult<std::optional<inc::ViewCommitAccess>> {
    auto locked = circuit_view(*catalogue, name);
    if (!locked) return std::optional<inc::ViewCommitAccess>();
    const inc::IncrementalView& view = *locked->view;
    if (view.root_page() == 0) {
      return ombry::err(
          VarloError::internal("Materialized view should have a root page | view_name=" + name));
    }
    inc::ViewCommitAccess access;
    access.view = locked;
    access.rows = TRY(storage::btree::BTreeCursor::create(
        port, static_cast<storage::PageNumber>(view.root_page())));
    access.state = TRY(open_state_cursors(main, view));
    access.weight = inc::StoredWeight::LastColumn;
    if (mv_tx_) {
      // In multi-version mode the view's rows and state are written through
      // the store's transaction, like the tables' rows.
      access.rows = TRY(wrap_for_mv_tx(view.root_page(), std::move(access.rows)));
      access.state.table_cursor =
          TRY(wrap_for_mv_tx(view.state_root_page(), std::move(access.state.table_cursor)));
      access.state.index_cursor =
          TRY(wrap_for_mv_tx(view.state_index_root_page(), std::move(access.state.index_cursor)));
    }
    return std::optional<inc::ViewCommitAccess>(std::move(access));
  };
  inc::ViewCommitMerge merge;
  TRY(io::block(main->io(), [&] { return merge.step(view_changes_->all, open); }));
  view_changes_->log.clear();
  return {};
}

VResult<std::unique_ptr<storage::btree::CursorTrait>> Connection::open_view_read_cursor(
    std::string_view table, std::unique_ptr<storage::btree::CursorTrait> cursor) {
  const auto catalogue = schema(0);
  if (!catalogue) return cursor;
  auto locked = circuit_view(*catalogue, table);
  if (!locked) return cursor;
  // Only the view's own tree is read through the merge.
  if (static_cast<std::int64_t>(cursor->root_page()) != locked->view->root_page()) return cursor;
  const auto main = pager();
  if (!main) return cursor;
  if (!view_changes_) view_changes_ = std::make_shared<ViewChanges>();
  auto changes = view_changes_->all.get_or_create(schema::normalize_ident(table));
  inc::DbspStateCursors state = TRY(open_state_cursors(main, *locked->view));
  return std::unique_ptr<storage::btree::CursorTrait>(std::make_unique<inc::ViewReadCursor>(
      std::move(cursor), std::move(locked), std::move(changes), std::move(state)));
}

VResult<IOResult<void>> Connection::populate_materialized_view(std::string_view name,
                                                               storage::btree::CursorTrait& rows) {
  const auto catalogue = schema(0);
  if (!catalogue) return IOResult<void>();
  // A view that is not (or no longer) there is passed over.
  auto locked = circuit_view(*catalogue, name);
  if (!locked) return IOResult<void>();
  const auto main = pager();
  if (!main) return ombry::err(VarloError::internal("no main database to fill a view in"));
  const std::lock_guard<std::mutex> guard(locked->mutex);
  inc::IncrementalView& view = *locked->view;
  inc::DbspStateCursors state = TRY(open_state_cursors(main, view));
  io::IO& io = main->io();
  auto prepare = [this](std::string_view sql) { return prepare_nested_statement(sql); };
  auto write = [&](const inc::Delta& delta) -> VResult<IOResult<void>> {
    inc::ViewRowsWriter writer(delta, inc::StoredWeight::LastColumn);
    TRY(io::block(io, [&] { return writer.step(rows); }));
    return IOResult<void>();
  };
  TRY(io::block(io, [&] { return view.populate_from_table(prepare, write, &state); }));
  return IOResult<void>();
}

// The port hands each call to the connection.
VResult<void> ConnectionVmPort::record_view_change(std::string_view table, std::int64_t rowid,
                                                   const types::ImmutableRecord& record,
                                                   std::int64_t weight) {
  return conn_.record_view_change(table, rowid, record, weight);
}
bool ConnectionVmPort::view_reads_table(std::string_view table) const {
  return conn_.view_reads_table(table);
}
std::uint64_t ConnectionVmPort::view_changes_mark() const { return conn_.view_changes_mark(); }
void ConnectionVmPort::rollback_view_changes_to(std::uint64_t mark) {
  conn_.rollback_view_changes_to(mark);
}
VResult<void> ConnectionVmPort::commit_view_changes() { return conn_.commit_view_changes(); }
void ConnectionVmPort::clear_view_changes() { conn_.clear_view_changes(); }
VResult<std::unique_ptr<storage::btree::CursorTrait>> ConnectionVmPort::open_view_read_cursor(
    std::string_view table, std::unique_ptr<storage::btree::CursorTrait> cursor) {
  return conn_.open_view_read_cursor(table, std::move(cursor));
}
VResult<IOResult<void>> ConnectionVmPort::populate_materialized_view(
    std::string_view view, storage::btree::CursorTrait& rows) {
  return conn_.populate_materialized_view(view, rows);
}

}  // namespace qorda_core

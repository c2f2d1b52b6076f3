// The resumable schema rebuild: sqlite_schema is read through this
// connection's own statements, then the sequences, custom types and
// ANALYZE statistics that the schema table does not hold. Each phase keeps
// its statement and position across I/O waits, so nothing is read twice.
#include <array>
#include <utility>

#include "common/log.h"

#include "common/quote.h"
#include "engine/core/connection/builtin_vtabs.h"
#include "engine/core/connection/connection.h"
#include "engine/core/connection/database.h"
#include "engine/core/connection/schema_load.h"
#include "engine/core/connection/statement.h"
#include "engine/core/incremental/incremental_view.h"
#include "engine/core/schema/analyze_stats.h"
#include "engine/core/schema/schema.h"

namespace qorda_core {

namespace {

constexpr const char* kReparseTarget = "engine::lib::reparse";

// The quoted form of a table name inside double quotes.
std::string reparse_quoted_name(std::string_view name) { return ombry::quote::sql(name, '"'); }

// What a reader of a backing table says about itself in its errors.
std::string reparse_backing_prefix(std::string_view table, std::string_view sequence) {
  return "internal sequence backing table \"" + std::string(table) + "\" for sequence \"" +
         std::string(sequence) + "\"";
}

}  // namespace

struct ReparseSchemaInner {
  std::shared_ptr<Connection> conn;
  // The schema being built, owned here alone.
  std::shared_ptr<schema::Schema> schema;
  // The connection's schema before the rebuild: put back unless the
  // rebuild finished.
  std::shared_ptr<const schema::Schema> previous;
  std::vector<std::shared_ptr<const schema::VirtualTable>> preserved_vtabs;
  std::optional<KeptSequences> kept_sequences;
  ReparsePhase phase = ReparsePhase::Building;
  bool finished = false;

  // Building: "SELECT * FROM sqlite_schema".
  std::unique_ptr<Statement> rows;

  // Sequences: (backing table, sequence) pairs, computed on first entry.
  bool sequence_list_computed = false;
  std::vector<std::pair<std::string, std::string>> sequence_pairs;
  std::size_t sequence_index = 0;
  std::shared_ptr<const schema::Sequence> sequence_pending;
  std::unique_ptr<Statement> descriptor;
  std::optional<std::array<std::int64_t, 5>> descriptor_row;
  std::unique_ptr<Statement> watermark;
  std::optional<std::pair<std::int64_t, bool>> watermark_row;

  // CustomTypes.
  std::vector<std::string> type_sqls;
  std::unique_ptr<Statement> types;

  // RefreshAnalyzeStats.
  bool stats_started = false;
  std::unique_ptr<Statement> stats_query;
  std::shared_ptr<const schema::Schema> stats_schema;
  schema::AnalyzeStats stats;

  ReparseSchemaInner() = default;
  ReparseSchemaInner(const ReparseSchemaInner&) = delete;
  ReparseSchemaInner& operator=(const ReparseSchemaInner&) = delete;

  ~ReparseSchemaInner() {
    // The statements go first: they hold the connection's schema and
    // counters.
    rows.reset();
    descriptor.reset();
    watermark.reset();
    types.reset();
    stats_query.reset();
    if (!conn) return;
    if (!finished) {
      // A failed or abandoned rebuild must not leave the empty or partly
      // built schema behind: the connection compiles against it.
      std::unique_lock lock(conn->schema_lock_);
      conn->schema_ = previous;
    }
    conn->schema_reparse_in_progress_.store(false);
  }

  // Makes the connection compile against a copy of what is built so far.
  VResult<void> install_copy() {
    auto copy = schema::Schema::try_make_mut(schema);
    if (!copy.ok()) return ombry::err(VarloError::out_of_memory());
    std::unique_lock lock(conn->schema_lock_);
    conn->schema_ = std::move(copy).value();
    return {};
  }

  void drop_sequence_readers() {
    sequence_pending.reset();
    descriptor.reset();
    descriptor_row.reset();
    watermark.reset();
    watermark_row.reset();
  }
};

ReparseSchemaState::ReparseSchemaState() = default;
ReparseSchemaState::ReparseSchemaState(ReparseSchemaState&&) noexcept = default;
ReparseSchemaState& ReparseSchemaState::operator=(ReparseSchemaState&&) noexcept = default;
ReparseSchemaState::~ReparseSchemaState() = default;

std::optional<ReparsePhase> ReparseSchemaState::phase() const {
  if (!inner) return std::nullopt;
  return inner->phase;
}

namespace {

using ReparseStep = VResult<io::IOResult<void>>;

// The completion a statement that answered IO waits for; a yield when it
// left none (a busy wait), so the caller calls again at once.
io::IOResult<void> reparse_pending_io(Statement& stmt) {
  if (auto pending = stmt.take_pending_io()) return io::IOResult<void>(std::move(*pending));
  io::Completion yield = io::Completion::new_yield();
  yield.complete(0);
  return io::IOResult<void>::IO(std::move(yield));
}

// The error of an Interrupt or Busy answer.
VarloError reparse_stop_error(StepResult r) {
  return r == StepResult::Interrupt ? VarloError::interrupt() : VarloError::busy();
}

// Reads the first row of a sequence's backing table: its descriptor.
ReparseStep reparse_read_descriptor(ReparseSchemaInner& in, const std::string& table,
                                    const std::string& sequence) {
  const std::string prefix = reparse_backing_prefix(table, sequence);
  if (!in.descriptor) {
    auto stmt = in.conn->prepare("SELECT start, inc, min, max, cycle FROM " +
                                 reparse_quoted_name(table) + " LIMIT 1");
    if (!stmt.ok()) {
      return ombry::err(VarloError::corrupt(
          prefix + ": cannot prepare descriptor SELECT: " + stmt.error().to_string()));
    }
    in.descriptor = std::move(stmt).value();
    in.descriptor_row.reset();
  }
  auto failed = [&](const VarloError& e) {
    return ombry::err(
        VarloError::corrupt(prefix + ": descriptor row read failed: " + e.to_string()));
  };
  for (;;) {
    auto stepped = in.descriptor->step();
    if (!stepped.ok()) return failed(stepped.error());
    switch (stepped.value()) {
      case StepResult::Row: {
        std::array<std::int64_t, 5> got{};
        for (std::size_t i = 0; i < got.size(); ++i) {
          const types::ValueRef v = in.descriptor->column_value(i);
          if (!v.is_integer()) return failed(VarloError::conversion("Expected integer value"));
          got[i] = *v.as_integer();
        }
        in.descriptor_row = got;
        break;
      }
      case StepResult::IO:
        return reparse_pending_io(*in.descriptor);
      case StepResult::Interrupt:
      case StepResult::Busy:
        return failed(reparse_stop_error(stepped.value()));
      case StepResult::Done:
        return io::IOResult<void>();
    }
  }
}

// Reads the row the sequence goes on from: the highest value, the lowest
// for a descending sequence.
ReparseStep reparse_read_watermark(ReparseSchemaInner& in, const std::string& table,
                                   const schema::Sequence& sequence) {
  const std::string prefix = reparse_backing_prefix(table, sequence.name);
  if (!in.watermark) {
    auto stmt = in.conn->prepare("SELECT value, is_called FROM " + reparse_quoted_name(table) +
                                 " ORDER BY value " + (sequence.increment < 0 ? "ASC" : "DESC") +
                                 " LIMIT 1");
    if (!stmt.ok()) {
      return ombry::err(VarloError::corrupt(
          prefix + ": cannot prepare watermark SELECT: " + stmt.error().to_string()));
    }
    in.watermark = std::move(stmt).value();
    in.watermark_row.reset();
  }
  auto failed = [&](const VarloError& e) {
    return ombry::err(
        VarloError::corrupt(prefix + ": watermark row read failed: " + e.to_string()));
  };
  for (;;) {
    auto stepped = in.watermark->step();
    if (!stepped.ok()) return failed(stepped.error());
    switch (stepped.value()) {
      case StepResult::Row: {
        const types::ValueRef value = in.watermark->column_value(0);
        const types::ValueRef called = in.watermark->column_value(1);
        if (!value.is_integer() || !called.is_integer()) {
          return failed(VarloError::conversion("Expected integer value"));
        }
        in.watermark_row = std::make_pair(*value.as_integer(), *called.as_integer() != 0);
        break;
      }
      case StepResult::IO:
        return reparse_pending_io(*in.watermark);
      case StepResult::Interrupt:
      case StepResult::Busy:
        return failed(reparse_stop_error(stepped.value()));
      case StepResult::Done:
        return io::IOResult<void>();
    }
  }
}

// Phase Building: every row of sqlite_schema into the schema being built.
ReparseStep reparse_building(ReparseSchemaInner& in) {
  Connection& conn = *in.conn;
  if (!in.rows) fatal("ParseSchemaRowsState not initialized");
  const SchemaLoadExtras extras = schema_load_extras(conn);
  for (;;) {
    const StepResult r = TRY(in.rows->step());
    if (r == StepResult::IO) return reparse_pending_io(*in.rows);
    if (r == StepResult::Interrupt || r == StepResult::Busy) {
      return ombry::err(reparse_stop_error(r));
    }
    if (r == StepResult::Done) break;
    Statement& s = *in.rows;
    if (s.column_count() < 5) fatal("row should be present");
    const types::ValueRef type = s.column_value(0);
    const types::ValueRef name = s.column_value(1);
    const types::ValueRef tbl_name = s.column_value(2);
    const types::ValueRef root = s.column_value(3);
    const types::ValueRef sql = s.column_value(4);
    if (!type.is_text() || !name.is_text() || !tbl_name.is_text()) {
      return ombry::err(VarloError::conversion("Expected text value"));
    }
    if (!root.is_integer()) return ombry::err(VarloError::conversion("Expected integer value"));
    std::optional<std::string_view> text;
    if (sql.is_text()) text = sql.text_view();
    const Connection::CompileSymbols symbols(conn);
    TRY(in.schema->handle_schema_row(type.text_view(), name.text_view(), tbl_name.text_view(),
                                     *root.as_integer(), text, extras.connect));
  }
  {
    // Indexes USING a method bind to this connection's methods.
    const Connection::CompileSymbols symbols(conn);
    const functions::SymbolTable& syms = functions::current_symbols();
    TRY(in.schema->populate_indices([&syms](std::string_view method) {
      auto it = syms.index_methods.find(std::string(method));
      return it == syms.index_methods.end() ? nullptr : it->second;
    }));
    // Materialized views are built as the first load builds them, so a
    // view stays readable and kept up after the schema is read again.
    TRY(in.schema->populate_materialized_views(&incremental::materialized_view_engine()));
  }
  in.rows.reset();
  // Table-valued functions of registered modules are no rows of the
  // schema table; a stored object of the same name wins.
  for (const auto& vt : in.preserved_vtabs) {
    if (vt && !in.schema->get_table(vt->name)) TRY(in.schema->add_virtual_table(vt));
  }
  in.phase = ReparsePhase::Sequences;
  return io::IOResult<void>();
}

// Phase Sequences: each sequence from its backing table's descriptor and
// watermark rows, or the kept objects.
ReparseStep reparse_sequences(ReparseSchemaInner& in) {
  if (!in.sequence_list_computed) {
    in.sequence_list_computed = true;
    if (in.kept_sequences) {
      in.schema->replace_sequences(std::move(*in.kept_sequences));
      in.kept_sequences.reset();
    } else {
      in.sequence_pairs = in.schema->sequence_backing_table_names();
      // The readers compile against the tables found so far.
      if (!in.sequence_pairs.empty()) TRY(in.install_copy());
    }
  }
  while (in.sequence_index < in.sequence_pairs.size()) {
    const auto& [table, name] = in.sequence_pairs[in.sequence_index];
    if (in.schema->get_sequence(name)) {
      // Registered with its table already (an AUTOINCREMENT table's).
      ++in.sequence_index;
      in.drop_sequence_readers();
      continue;
    }
    if (!in.sequence_pending) {
      TRY_IO(reparse_read_descriptor(in, table, name));
      const std::string prefix = reparse_backing_prefix(table, name);
      if (!in.descriptor_row) {
        return ombry::err(VarloError::corrupt(
            prefix + " is empty; the descriptor metadata row must always be present"));
      }
      const auto& m = *in.descriptor_row;
      auto made = schema::Sequence::make(name, m[0], m[1], m[2], m[3], m[4] != 0);
      if (!made.ok()) {
        return ombry::err(
            VarloError::corrupt(prefix + " descriptor is invalid: " + made.error().to_string()));
      }
      in.sequence_pending = std::make_shared<const schema::Sequence>(std::move(made).value());
      in.descriptor.reset();
    }
    TRY_IO(reparse_read_watermark(in, table, *in.sequence_pending));
    if (!in.watermark_row) {
      return ombry::err(VarloError::corrupt(reparse_backing_prefix(table, name) +
                                            " is empty; cannot derive sequence watermark"));
    }
    // No multi-version store keeps watermarks here: the row only has to
    // be there.
    in.schema->add_sequence(in.sequence_pending);
    ++in.sequence_index;
    in.drop_sequence_readers();
  }
  if (in.conn->db()->features().custom_types &&
      in.schema->get_btree_table(schema::kInternalTypesTable)) {
    TRY(in.install_copy());
    in.types = TRY(in.conn->prepare_with_origin(
        "SELECT name, sql FROM " + std::string(schema::kInternalTypesTable),
        PrepareOrigin::Internal));
    in.type_sqls.clear();
    in.phase = ReparsePhase::CustomTypes;
  } else {
    in.phase = ReparsePhase::RefreshAnalyzeStats;
  }
  return io::IOResult<void>();
}

// Phase CustomTypes, best effort: a failure costs the types, not the
// rebuild.
ReparseStep reparse_custom_types(ReparseSchemaInner& in) {
  auto load = [&]() -> ReparseStep {
    for (;;) {
      const StepResult r = TRY(in.types->step());
      if (r == StepResult::IO) return reparse_pending_io(*in.types);
      if (r == StepResult::Interrupt || r == StepResult::Busy) {
        return ombry::err(reparse_stop_error(r));
      }
      if (r == StepResult::Done) break;
      const types::ValueRef sql = in.types->column_value(1);
      if (!sql.is_text()) return ombry::err(VarloError::conversion("Expected text value"));
      in.type_sqls.emplace_back(sql.text_view());
    }
    for (const auto& text : in.type_sqls) TRY(in.schema->add_type_from_sql(text));
    TRY(in.schema->resolve_all_custom_type_affinities());
    return io::IOResult<void>();
  };
  auto loaded = load();
  if (loaded.ok() && loaded.value().is_io()) return loaded;
  if (!loaded.ok()) {
    OMBRY_LOG(warn, kReparseTarget, "Failed to load custom types: " + loaded.error().to_string());
  }
  // Its internal count would keep the statistics from loading.
  in.types.reset();
  in.type_sqls.clear();
  in.phase = ReparsePhase::RefreshAnalyzeStats;
  return io::IOResult<void>();
}

// Phase RefreshAnalyzeStats, best effort. True when the phase is over
// (done, skipped or failed).
VResult<io::IOResult<bool>> reparse_stats(ReparseSchemaInner& in) {
  Connection& conn = *in.conn;
  if (!in.stats_started) {
    in.stats_started = true;
    if (!conn.pager()->db_initialized() || conn.internal_statements() > 0 ||
        conn.get_tx_state().kind == storage::TransactionState::Kind::Write) {
      return io::IOResult<bool>(true);
    }
    TRY(in.install_copy());
    auto table =
        in.schema->get_btree_table(schema::Schema::normalize_table_lookup_name("sqlite_stat1"));
    if (!table) return io::IOResult<bool>(true);
    in.stats_query = TRY(conn.prepare("SELECT tbl, idx, stat FROM sqlite_stat1"));
    in.stats_schema = conn.schema(0);
    in.stats = schema::AnalyzeStats();
  }
  auto load = [&]() -> ReparseStep {
    for (;;) {
      const StepResult r = TRY(in.stats_query->step());
      if (r == StepResult::IO) return reparse_pending_io(*in.stats_query);
      if (r == StepResult::Interrupt || r == StepResult::Busy) {
        return ombry::err(reparse_stop_error(r));
      }
      if (r == StepResult::Done) return io::IOResult<void>();
      Statement& s = *in.stats_query;
      TRY(schema::load_sqlite_stat1_row(in.stats, s.column_value(0), s.column_value(1),
                                        s.column_value(2), *in.stats_schema));
    }
  };
  auto loaded = load();
  if (loaded.ok() && loaded.value().is_io())
    return io::IOResult<bool>(std::move(loaded.value()).io());
  if (loaded.ok()) {
    in.schema->analyze_stats = std::move(in.stats);
  } else {
    OMBRY_LOG(warn, kReparseTarget,
              "Failed to refresh analyze stats: " + loaded.error().to_string());
  }
  in.stats_query.reset();
  in.stats_schema.reset();
  return io::IOResult<bool>(true);
}

}  // namespace

VResult<std::unique_ptr<ReparseSchemaInner>> Connection::init_reparse_building(
    std::uint32_t cookie, std::optional<KeptSequences> kept) {
  if (schema_reparse_in_progress_.exchange(true)) {
    fatal("schema reparse must not recurse on the same connection");
  }
  auto in = std::make_unique<ReparseSchemaInner>();
  // From here on dropping `in` clears the flag and restores the schema.
  in->conn = shared_from_this();
  {
    std::shared_lock lock(schema_lock_);
    in->previous = schema_;
  }
  in->kept_sequences = std::move(kept);
  auto p = pager();
  p->set_schema_cookie(cookie);
  in->schema = new_catalogue(db_->features().generated_columns);
  in->schema->schema_version = cookie;
  in->preserved_vtabs = module_function_tables();
  // The schema table compiles against the empty catalogue.
  TRY(in->install_copy());
  in->rows = TRY(prepare("SELECT * FROM sqlite_schema"));
  return in;
}

VResult<io::IOResult<void>> Connection::drive_reparse_building(ReparseSchemaState& state) {
  if (!state.inner) {
    fatal(
        "internal error: entered unreachable code: drive_reparse_building requires Building state");
  }
  ReparseSchemaInner& in = *state.inner;
  for (;;) {
    switch (in.phase) {
      case ReparsePhase::Building:
        TRY_IO(reparse_building(in));
        break;
      case ReparsePhase::Sequences:
        TRY_IO(reparse_sequences(in));
        break;
      case ReparsePhase::CustomTypes:
        TRY_IO(reparse_custom_types(in));
        break;
      case ReparsePhase::RefreshAnalyzeStats: {
        TRY_IO(reparse_stats(in));
        std::unique_ptr<ReparseSchemaInner> done = std::move(state.inner);
        if (ombry::log::enabled(ombry::log::Level::debug)) {
          std::string names;
          for (const auto& [key, t] : done->schema->tables()) {
            if (!names.empty()) names += ", ";
            names += key;
          }
          OMBRY_LOG(debug, kReparseTarget,
                    "reparse_schema: schema_version=" +
                        std::to_string(done->schema->schema_version) + ", tables=[" + names + "]");
        }
        {
          std::unique_lock lock(schema_lock_);
          schema_ = std::move(done->schema);
        }
        done->finished = true;
        return io::IOResult<void>();
      }
    }
  }
}

VResult<io::IOResult<void>> Connection::reparse_schema_nonblock(ReparseSchemaState& state) {
  if (!state.inner) {
    std::uint32_t cookie = 0;
    auto p = pager();
    if (p->db_initialized()) {
      auto read = p->get_schema_cookie();
      if (!read.ok()) {
        if (read.error().kind() != VarloError::Kind::Page1NotAlloc)
          return ombry::err(std::move(read).error());
      } else if (read.value().is_io()) {
        // Nothing is kept: the next call reads the cookie again.
        return io::IOResult<void>(std::move(read.value()).io());
      } else {
        cookie = read.value().value();
      }
    }
    state.inner = TRY(init_reparse_building(cookie, std::nullopt));
  }
  return drive_reparse_building(state);
}

VResult<void> Connection::reparse_schema_with_cookie_keeping_sequences(
    std::uint32_t cookie, std::optional<KeptSequences> kept) {
  ReparseSchemaState state;
  state.inner = TRY(init_reparse_building(cookie, std::move(kept)));
  io::IO& backend = pager()->io();
  return io::block(backend, [&] { return drive_reparse_building(state); });
}

}  // namespace qorda_core

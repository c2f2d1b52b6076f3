#include "engine/core/index_method/toy_vector_sparse_ivf.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "engine/core/index_method/index_methods.h"
#include "engine/core/schema/ident.h"
#include "engine/core/schema/schema.h"
#include "engine/core/storage/btree/btree_cursor.h"
#include "engine/core/storage/btree/pager_adapter.h"
#include "engine/core/vdbe/connection_port.h"
#include "engine/core/vector/operations/operations.h"

namespace qorda_core::index_method {

namespace {

using types::ImmutableRecord;
using types::SeekOp;
using types::SeekResult;
using types::Value;
using IOv = io::IOResult<void>;

// The order of a 64-bit float under IEEE total order, as a signed key.
std::int64_t sparse_ivf_total_key(double d) {
  auto bits = std::bit_cast<std::int64_t>(d);
  if (bits < 0) bits ^= std::numeric_limits<std::int64_t>::max();
  return bits;
}
double sparse_ivf_from_total_key(std::int64_t k) {
  if (k < 0) k ^= std::numeric_limits<std::int64_t>::max();
  return std::bit_cast<double>(k);
}

// Stored values: a float that is NaN is stored as NULL.
Value sparse_ivf_float(double d) { return Value::from_f64(d); }

VResult<ImmutableRecord> sparse_ivf_record(std::initializer_list<Value> values) {
  std::vector<Value> v(values);
  return ImmutableRecord::from_values(std::span<const Value>(v));
}

// The sum of a vector's stored values in 32-bit arithmetic, from -0.
double sparse_ivf_sum(const vector::Vector& v) {
  const auto s = v.as_f32_sparse();
  float sum = -0.0F;
  for (std::size_t k = 0; k < s.n; ++k) sum += s.value(k);
  return static_cast<double>(sum);
}

VResult<vector::Vector> sparse_ivf_vector_of(const Value& v, const char* message) {
  if (!v.is_blob()) return ombry::err(VarloError::internal(message));
  auto parsed = TRY(vector::Vector::from_vec(v.as_blob()));
  if (parsed.type() != vector::VectorType::Float32Sparse) {
    return ombry::err(VarloError::internal(message));
  }
  return parsed;
}

// The smaller (larger) of two floats, a NaN operand giving way to the other.
double sparse_ivf_min(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}
double sparse_ivf_max(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

std::string sparse_ivf_prefix(vdbe::ConnectionPort& conn, std::size_t db) {
  auto name = conn.database_name(db);
  if (!name || *name == "main") return "";
  return schema::quote_identifier(*name) + ".";
}

// Runs one statement of the method's own on the connection to its end.
VResult<void> sparse_ivf_run(vdbe::ConnectionPort& conn, const std::string& sql) {
  auto stmt = TRY(conn.prepare_nested_statement(sql));
  auto pager = conn.pager_for_database(0);
  for (;;) {
    const auto step = TRY(stmt->step());
    using S = vdbe::NestedStatement::Step;
    if (step == S::Done) return {};
    if (step == S::Row) continue;
    if (step == S::Interrupt || step == S::Busy) return ombry::err(VarloError::busy());
    if (auto pending = stmt->take_pending_io(); pending && pager) {
      TRY(pending->wait(pager->io()));
    }
  }
}

std::vector<types::KeyInfo> sparse_ivf_keys(std::size_t n) {
  return std::vector<types::KeyInfo>(n, types::KeyInfo{});
}

}  // namespace

VResult<ComponentStat> parse_stat_row(const ImmutableRecord* record) {
  if (!record) return ombry::err(VarloError::corrupt("stats index corrupted: expected row"));
  const Value position = TRY(record->get_value(0)).to_owned();
  const Value cnt = TRY(record->get_value(1)).to_owned();
  if (!position.is_integer() || !cnt.is_integer()) {
    return ombry::err(VarloError::corrupt("stats index corrupted: expected integer"));
  }
  const Value min = TRY(record->get_value(2)).to_owned();
  const Value max = TRY(record->get_value(3)).to_owned();
  if (!min.is_float() || !max.is_float()) {
    return ombry::err(VarloError::corrupt("stats index corrupted: expected float"));
  }
  return ComponentStat{static_cast<std::uint32_t>(*position.as_integer()), *cnt.as_integer(),
                       *min.as_float(), *max.as_float()};
}

VResult<std::shared_ptr<const schema::IndexMethodAttachment>>
VectorSparseInvertedIndexMethod::attach(const schema::IndexMethodConfiguration& config) const {
  if (config.columns.empty()) {
    return ombry::err(VarloError::internal("the sparse vector index needs one column"));
  }
  const std::string& column = config.columns[0].name;
  auto patterns = TRY(parse_patterns({
      "SELECT vector_distance_jaccard(" + column + ", ?) as distance FROM " + config.table_name +
          " ORDER BY distance LIMIT ?",
      "SELECT vector_distance_jaccard(?, " + column + ") as distance FROM " + config.table_name +
          " ORDER BY distance LIMIT ?",
  }));
  return std::shared_ptr<const schema::IndexMethodAttachment>(
      std::make_shared<VectorSparseInvertedIndexMethodAttachment>(config, std::move(patterns)));
}

std::string VectorSparseInvertedIndexMethodAttachment::debug() const {
  return "VectorSparseInvertedIndexMethodAttachment { configuration: " + configuration_.debug() +
         ", patterns: " + std::to_string(patterns_.size()) + " }";
}

schema::IndexMethodDefinition VectorSparseInvertedIndexMethodAttachment::definition() const {
  schema::IndexMethodDefinition d;
  d.method_name = "toy_vector_sparse_ivf";
  d.index_name = configuration_.index_name;
  d.patterns = &patterns_;
  d.has_backing_btree = false;
  d.results_materialized = true;
  return d;
}

VResult<std::unique_ptr<vdbe::IndexMethodCursor>> VectorSparseInvertedIndexMethodAttachment::init()
    const {
  return std::unique_ptr<vdbe::IndexMethodCursor>(
      std::make_unique<VectorSparseInvertedIndexMethodCursor>(configuration_));
}

VectorSparseInvertedIndexMethodCursor::VectorSparseInvertedIndexMethodCursor(
    schema::IndexMethodConfiguration configuration)
    : configuration_(std::move(configuration)),
      inverted_index_name_(configuration_.index_name + "_inverted_index"),
      stats_index_name_(configuration_.index_name + "_stats") {
  const auto& p = configuration_.parameters;
  if (auto it = p.find("delta"); it != p.end() && it->second.is_float()) {
    delta_ = *it->second.as_float();
  }
  if (auto it = p.find("scan_portion"); it != p.end() && it->second.is_float()) {
    scan_portion_ = *it->second.as_float();
  }
  if (auto it = p.find("scan_order"); it != p.end() && it->second.is_text()) {
    // The literal keeps its quotes in the parameter map.
    std::string text(it->second.as_text().value());
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
      text = text.substr(1, text.size() - 2);
    }
    scan_order_ = text == "dataset_frequency_asc" ? ScanOrder::DatasetFrequencyAsc
                                                  : ScanOrder::QueryWeightDesc;
  }
}

VResult<IOv> VectorSparseInvertedIndexMethodCursor::create(vdbe::ConnectionPort& conn,
                                                           std::size_t db) {
  std::string columns;
  for (const auto& c : configuration_.columns) {
    if (!columns.empty()) columns += ", ";
    columns += schema::quote_identifier(c.name);
  }
  const std::string prefix = sparse_ivf_prefix(conn, db);
  const std::string table = schema::quote_identifier(configuration_.table_name);
  for (const std::string* name : {&inverted_index_name_, &stats_index_name_}) {
    TRY(sparse_ivf_run(conn, "CREATE INDEX " + prefix + schema::quote_identifier(*name) + " ON " +
                                 table + " USING backing_btree (" + columns + ")"));
  }
  return IOv::Done();
}

VResult<IOv> VectorSparseInvertedIndexMethodCursor::destroy(vdbe::ConnectionPort& conn,
                                                            std::size_t db) {
  const std::string prefix = sparse_ivf_prefix(conn, db);
  for (const std::string* name : {&inverted_index_name_, &stats_index_name_}) {
    TRY(sparse_ivf_run(conn, "DROP INDEX " + prefix + schema::quote_identifier(*name)));
  }
  return IOv::Done();
}

VResult<IOv> VectorSparseInvertedIndexMethodCursor::open_write(vdbe::ConnectionPort& conn,
                                                               std::size_t db) {
  inverted_cursor_ = TRY(open_index_cursor(conn, db, configuration_.table_name,
                                           inverted_index_name_, sparse_ivf_keys(3)));
  stats_cursor_ = TRY(open_index_cursor(conn, db, configuration_.table_name, stats_index_name_,
                                        sparse_ivf_keys(1)));
  return IOv::Done();
}

VResult<IOv> VectorSparseInvertedIndexMethodCursor::open_read(vdbe::ConnectionPort& conn,
                                                              std::size_t db) {
  if (auto opened = TRY(open_write(conn, db)); opened.is_io()) return opened;
  auto pager = conn.pager_for_database(db);
  if (!pager) return ombry::err(VarloError::internal("no such database: " + std::to_string(db)));
  auto cat = conn.schema(db);
  std::optional<schema::Table> found;
  if (cat) {
    found = cat->get_table(schema::Schema::normalize_table_lookup_name(configuration_.table_name));
  }
  if (!found) {
    return ombry::err(VarloError::internal("table " + configuration_.table_name + " not found"));
  }
  if (found->virtual_table()) {
    return ombry::err(VarloError::internal("Virtual tables do not have a root page"));
  }
  const auto* bt = found->btree();
  if (!bt)
    return ombry::err(VarloError::internal("FROM clause subqueries do not have a root page"));
  auto port = std::make_shared<storage::btree::PagerAdapter>(pager);
  table_cursor_ = TRY(storage::btree::BTreeCursor::create(port, bt->root_page));
  return IOv::Done();
}

VResult<IOv> VectorSparseInvertedIndexMethodCursor::insert(std::span<const Value> values) {
  if (!inverted_cursor_) return ombry::err(VarloError::internal("inverted cursor must be opened"));
  if (!stats_cursor_) return ombry::err(VarloError::internal("stats cursor must be opened"));
  return write_row(values, true);
}

VResult<IOv> VectorSparseInvertedIndexMethodCursor::remove(std::span<const Value> values) {
  if (!inverted_cursor_) return ombry::err(VarloError::internal("cursor must be opened"));
  if (!stats_cursor_) return ombry::err(VarloError::internal("stats cursor must be opened"));
  return write_row(values, false);
}

VResult<IOv> VectorSparseInvertedIndexMethodCursor::write_row(std::span<const Value> values,
                                                              bool inserting) {
  using K = WriteState::Kind;
  WriteState& st = inserting ? insert_state_ : delete_state_;
  for (;;) {
    switch (st.kind) {
      case K::Init: {
        const Value none = Value::null();
        auto vec = TRY(sparse_ivf_vector_of(values.empty() ? none : values[0],
                                            "first value must be sparse vector"));
        if (values.size() < 2 || !values[1].is_integer()) {
          return ombry::err(VarloError::internal("second value must be i64 rowid"));
        }
        st = WriteState{};
        st.sum = sparse_ivf_sum(vec);
        st.vector = std::move(vec);
        st.rowid = *values[1].as_integer();
        st.kind = K::Prepare;
        break;
      }
      case K::Prepare: {
        if (!st.vector)
          return ombry::err(VarloError::internal("vector must be present in Prepare state"));
        const auto s = st.vector->as_f32_sparse();
        if (st.idx == s.n) {
          st = WriteState{};
          return IOv::Done();
        }
        st.key = TRY(sparse_ivf_record(
            {Value::integer(s.index(st.idx)), sparse_ivf_float(st.sum), Value::integer(st.rowid)}));
        st.kind = K::SeekInverted;
        break;
      }
      case K::SeekInverted: {
        if (!st.key)
          return ombry::err(VarloError::internal("key must be present in SeekInverted state"));
        const SeekResult r = RETURN_IF_IO(
            TRY(inverted_cursor_->seek(types::SeekKey::index_key(*st.key), SeekOp::ge(true))));
        if (inserting) {
          st.kind = K::InsertInverted;
        } else if (r == SeekResult::Found) {
          st.kind = K::DeleteInverted;
        } else if (r == SeekResult::TryAdvance) {
          st.kind = K::NextInverted;
        } else {
          return ombry::err(VarloError::corrupt("inverted index corrupted"));
        }
        break;
      }
      case K::NextInverted: {
        RETURN_IF_IO(TRY(inverted_cursor_->next()));
        if (!inverted_cursor_->has_record()) {
          return ombry::err(VarloError::corrupt("inverted index corrupted"));
        }
        st.kind = K::DeleteInverted;
        break;
      }
      case K::InsertInverted: {
        if (!st.key)
          return ombry::err(VarloError::internal("key must be present in InsertInverted state"));
        RETURN_IF_IO(TRY(inverted_cursor_->insert(storage::btree::BTreeKey::index_key(*st.key))));
        const auto s = st.vector->as_f32_sparse();
        st.key = TRY(sparse_ivf_record({Value::integer(s.index(st.idx))}));
        st.kind = K::SeekStats;
        break;
      }
      case K::DeleteInverted: {
        if (!st.vector)
          return ombry::err(VarloError::internal("vector must be present in DeleteInverted state"));
        RETURN_IF_IO(TRY(inverted_cursor_->delete_entry()));
        const auto s = st.vector->as_f32_sparse();
        st.key = TRY(sparse_ivf_record({Value::integer(s.index(st.idx))}));
        st.kind = K::SeekStats;
        break;
      }
      case K::SeekStats: {
        if (!st.key)
          return ombry::err(VarloError::internal("key must be present in SeekStats state"));
        if (!st.vector)
          return ombry::err(VarloError::internal("vector must be present in SeekStats state"));
        const SeekResult r = RETURN_IF_IO(
            TRY(stats_cursor_->seek(types::SeekKey::index_key(*st.key), SeekOp::ge(true))));
        if (r == SeekResult::Found) {
          st.kind = K::ReadStats;
        } else if (!inserting) {
          return ombry::err(VarloError::corrupt("stats index corrupted: can't find component row"));
        } else {
          const auto s = st.vector->as_f32_sparse();
          const double v = s.value(st.idx);
          st.key = TRY(sparse_ivf_record({Value::integer(s.index(st.idx)), Value::integer(1),
                                          sparse_ivf_float(v), sparse_ivf_float(v)}));
          st.kind = K::UpdateStats;
        }
        break;
      }
      case K::ReadStats: {
        if (!st.vector)
          return ombry::err(VarloError::internal("vector must be present in ReadStats state"));
        const ImmutableRecord* rec = RETURN_IF_IO(TRY(stats_cursor_->record()));
        const ComponentStat stat = TRY(parse_stat_row(rec));
        const auto s = st.vector->as_f32_sparse();
        const double v = s.value(st.idx);
        const std::int64_t cnt = inserting ? stat.cnt + 1 : stat.cnt - 1;
        const double mn = inserting ? sparse_ivf_min(v, stat.min) : stat.min;
        const double mx = inserting ? sparse_ivf_max(v, stat.max) : stat.max;
        st.key = TRY(sparse_ivf_record({Value::integer(s.index(st.idx)), Value::integer(cnt),
                                        sparse_ivf_float(mn), sparse_ivf_float(mx)}));
        st.kind = K::UpdateStats;
        break;
      }
      case K::UpdateStats: {
        if (!st.key)
          return ombry::err(VarloError::internal("key must be present in UpdateStats state"));
        RETURN_IF_IO(TRY(stats_cursor_->insert(storage::btree::BTreeKey::index_key(*st.key))));
        st.key.reset();
        ++st.idx;
        st.kind = K::Prepare;
        break;
      }
    }
  }
}

VResult<io::IOResult<bool>> VectorSparseInvertedIndexMethodCursor::query_start(
    std::span<const Value> values) {
  if (!inverted_cursor_ || !stats_cursor_ || !table_cursor_) {
    return ombry::err(VarloError::internal("cursor must be opened"));
  }
  return search(values);
}

VResult<io::IOResult<bool>> VectorSparseInvertedIndexMethodCursor::search(
    std::span<const Value> values) {
  using K = SearchState::Kind;
  using R = io::IOResult<bool>;
  SearchState& st = query_state_;
  const Value none = Value::null();
  const Value& query_value = values.size() > 1 ? values[1] : none;
  for (;;) {
    switch (st.kind) {
      case K::Init: {
        if (!query_value.is_blob()) {
          return ombry::err(VarloError::internal("first value must be sparse vector"));
        }
        if (values.size() < 3 || !values[2].is_integer()) {
          return ombry::err(VarloError::internal("second value must be i64 limit parameter"));
        }
        auto vec = TRY(sparse_ivf_vector_of(query_value, "first value must be sparse vector"));
        st = SearchState{};
        st.sum = sparse_ivf_sum(vec);
        st.vector = std::move(vec);
        st.limit = *values[2].as_integer();
        st.kind = K::CollectComponentsSeek;
        break;
      }
      case K::CollectComponentsSeek: {
        const auto s = st.vector->as_f32_sparse();
        if (st.idx == s.n && !st.key) {
          // Order the components, keep the leading portion.
          if (scan_order_ == ScanOrder::DatasetFrequencyAsc) {
            std::stable_sort(
                st.collecting.begin(), st.collecting.end(),
                [](const auto& a, const auto& b) { return a.first.cnt < b.first.cnt; });
          } else {
            std::stable_sort(
                st.collecting.begin(), st.collecting.end(), [](const auto& a, const auto& b) {
                  return sparse_ivf_total_key(b.second) < sparse_ivf_total_key(a.second);
                });
          }
          const double want = std::ceil(static_cast<double>(st.collecting.size()) * scan_portion_);
          std::size_t keep = 0;
          if (!(want > 0)) {
            keep = 0;
          } else if (want >= static_cast<double>(st.collecting.size())) {
            keep = st.collecting.size();
          } else {
            keep = static_cast<std::size_t>(want);
          }
          st.components.clear();
          for (std::size_t i = 0; i < keep; ++i) st.components.push_back(st.collecting[i].first);
          st.collecting.clear();
          st.kind = K::Seek;
          break;
        }
        if (!st.key) st.key = TRY(sparse_ivf_record({Value::integer(s.index(st.idx))}));
        const SeekResult r = RETURN_IF_IO(
            TRY(stats_cursor_->seek(types::SeekKey::index_key(*st.key), SeekOp::ge(true))));
        if (r == SeekResult::Found) {
          st.kind = K::CollectComponentsRead;
        } else {
          ++st.idx;
          st.key.reset();
        }
        break;
      }
      case K::CollectComponentsRead: {
        const ImmutableRecord* rec = RETURN_IF_IO(TRY(stats_cursor_->record()));
        const ComponentStat stat = TRY(parse_stat_row(rec));
        st.collecting.emplace_back(stat, st.vector->as_f32_sparse().value(st.idx));
        ++st.idx;
        st.key.reset();
        st.kind = K::CollectComponentsSeek;
        break;
      }
      case K::Seek: {
        if (st.components.empty() && !st.key) {
          search_result_.clear();
          for (const auto& [d, rowid] : st.distances) {
            search_result_.emplace_back(rowid, sparse_ivf_from_total_key(d));
          }
          st = SearchState{};
          return R(!search_result_.empty());
        }
        if (!st.key) {
          // The bound on a posting's vector sum past which no row can still
          // come nearer than the LIMIT-th row held.
          double rest = -0.0;
          for (const auto& c : st.components) rest += c.max;
          double r_bound = st.sum;
          if (std::isnan(r_bound)) {
            r_bound = rest;
          } else if (!std::isnan(rest)) {
            r_bound = std::min(st.sum, rest);
          }
          st.sum_threshold.reset();
          if (!st.distances.empty() &&
              st.distances.size() >= static_cast<std::uint64_t>(st.limit)) {
            const double w = sparse_ivf_from_total_key(st.distances.rbegin()->first);
            const double m = 1.0 - w;
            if (m > 0) {
              const double t = m + delta_;
              const double a = r_bound / t - (st.sum - r_bound);
              double bound = 0;
              if (a >= r_bound) {
                bound = a;
              } else if (st.sum * t > r_bound || std::isnan(st.sum * t) || std::isnan(r_bound)) {
                bound = -1.0;
              } else {
                bound = r_bound;
              }
              st.sum_threshold = bound;
            }
          }
          st.component = st.components.front().position;
          st.components.pop_front();
          st.key = TRY(sparse_ivf_record({Value::integer(*st.component)}));
        }
        const SeekResult r = RETURN_IF_IO(
            TRY(inverted_cursor_->seek(types::SeekKey::index_key(*st.key), SeekOp::ge(false))));
        st.current.clear();
        st.kind = r == SeekResult::Found ? K::Read : K::Next;
        break;
      }
      case K::Read: {
        const ImmutableRecord* rec = RETURN_IF_IO(TRY(inverted_cursor_->record()));
        if (!rec) return ombry::err(VarloError::corrupt("inverted index corrupted: expected row"));
        const Value component = TRY(rec->get_value(0)).to_owned();
        const Value sum = TRY(rec->get_value(1)).to_owned();
        const Value rowid = TRY(rec->get_value(2)).to_owned();
        if (!component.is_integer() || !rowid.is_integer()) {
          return ombry::err(VarloError::corrupt("inverted index corrupted: expected integer"));
        }
        if (!sum.is_float()) {
          return ombry::err(VarloError::corrupt("inverted index corrupted: expected float"));
        }
        const bool other = static_cast<std::uint32_t>(*component.as_integer()) != st.component;
        if (other || (st.sum_threshold && *sum.as_float() > *st.sum_threshold)) {
          std::sort(st.current.begin(), st.current.end());
          st.queue.assign(st.current.begin(), st.current.end());
          st.current.clear();
          st.rowid.reset();
          st.kind = K::EvaluateSeek;
          break;
        }
        if (st.collected.insert(*rowid.as_integer()).second)
          st.current.push_back(*rowid.as_integer());
        st.kind = K::Next;
        break;
      }
      case K::Next: {
        RETURN_IF_IO(TRY(inverted_cursor_->next()));
        if (!inverted_cursor_->has_record()) {
          std::sort(st.current.begin(), st.current.end());
          st.queue.assign(st.current.begin(), st.current.end());
          st.current.clear();
          st.rowid.reset();
          st.kind = K::EvaluateSeek;
          break;
        }
        st.kind = K::Read;
        break;
      }
      case K::EvaluateSeek: {
        if (st.queue.empty() && !st.rowid) {
          st.sum_threshold.reset();
          st.key.reset();
          st.component.reset();
          st.kind = K::Seek;
          break;
        }
        if (!st.rowid) {
          st.rowid = st.queue.front();
          st.queue.pop_front();
        }
        const SeekResult r = RETURN_IF_IO(
            TRY(table_cursor_->seek(types::SeekKey::table_rowid(*st.rowid), SeekOp::ge(true))));
        if (r != SeekResult::Found) {
          return ombry::err(VarloError::corrupt(
              "vector_sparse_ivf corrupted: unable to find rowid in main table"));
        }
        st.kind = K::EvaluateRead;
        break;
      }
      case K::EvaluateRead: {
        const ImmutableRecord* rec = RETURN_IF_IO(TRY(table_cursor_->record()));
        if (rec) {
          const std::size_t pos = configuration_.columns[0].pos_in_table;
          auto cell = rec->get_value_opt(pos);
          const Value stored = cell ? cell->to_owned() : Value::null();
          auto row_vec =
              TRY(sparse_ivf_vector_of(stored, "table column value must be sparse vector"));
          auto query_vec =
              TRY(sparse_ivf_vector_of(query_value, "first value must be sparse vector"));
          const double d = TRY(vector::vector_distance_jaccard(row_vec, query_vec));
          st.distances.emplace(sparse_ivf_total_key(d), *st.rowid);
          if (st.distances.size() > static_cast<std::uint64_t>(st.limit)) {
            st.distances.erase(std::prev(st.distances.end()));
          }
        }
        st.rowid.reset();
        st.kind = K::EvaluateSeek;
        break;
      }
    }
  }
}

VResult<io::IOResult<bool>> VectorSparseInvertedIndexMethodCursor::query_next() {
  if (search_result_.empty()) return io::IOResult<bool>(false);
  search_result_.pop_front();
  return io::IOResult<bool>(!search_result_.empty());
}

VResult<io::IOResult<types::Value>> VectorSparseInvertedIndexMethodCursor::query_column(
    std::size_t) {
  if (search_result_.empty()) {
    return ombry::err(
        VarloError::internal("search_result must not be empty when query_column is called"));
  }
  return io::IOResult<types::Value>(Value::from_f64(search_result_.front().second));
}

VResult<io::IOResult<std::optional<std::int64_t>>>
VectorSparseInvertedIndexMethodCursor::query_rowid() {
  if (search_result_.empty()) {
    return ombry::err(
        VarloError::internal("search_result must not be empty when query_rowid is called"));
  }
  return io::IOResult<std::optional<std::int64_t>>(
      std::optional<std::int64_t>(search_result_.front().first));
}

VResult<IOv> VectorSparseInvertedIndexMethodCursor::pre_commit() { return IOv::Done(); }

VResult<IOv> VectorSparseInvertedIndexMethodCursor::optimize(vdbe::ConnectionPort&, std::size_t) {
  return IOv::Done();
}

std::optional<std::pair<double, std::uint64_t>>
VectorSparseInvertedIndexMethodCursor::estimate_cost(std::size_t, double) {
  return std::nullopt;
}

}  // namespace qorda_core::index_method

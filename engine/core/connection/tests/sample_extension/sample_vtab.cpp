// A module library for the virtual-table tests. It registers:
//   kv          a virtual table (k TEXT, v INTEGER) kept in memory per
//               table, one row per argument "key=number"; the argument
//               "fail" makes create refuse. Its update entry inserts,
//               changes and deletes rows (a row whose k is 'fail', or a
//               rowid already taken, is refused with Constraint Violation);
//               begin keeps a copy of the rows that rollback restores;
//               rename logs its new name and refuses the name "refused";
//   sql_mirror  a virtual table (x INTEGER) whose cursor reads column x of
//               the table named by its argument through the connection
//               record its open callback got;
//   three       a table-valued function (n INTEGER) with the rows 1, 2, 3;
// and the scalars kv_creates(), kv_destroys(), kv_begins(), kv_commits()
// and kv_rollbacks(), counting the kv module's calls, and kv_log(), the
// arguments of the update calls since the last kv_log(), each call as
// "(a,b,...)" with NULL, integers and 'text'. It builds its values by hand so that it needs
// nothing of the engine but the headers.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/ext/extension_abi.h"
#include "engine/core/vtab/module.h"

namespace {

namespace ev = qorda_ext::types;
using qorda_core::vtab::ConstraintInfo;
using qorda_core::vtab::OrderByInfo;

int sample_vtab_creates = 0;
int sample_vtab_destroys = 0;
int sample_vtab_begins = 0;
int sample_vtab_commits = 0;
int sample_vtab_rollbacks = 0;
std::string sample_vtab_log;

ev::Value sv_int(std::int64_t v) {
  ev::Value out;
  out.value_type = ev::ValueType::Integer;
  out.value.int_val = v;
  return out;
}

ev::Value sv_text(const std::string& s) {
  auto* t = new ev::TextValue;
  char* buf = new char[s.size() + 1];
  std::memcpy(buf, s.data(), s.size() + 1);
  t->text = buf;
  t->len = static_cast<std::uint32_t>(s.size());
  ev::Value out;
  out.value_type = ev::ValueType::Text;
  out.value.ptr = t;
  return out;
}

std::string sv_arg_text(const ev::Value& v) {
  if (v.value_type != ev::ValueType::Text || !v.value.ptr) return {};
  const auto* t = static_cast<const ev::TextValue*>(v.value.ptr);
  return std::string(t->text, t->len);
}

char* sv_schema(const char* text) {
  const std::size_t n = std::strlen(text);
  char* out = new char[n + 1];
  std::memcpy(out, text, n + 1);
  return out;
}

struct KvRow {
  std::int64_t rowid;
  std::optional<std::string> k;
  std::optional<std::int64_t> v;
};

struct KvTable {
  std::vector<KvRow> rows;
  std::int64_t next_rowid = 1;
  // The rows as begin found them, while a transaction is open.
  std::optional<std::pair<std::vector<KvRow>, std::int64_t>> saved;
};

// Tables live until their destroy callback; those a run leaves (the
// engine has no disconnect) go with the library's statics.
template <class T>
std::vector<std::unique_ptr<T>>& sv_live() {
  static std::vector<std::unique_ptr<T>> live;
  return live;
}
template <class T>
T* sv_keep(T* t) {
  sv_live<T>().emplace_back(t);
  return t;
}
template <class T>
void sv_drop(T* t) {
  auto& live = sv_live<T>();
  for (auto it = live.begin(); it != live.end(); ++it) {
    if (it->get() == t) {
      live.erase(it);
      return;
    }
  }
}

struct KvCursor {
  KvTable* table;
  std::size_t at = 0;
};

ev::VTabCreateResult kv_create(const ev::Value* argv, std::int32_t argc) {
  ev::VTabCreateResult r;
  if (argc > 0 && sv_arg_text(argv[0]) == "fail") {
    r.code = ev::ResultCode::Error;
    return r;
  }
  ++sample_vtab_creates;
  auto* t = sv_keep(new KvTable);
  for (std::int32_t i = 0; i < argc; ++i) {
    const std::string a = sv_arg_text(argv[i]);
    const auto eq = a.find('=');
    if (eq == std::string::npos) continue;
    t->rows.push_back({t->next_rowid++, a.substr(0, eq), std::stoll(a.substr(eq + 1))});
  }
  r.schema = sv_schema("CREATE TABLE x(k TEXT, v INTEGER)");
  r.table = t;
  return r;
}

void* kv_open(void* table, void*) { return new KvCursor{static_cast<KvTable*>(table)}; }
ev::ResultCode kv_close(void* cursor) {
  delete static_cast<KvCursor*>(cursor);
  return ev::ResultCode::OK;
}
ev::ResultCode kv_filter(void* cursor, std::int32_t, const ev::Value*, const char*, std::int32_t) {
  auto* c = static_cast<KvCursor*>(cursor);
  c->at = 0;
  return c->at < c->table->rows.size() ? ev::ResultCode::OK : ev::ResultCode::EOF_;
}
ev::Value kv_column(void* cursor, std::uint32_t column) {
  auto* c = static_cast<KvCursor*>(cursor);
  const KvRow& row = c->table->rows[c->at];
  if (column == 0) return row.k ? sv_text(*row.k) : ev::Value{};
  return row.v ? sv_int(*row.v) : ev::Value{};
}
ev::ResultCode kv_next(void* cursor) {
  auto* c = static_cast<KvCursor*>(cursor);
  ++c->at;
  return c->at < c->table->rows.size() ? ev::ResultCode::OK : ev::ResultCode::EOF_;
}
bool kv_eof(void* cursor) {
  auto* c = static_cast<KvCursor*>(cursor);
  return c->at >= c->table->rows.size();
}
std::string sv_show(const ev::Value& v) {
  switch (v.value_type) {
    case ev::ValueType::Null:
      return "NULL";
    case ev::ValueType::Integer:
      return std::to_string(v.value.int_val);
    case ev::ValueType::Text:
      return "'" + sv_arg_text(v) + "'";
    default:
      return "?";
  }
}

std::optional<std::string> kv_text_arg(const ev::Value& v) {
  if (v.value_type == ev::ValueType::Null) return std::nullopt;
  if (v.value_type == ev::ValueType::Integer) return std::to_string(v.value.int_val);
  return sv_arg_text(v);
}
std::optional<std::int64_t> kv_int_arg(const ev::Value& v) {
  if (v.value_type == ev::ValueType::Integer) return v.value.int_val;
  return std::nullopt;
}

KvRow* kv_find(KvTable& t, std::int64_t rowid) {
  for (auto& r : t.rows) {
    if (r.rowid == rowid) return &r;
  }
  return nullptr;
}

// argv is (old rowid, new rowid, k, v) for an insert (old rowid NULL) or a
// change, (old rowid, NULL) for a delete.
ev::ResultCode kv_update(void* table, std::int32_t argc, const ev::Value* argv,
                         std::int64_t* rowid_out) {
  auto* t = static_cast<KvTable*>(table);
  sample_vtab_log += "(";
  for (std::int32_t i = 0; i < argc; ++i) sample_vtab_log += (i ? "," : "") + sv_show(argv[i]);
  sample_vtab_log += ")";
  const auto old_rowid = argc >= 1 ? kv_int_arg(argv[0]) : std::nullopt;
  if (argc == 2 && argv[1].value_type == ev::ValueType::Null) {
    if (!old_rowid) return ev::ResultCode::Error;
    for (auto it = t->rows.begin(); it != t->rows.end(); ++it) {
      if (it->rowid == *old_rowid) {
        t->rows.erase(it);
        return ev::ResultCode::OK;
      }
    }
    return ev::ResultCode::NotFound;
  }
  if (argc != 4) return ev::ResultCode::Error;
  KvRow row{0, kv_text_arg(argv[2]), kv_int_arg(argv[3])};
  if (row.k == "fail") return ev::ResultCode::ConstraintViolation;
  const auto new_rowid = kv_int_arg(argv[1]);
  if (argv[0].value_type == ev::ValueType::Null) {
    row.rowid = new_rowid ? *new_rowid : t->next_rowid;
    if (kv_find(*t, row.rowid)) return ev::ResultCode::ConstraintViolation;
    if (row.rowid >= t->next_rowid) t->next_rowid = row.rowid + 1;
    t->rows.push_back(row);
    *rowid_out = row.rowid;
    return ev::ResultCode::RowID;
  }
  KvRow* old = old_rowid ? kv_find(*t, *old_rowid) : nullptr;
  if (!old) return ev::ResultCode::NotFound;
  row.rowid = new_rowid ? *new_rowid : old->rowid;
  if (row.rowid != old->rowid && kv_find(*t, row.rowid)) {
    return ev::ResultCode::ConstraintViolation;
  }
  if (row.rowid >= t->next_rowid) t->next_rowid = row.rowid + 1;
  *old = row;
  return ev::ResultCode::OK;
}
ev::ResultCode kv_begin(void* table) {
  auto* t = static_cast<KvTable*>(table);
  ++sample_vtab_begins;
  t->saved.emplace(t->rows, t->next_rowid);
  return ev::ResultCode::OK;
}
ev::ResultCode kv_commit(void* table) {
  ++sample_vtab_commits;
  static_cast<KvTable*>(table)->saved.reset();
  return ev::ResultCode::OK;
}
// A rename is logged as "(rename 'name')"; the name "refused" is refused.
ev::ResultCode kv_rename(void*, const char* new_name) {
  sample_vtab_log += std::string("(rename '") + new_name + "')";
  return std::strcmp(new_name, "refused") == 0 ? ev::ResultCode::Error : ev::ResultCode::OK;
}

ev::ResultCode kv_rollback(void* table) {
  auto* t = static_cast<KvTable*>(table);
  ++sample_vtab_rollbacks;
  if (t->saved) {
    t->rows = std::move(t->saved->first);
    t->next_rowid = t->saved->second;
    t->saved.reset();
  }
  return ev::ResultCode::OK;
}
std::int64_t kv_rowid(void* cursor) {
  auto* c = static_cast<KvCursor*>(cursor);
  return c->table->rows[c->at].rowid;
}
ev::ResultCode kv_destroy(void* table) {
  ++sample_vtab_destroys;
  sv_drop(static_cast<KvTable*>(table));
  return ev::ResultCode::OK;
}
// Every constraint is left to the engine.
ev::ExtIndexInfo sv_best_index(const ConstraintInfo*, std::int32_t count, const OrderByInfo*,
                               std::int32_t) {
  ev::ExtIndexInfo info;
  if (count > 0) {
    info.constraint_usages = new ev::ConstraintUsage[static_cast<std::size_t>(count)]();
    info.constraint_usage_count = static_cast<std::uint64_t>(count);
  }
  info.estimated_cost = 10.0;
  info.estimated_rows = 10;
  return info;
}

// sql_mirror: the table remembers the name it reads.
struct MirrorTable {
  std::string source;
};
struct MirrorCursor {
  MirrorTable* table;
  QordaConn* conn;
  std::vector<std::int64_t> values;
  std::size_t at = 0;
};

ev::VTabCreateResult mirror_create(const ev::Value* argv, std::int32_t argc) {
  ev::VTabCreateResult r;
  r.schema = sv_schema("CREATE TABLE x(x INTEGER)");
  r.table = sv_keep(new MirrorTable{argc > 0 ? sv_arg_text(argv[0]) : std::string("t")});
  return r;
}
void* mirror_open(void* table, void* conn) {
  return new MirrorCursor{static_cast<MirrorTable*>(table), static_cast<QordaConn*>(conn), {}};
}
ev::ResultCode mirror_close(void* cursor) {
  delete static_cast<MirrorCursor*>(cursor);
  return ev::ResultCode::OK;
}
ev::ResultCode mirror_filter(void* cursor, std::int32_t, const ev::Value*, const char*,
                             std::int32_t) {
  auto* c = static_cast<MirrorCursor*>(cursor);
  c->values.clear();
  c->at = 0;
  if (!c->conn) return ev::ResultCode::Error;
  const std::string sql = "SELECT x FROM " + c->table->source + " ORDER BY x";
  QordaStmt* stmt = c->conn->prepare_stmt(c->conn, sql.c_str());
  if (!stmt) return ev::ResultCode::Error;
  QordaResultCode rc = 0;
  while ((rc = stmt->step(stmt)) == QORDA_ROW) {
    stmt->get_row(stmt);
    if (stmt->current_row_len > 0 && stmt->current_row[0].value_type == QORDA_VALUE_INTEGER) {
      c->values.push_back(stmt->current_row[0].value.int_val);
    }
  }
  stmt->close(stmt);
  if (rc != QORDA_EOF) return ev::ResultCode::Error;
  return c->values.empty() ? ev::ResultCode::EOF_ : ev::ResultCode::OK;
}
ev::Value mirror_column(void* cursor, std::uint32_t) {
  auto* c = static_cast<MirrorCursor*>(cursor);
  return sv_int(c->values[c->at]);
}
ev::ResultCode mirror_next(void* cursor) {
  auto* c = static_cast<MirrorCursor*>(cursor);
  ++c->at;
  return c->at < c->values.size() ? ev::ResultCode::OK : ev::ResultCode::EOF_;
}
bool mirror_eof(void* cursor) {
  auto* c = static_cast<MirrorCursor*>(cursor);
  return c->at >= c->values.size();
}
std::int64_t mirror_rowid(void* cursor) {
  return static_cast<std::int64_t>(static_cast<MirrorCursor*>(cursor)->at) + 1;
}
ev::ResultCode mirror_destroy(void* table) {
  sv_drop(static_cast<MirrorTable*>(table));
  return ev::ResultCode::OK;
}

// three: one shared table object, cursors count 1..3.
int three_table_object = 0;
struct ThreeCursor {
  std::int64_t n = 1;
};
ev::VTabCreateResult three_create(const ev::Value*, std::int32_t) {
  ev::VTabCreateResult r;
  r.schema = sv_schema("CREATE TABLE x(n INTEGER)");
  r.table = &three_table_object;
  return r;
}
void* three_open(void*, void*) { return new ThreeCursor; }
ev::ResultCode three_close(void* cursor) {
  delete static_cast<ThreeCursor*>(cursor);
  return ev::ResultCode::OK;
}
ev::ResultCode three_filter(void* cursor, std::int32_t, const ev::Value*, const char*,
                            std::int32_t) {
  static_cast<ThreeCursor*>(cursor)->n = 1;
  return ev::ResultCode::OK;
}
ev::Value three_column(void* cursor, std::uint32_t) {
  return sv_int(static_cast<ThreeCursor*>(cursor)->n);
}
ev::ResultCode three_next(void* cursor) {
  auto* c = static_cast<ThreeCursor*>(cursor);
  ++c->n;
  return c->n <= 3 ? ev::ResultCode::OK : ev::ResultCode::EOF_;
}
bool three_eof(void* cursor) { return static_cast<ThreeCursor*>(cursor)->n > 3; }
std::int64_t three_rowid(void* cursor) { return static_cast<ThreeCursor*>(cursor)->n; }
ev::ResultCode three_destroy(void*) { return ev::ResultCode::OK; }

template <class F>
QordaModuleCallback sv_cb(F f) {
  return reinterpret_cast<QordaModuleCallback>(f);  // NOLINT: the record stores callbacks erased
}

QordaVTabModule sv_module(const char* name, bool readonly, ev::VTabModuleImpl::Create create,
                          QordaModuleCallback open, QordaModuleCallback close,
                          QordaModuleCallback filter, QordaModuleCallback column,
                          QordaModuleCallback next, QordaModuleCallback eof,
                          QordaModuleCallback update, QordaModuleCallback rowid,
                          QordaModuleCallback destroy) {
  QordaVTabModule m{};
  m.name = name;
  m.readonly = readonly ? 1 : 0;
  m.callbacks[0] = sv_cb(create);
  m.callbacks[1] = open;
  m.callbacks[2] = close;
  m.callbacks[3] = filter;
  m.callbacks[4] = column;
  m.callbacks[5] = next;
  m.callbacks[6] = eof;
  m.callbacks[7] = update;
  m.callbacks[8] = rowid;
  m.callbacks[9] = destroy;
  m.callbacks[10] = sv_cb(sv_best_index);
  return m;
}

QordaValue sv_count(void* user_data, int32_t, const QordaValue*) {
  QordaValue out{};
  out.value_type = QORDA_VALUE_INTEGER;
  out.value.int_val = *static_cast<int*>(user_data);
  return out;
}

QordaValue sv_take_log(void*, int32_t, const QordaValue*) {
  const ev::Value v = sv_text(sample_vtab_log);
  sample_vtab_log.clear();
  QordaValue out{};
  std::memcpy(&out, &v, sizeof out);
  return out;
}
// The engine copied the log's text; its buffers are the library's.
void sv_release_text(QordaValue v) {
  if (v.value_type != QORDA_VALUE_TEXT || !v.value.ptr) return;
  auto* t = static_cast<ev::TextValue*>(v.value.ptr);
  delete[] t->text;
  delete t;
}

}  // namespace

extern "C" int32_t register_extension(const QordaExtensionApi* api) {
  void* ctx = api->ctx;
  int32_t rc = 0;
  QordaVTabModule kv = sv_module("kv", false, kv_create, sv_cb(kv_open), sv_cb(kv_close),
                                 sv_cb(kv_filter), sv_cb(kv_column), sv_cb(kv_next), sv_cb(kv_eof),
                                 sv_cb(kv_update), sv_cb(kv_rowid), sv_cb(kv_destroy));
  kv.callbacks[11] = sv_cb(kv_begin);
  kv.callbacks[12] = sv_cb(kv_commit);
  kv.callbacks[13] = sv_cb(kv_rollback);
  kv.callbacks[14] = sv_cb(kv_rename);
  rc |= api->register_vtab_module(ctx, "kv", kv, 0);
  rc |= api->register_vtab_module(
      ctx, "sql_mirror",
      sv_module("sql_mirror", true, mirror_create, sv_cb(mirror_open), sv_cb(mirror_close),
                sv_cb(mirror_filter), sv_cb(mirror_column), sv_cb(mirror_next), sv_cb(mirror_eof),
                nullptr, sv_cb(mirror_rowid), sv_cb(mirror_destroy)),
      0);
  rc |= api->register_vtab_module(
      ctx, "three",
      sv_module("three", true, three_create, sv_cb(three_open), sv_cb(three_close),
                sv_cb(three_filter), sv_cb(three_column), sv_cb(three_next), sv_cb(three_eof),
                nullptr, sv_cb(three_rowid), sv_cb(three_destroy)),
      1);
  rc |= api->register_scalar_function(ctx, "kv_creates", 0, 0, &sample_vtab_creates, sv_count,
                                      nullptr, nullptr);
  rc |= api->register_scalar_function(ctx, "kv_destroys", 0, 0, &sample_vtab_destroys, sv_count,
                                      nullptr, nullptr);
  rc |= api->register_scalar_function(ctx, "kv_begins", 0, 0, &sample_vtab_begins, sv_count,
                                      nullptr, nullptr);
  rc |= api->register_scalar_function(ctx, "kv_commits", 0, 0, &sample_vtab_commits, sv_count,
                                      nullptr, nullptr);
  rc |= api->register_scalar_function(ctx, "kv_rollbacks", 0, 0, &sample_vtab_rollbacks, sv_count,
                                      nullptr, nullptr);
  rc |= api->register_scalar_function(ctx, "kv_log", 0, 0, nullptr, sv_take_log, nullptr,
                                      sv_release_text);
  return rc;
}

#include "store/zared_av.h"

#include "common/hex.h"
#include "store/kdf.h"
#include "store/runtime.h"

namespace ombry_store {

namespace client = qorda_sdk::client;

namespace {

// Every row of an opened statement, or the first error (rows collected so
// far are dropped).
StoreResult<Rows> drain(client::Rows rows) {
  const std::size_t columns = rows.statement().column_count();
  Rows out;
  for (;;) {
    auto next = client::block_on(rows.next());
    if (!next.ok()) return ombry::err(db_err(next.error()));
    if (!next.value()) return out;
    const client::Row& row = *next.value();
    std::vector<Value> cells;
    cells.reserve(columns);
    for (std::size_t i = 0; i < columns; ++i) {
      auto v = row.get_value(i);
      if (!v.ok()) return ombry::err(db_err(v.error()));
      cells.push_back(std::move(v).value());
    }
    out.emplace_back(std::move(cells));
  }
}

}  // namespace

std::string ZaredAv::features_for(bool keyed) {
  return keyed ? "encryption,index_method" : "index_method";
}

StoreResult<std::unique_ptr<ZaredAv>> ZaredAv::open(const std::string& path,
                                                    const std::optional<PageKey>& key,
                                                    bool read_only) {
  if (in_async_task()) return ombry::err(blocking_open_in_async_task());
  client::Builder b = client::Builder::new_local(path);
  if (key) {
    // The engine takes the key as 64 hex digits; the temporary text is
    // overwritten once the request holds its copy.
    std::string hex = ombry::hex::encode(*key);
    b.experimental_encryption(true);
    b.with_encryption(qorda_core::EncryptionOpts{"aes256gcm", hex});
    wipe(hex);
  }
  b.experimental_index_method(true);
  b.read_only(read_only);
  auto db = client::block_on(b.build());
  if (!db.ok()) return ombry::err(db_err(db.error()));
  auto conn = db.value().connect();
  if (!conn.ok()) return ombry::err(db_err(conn.error()));
  return std::unique_ptr<ZaredAv>(new ZaredAv(std::move(db).value(), std::move(conn).value()));
}

StoreResult<std::uint64_t> ZaredAv::execute(std::string_view sql, Params params) {
  auto r = client::block_on(conn_.execute(std::string(sql), std::move(params)));
  if (!r.ok()) return ombry::err(db_err(r.error()));
  return r.value();
}

StoreResult<Rows> ZaredAv::query(std::string_view sql, Params params) {
  auto rows = client::block_on(conn_.query(std::string(sql), std::move(params)));
  if (!rows.ok()) return ombry::err(db_err(rows.error()));
  return drain(std::move(rows).value());
}

StoreResult<client::Statement> ZaredAv::hot(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
  auto stmt = conn_.prepare_now(std::string(sql));
  if (!stmt.ok()) return ombry::err(db_err(stmt.error()));
  auto [it, inserted] = cache_.insert_or_assign(sql, std::move(stmt).value());
  (void)inserted;
  return it->second;
}

StoreResult<std::uint64_t> ZaredAv::execute_hot(std::string_view sql, Params params) {
  client::Statement stmt = TRY(hot(sql));
  auto r = client::block_on(stmt.execute(std::move(params)));
  if (!r.ok()) return ombry::err(db_err(r.error()));
  return r.value();
}

StoreResult<Rows> ZaredAv::query_hot(std::string_view sql, Params params) {
  client::Statement stmt = TRY(hot(sql));
  auto rows = stmt.query(std::move(params));
  if (!rows.ok()) return ombry::err(db_err(rows.error()));
  auto out = drain(std::move(rows).value());
  // Leave the cached statement reset, so that it holds no read open
  // between uses.
  (void)stmt.reset();
  return out;
}

StoreResult<void> ZaredAv::scan_hot(std::string_view sql, Params params, const RowFn& each) {
  namespace rsapi = qorda_sdk::rsapi;
  auto it = native_.find(sql);
  if (it == native_.end()) {
    const auto& native = conn_.native();
    if (!native) return ombry::err(db_err(client::Error::misuse("no connection")));
    auto stmt = native->prepare_single(sql);
    if (!stmt.ok()) return ombry::err(db_err(stmt.error()));
    it = native_.emplace(sql, std::move(stmt).value()).first;
  }
  rsapi::QordaStatement& stmt = *it->second;
  // The statement is left reset on every way out, so it holds no read open.
  auto fail = [&](const rsapi::QordaError& e) -> StoreResult<void> {
    (void)stmt.reset();
    return ombry::err(db_err(e));
  };
  if (auto r = stmt.reset(); !r.ok()) return fail(r.error());
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (auto r = stmt.bind_positional(i + 1, client::to_engine_value(std::move(params[i])));
        !r.ok())
      return fail(r.error());
  }
  const std::size_t columns = stmt.column_count();
  Row row{std::vector<Value>(columns)};
  client::detail::BlockOnWaker state;
  const qorda_core::io::Waker waker{&state, &client::detail::BlockOnWaker::wake};
  for (;;) {
    auto s = stmt.step(&waker);
    if (!s.ok()) return fail(s.error());
    if (s.value() == rsapi::StepStatus::Done) break;
    if (s.value() == rsapi::StepStatus::Io) {
      if (auto r = stmt.run_io(); !r.ok()) return fail(r.error());
      continue;
    }
    for (std::size_t i = 0; i < columns; ++i) {
      auto v = stmt.row_value_ref(i);
      if (!v.ok()) return fail(v.error());
      const qorda_core::types::Value& cell = *v.value();
      Value& out = row.cells_[i];
      if (cell.is_integer()) {
        out = Value::integer(*cell.as_integer());
      } else if (cell.is_float()) {
        out = Value::real(*cell.as_float());
      } else if (cell.is_text()) {
        out = Value::text(std::string(cell.as_text().value()));
      } else if (cell.is_blob()) {
        out = Value::blob(cell.as_blob());
      } else {
        out = Value::null();
      }
    }
    each(row);
  }
  (void)stmt.reset();
  return {};
}

StoreResult<void> ZaredAv::begin() {
  auto r = client::block_on(conn_.execute("BEGIN", {}));
  if (!r.ok()) return ombry::err(db_txn_err(r.error()));
  return {};
}

StoreResult<void> ZaredAv::commit() {
  auto r = client::block_on(conn_.execute("COMMIT", {}));
  if (!r.ok()) return ombry::err(db_txn_err(r.error()));
  return {};
}

StoreResult<void> ZaredAv::rollback() {
  auto r = client::block_on(conn_.execute("ROLLBACK", {}));
  if (!r.ok()) return ombry::err(db_txn_err(r.error()));
  return {};
}

bool ZaredAv::in_transaction() const {
  const auto& native = conn_.native();
  return native && !native->get_auto_commit();
}

}  // namespace ombry_store

// The asynchronous client: Builder, Database, Connection, Statement, Rows
// and Row over the native handles. Every database it builds runs with I/O
// handed back to the caller: an operation that waits for I/O is a future
// whose poll runs the back-end once and answers pending; the completion the
// engine waits for wakes the task's waker when it finishes. No thread is
// started here: whoever polls drives the I/O.
//
// A future is polled with `poll(waker)` until it answers a result (nullopt
// means pending); it must not be polled again afterwards. `block_on` polls
// one future to its end on the calling thread.
//
// Connection and Statement are cheap to copy; copies of a Statement share
// one lock around the native statement, held for the whole of one poll.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/core/io/completions.h"
#include "engine/core/types/value.h"
#include "engine/sdk/client/error.h"
#include "engine/sdk/rsapi/connection.h"
#include "engine/sdk/rsapi/database.h"
#include "engine/sdk/rsapi/statement.h"

namespace qorda_sdk::client {

// Pending (nullopt) or ready with a result.
template <class T>
using Poll = std::optional<ClientResult<T>>;

using Params = std::vector<Value>;

// One result row: the engine values copied out of the statement when the
// row was produced.
class Row {
 public:
  explicit Row(std::vector<qorda_core::types::Value> values) : values_(std::move(values)) {}
  // Misuse "column index {i} out of bounds (row has {n} columns)" past the end.
  ClientResult<Value> get_value(std::size_t index) const;
  std::size_t column_count() const { return values_.size(); }

 private:
  std::vector<qorda_core::types::Value> values_;
};

class Statement;
class Rows;
class PrepareFuture;
class ExecuteFuture;
class ConnectionExecuteFuture;
class QueryFuture;

class Connection {
 public:
  Connection() = default;  // without an inner connection: every prepare fails
  explicit Connection(std::shared_ptr<rsapi::QordaConnection> inner) : inner_(std::move(inner)) {}

  // Completes at its first poll.
  PrepareFuture prepare(std::string sql) const;
  // The change count of the statement; a statement that yields a row fails
  // with Misuse "unexpected row during execution".
  ConnectionExecuteFuture execute(std::string sql, Params params) const;
  QueryFuture query(std::string sql, Params params) const;

  // Prepares at once; the body of `prepare`.
  ClientResult<Statement> prepare_now(const std::string& sql) const;
  const std::shared_ptr<rsapi::QordaConnection>& native() const { return inner_; }

 private:
  std::shared_ptr<rsapi::QordaConnection> inner_;
};

class Statement {
 public:
  Statement(std::unique_ptr<rsapi::QordaStatement> stmt, Connection conn);

  // Resets, binds `params` at 1, 2, ..., and steps to the end.
  ExecuteFuture execute(Params params) const;
  // Resets and binds; the rows are read with Rows::next.
  ClientResult<Rows> query(Params params) const;
  ClientResult<void> reset() const;

  // The one poll primitive: steps once. Pending after running the back-end
  // for an IO answer; ready with a row (when `rows_expected`), with none at
  // the end, or with an error.
  Poll<std::optional<Row>> step(bool rows_expected, std::size_t columns,
                                const qorda_core::io::Waker& waker) const;
  std::size_t column_count() const;
  // The native change count of the last run.
  std::uint64_t n_change() const;
  const Connection& connection() const { return conn_; }

 private:
  friend class ExecuteFuture;
  struct Shared {
    std::mutex lock;
    std::unique_ptr<rsapi::QordaStatement> stmt;
  };
  ClientResult<void> reset_and_bind(Params params) const;
  std::shared_ptr<Shared> inner_;
  Connection conn_;
};

class NextFuture {
 public:
  explicit NextFuture(Statement stmt) : stmt_(std::move(stmt)) {}
  Poll<std::optional<Row>> poll(const qorda_core::io::Waker& waker);

 private:
  Statement stmt_;
  std::optional<std::size_t> columns_;
};

class Rows {
 public:
  explicit Rows(Statement stmt) : stmt_(std::move(stmt)) {}
  NextFuture next();
  const Statement& statement() const { return stmt_; }

 private:
  Statement stmt_;
};

class Database {
 public:
  explicit Database(std::shared_ptr<rsapi::QordaDatabase> db) : db_(std::move(db)) {}
  ClientResult<Connection> connect() const;
  const std::shared_ptr<rsapi::QordaDatabase>& native() const { return db_; }

 private:
  std::shared_ptr<rsapi::QordaDatabase> db_;
};

class BuildFuture;

class Builder {
 public:
  static Builder new_local(std::string path);

  Builder& with_vfs(std::string vfs);
  Builder& with_encryption(qorda_core::EncryptionOpts opts);
  Builder& with_io(qorda_core::io::IORef io);
  Builder& experimental_encryption(bool on);
  Builder& experimental_attach(bool on);
  Builder& experimental_custom_types(bool on);
  Builder& experimental_index_method(bool on);
  Builder& experimental_views(bool on);
  Builder& experimental_vacuum(bool on);
  Builder& experimental_generated_columns(bool on);
  Builder& experimental_multiprocess_wal(bool on);
  Builder& experimental_without_rowid(bool on);
  Builder& experimental_mvcc_passive_checkpoint(bool on);
  // Opens an existing file without writing to it.
  Builder& read_only(bool on);

  // The enabled flags' names in flag order joined by ","; none when no flag
  // is on.
  std::optional<std::string> build_features_string() const;
  // Consumes the builder.
  BuildFuture build();

 private:
  friend class BuildFuture;
  std::string path_;
  std::optional<std::string> vfs_;
  std::optional<qorda_core::EncryptionOpts> encryption_;
  qorda_core::io::IORef io_;
  bool read_only_ = false;
  // In flag order: encryption, attach, custom_types, index_method, views,
  // vacuum, generated_columns, multiprocess_wal, without_rowid,
  // mvcc_passive_checkpoint.
  bool flags_[10] = {};
};

class BuildFuture {
 public:
  explicit BuildFuture(Builder b) : builder_(std::move(b)) {}
  Poll<Database> poll(const qorda_core::io::Waker& waker);

 private:
  Builder builder_;
  std::shared_ptr<rsapi::QordaDatabase> db_;
  // The I/O the open waits for between polls.
  qorda_core::io::Completion waiting_;
};

class PrepareFuture {
 public:
  PrepareFuture(Connection conn, std::string sql) : conn_(std::move(conn)), sql_(std::move(sql)) {}
  Poll<Statement> poll(const qorda_core::io::Waker& waker);

 private:
  Connection conn_;
  std::string sql_;
};

// Steps a bound statement to its end and answers its change count.
class ExecuteFuture {
 public:
  ExecuteFuture(Statement stmt, Params params)
      : stmt_(std::move(stmt)), params_(std::move(params)) {}
  Poll<std::uint64_t> poll(const qorda_core::io::Waker& waker);

 private:
  Statement stmt_;
  Params params_;
  bool bound_ = false;
};

class ConnectionExecuteFuture {
 public:
  ConnectionExecuteFuture(Connection conn, std::string sql, Params params)
      : conn_(std::move(conn)), sql_(std::move(sql)), params_(std::move(params)) {}
  Poll<std::uint64_t> poll(const qorda_core::io::Waker& waker);

 private:
  Connection conn_;
  std::string sql_;
  Params params_;
  std::optional<ExecuteFuture> run_;
};

class QueryFuture {
 public:
  QueryFuture(Connection conn, std::string sql, Params params)
      : conn_(std::move(conn)), sql_(std::move(sql)), params_(std::move(params)) {}
  Poll<Rows> poll(const qorda_core::io::Waker& waker);

 private:
  Connection conn_;
  std::string sql_;
  Params params_;
};

// What block_on saw: how often the future answered pending and how often
// its waker was woken.
struct PollCounts {
  std::size_t pending = 0;
  std::size_t wakes = 0;
};

// The client's parameter conversion: a NaN real becomes NULL, text keeps
// the plain subtype.
qorda_core::types::Value to_engine_value(Value v);

namespace detail {
struct BlockOnWaker {
  std::size_t wakes = 0;
  static void wake(const void* self) {
    ++static_cast<BlockOnWaker*>(const_cast<void*>(self))->wakes;  // NOLINT: the waker owns it
  }
};
}  // namespace detail

// Polls `f` on this thread until it is ready. A poll that answers pending
// has already run the back-end once, so the future is polled again whether
// or not its waker fired: the back-end makes progress only inside a poll.
template <class F>
auto block_on(F&& f, PollCounts* counts = nullptr)
    -> std::remove_cvref_t<decltype(*f.poll(qorda_core::io::Waker{}))> {
  detail::BlockOnWaker state;
  const qorda_core::io::Waker waker{&state, &detail::BlockOnWaker::wake};
  for (;;) {
    auto r = f.poll(waker);
    if (r) {
      if (counts) counts->wakes = state.wakes;
      return std::move(*r);
    }
    if (counts) ++counts->pending;
  }
}

}  // namespace qorda_sdk::client

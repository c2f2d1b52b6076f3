#include "engine/sdk/client/connection.h"

#include <array>

namespace qorda_sdk::client {

namespace io = qorda_core::io;

namespace {

constexpr std::array<const char*, 10> kClientFeatureNames = {"encryption",
                                                             "attach",
                                                             "custom_types",
                                                             "index_method",
                                                             "views",
                                                             "vacuum",
                                                             "generated_columns",
                                                             "multiprocess_wal",
                                                             "without_rowid",
                                                             "mvcc_passive_checkpoint"};

}  // namespace

// -- Builder ------------------------------------------------------------------

Builder Builder::new_local(std::string path) {
  Builder b;
  b.path_ = std::move(path);
  return b;
}

Builder& Builder::with_vfs(std::string vfs) {
  vfs_ = std::move(vfs);
  return *this;
}
Builder& Builder::with_encryption(qorda_core::EncryptionOpts opts) {
  encryption_ = std::move(opts);
  return *this;
}
Builder& Builder::with_io(io::IORef io) {
  io_ = std::move(io);
  return *this;
}
Builder& Builder::experimental_encryption(bool on) {
  flags_[0] = on;
  return *this;
}
Builder& Builder::experimental_attach(bool on) {
  flags_[1] = on;
  return *this;
}
Builder& Builder::experimental_custom_types(bool on) {
  flags_[2] = on;
  return *this;
}
Builder& Builder::experimental_index_method(bool on) {
  flags_[3] = on;
  return *this;
}
Builder& Builder::experimental_views(bool on) {
  flags_[4] = on;
  return *this;
}
Builder& Builder::experimental_vacuum(bool on) {
  flags_[5] = on;
  return *this;
}
Builder& Builder::experimental_generated_columns(bool on) {
  flags_[6] = on;
  return *this;
}
Builder& Builder::experimental_multiprocess_wal(bool on) {
  flags_[7] = on;
  return *this;
}
Builder& Builder::experimental_without_rowid(bool on) {
  flags_[8] = on;
  return *this;
}
Builder& Builder::experimental_mvcc_passive_checkpoint(bool on) {
  flags_[9] = on;
  return *this;
}

Builder& Builder::read_only(bool on) {
  read_only_ = on;
  return *this;
}

std::optional<std::string> Builder::build_features_string() const {
  std::string out;
  for (std::size_t i = 0; i < kClientFeatureNames.size(); ++i) {
    if (!flags_[i]) continue;
    if (!out.empty()) out += ',';
    out += kClientFeatureNames[i];
  }
  if (out.empty()) return std::nullopt;
  return out;
}

BuildFuture Builder::build() { return BuildFuture(std::move(*this)); }

Poll<Database> BuildFuture::poll(const io::Waker& waker) {
  if (!db_) {
    rsapi::QordaDatabaseConfig c;
    c.path = builder_.path_;
    c.experimental_features = builder_.build_features_string();
    c.encryption = builder_.encryption_;
    c.vfs = builder_.vfs_;
    c.io = builder_.io_;
    c.async_io = true;
    c.read_only = builder_.read_only_;
    db_ = rsapi::QordaDatabase::create(std::move(c));
  }
  for (;;) {
    if (waiting_.is_null()) {
      auto r = db_->open();
      if (!r.ok()) return ClientResult<Database>(ombry::err(Error::from_native(r.error())));
      if (r.value() == rsapi::OpenStatus::Done) return ClientResult<Database>(Database(db_));
      waiting_ = db_->pending_open_io();
      if (waiting_.is_null() || (waiting_.finished() && waiting_.succeeded())) {
        // Nothing left to wait for (a yield while another open of the file
        // is under way): the task is polled again rather than spinning here.
        waiting_ = io::Completion();
        waker.wake();
        return std::nullopt;
      }
    }
    // The open waits for I/O: it has chosen its back-end by now.
    auto back_end = db_->io();
    if (!back_end.ok()) qorda_core::fatal("IO must have been set on the first call to db open");
    if (auto done = waiting_.poll(waker)) {
      waiting_ = io::Completion();
      if (!done->ok()) return ClientResult<Database>(ombry::err(Error::from_engine(done->error())));
      continue;
    }
    auto stepped = back_end.value()->step();
    if (!stepped.ok())
      return ClientResult<Database>(ombry::err(Error::from_engine(stepped.error())));
    // The completion wakes the task when it finishes (perhaps already).
    return std::nullopt;
  }
}

// -- Database and Connection --------------------------------------------------

ClientResult<Connection> Database::connect() const {
  auto c = db_->connect();
  if (!c.ok()) return ombry::err(Error::from_native(c.error()));
  return Connection(c.value());
}

ClientResult<Statement> Connection::prepare_now(const std::string& sql) const {
  if (!inner_) return ombry::err(Error::misuse("inner connection must be set"));
  auto p = inner_->prepare_single(sql);
  if (!p.ok()) return ombry::err(Error::from_native(p.error()));
  return Statement(std::move(p).value(), *this);
}

PrepareFuture Connection::prepare(std::string sql) const {
  return PrepareFuture(*this, std::move(sql));
}

ConnectionExecuteFuture Connection::execute(std::string sql, Params params) const {
  return ConnectionExecuteFuture(*this, std::move(sql), std::move(params));
}

QueryFuture Connection::query(std::string sql, Params params) const {
  return QueryFuture(*this, std::move(sql), std::move(params));
}

Poll<Statement> PrepareFuture::poll(const io::Waker&) { return conn_.prepare_now(sql_); }

Poll<std::uint64_t> ConnectionExecuteFuture::poll(const io::Waker& waker) {
  if (!run_) {
    auto stmt = conn_.prepare_now(sql_);
    if (!stmt.ok()) return ClientResult<std::uint64_t>(ombry::err(stmt.error()));
    run_.emplace(stmt.value().execute(std::move(params_)));
  }
  auto r = run_->poll(waker);
  // Finished either way: the statement goes with the future.
  if (r) run_.reset();
  return r;
}

Poll<Rows> QueryFuture::poll(const io::Waker&) {
  auto stmt = conn_.prepare_now(sql_);
  if (!stmt.ok()) return ClientResult<Rows>(ombry::err(stmt.error()));
  return stmt.value().query(std::move(params_));
}

}  // namespace qorda_sdk::client

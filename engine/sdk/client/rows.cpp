#include <string>

#include "engine/sdk/client/connection.h"

namespace qorda_sdk::client {

namespace io = qorda_core::io;
namespace types = qorda_core::types;

types::Value to_engine_value(Value v) {
  switch (v.tag()) {
    case Value::Tag::Null:
      return types::Value::null();
    case Value::Tag::Integer:
      return types::Value::integer(v.as_integer());
    case Value::Tag::Real:
      return types::Value::from_f64(v.as_real());  // NaN: NULL
    case Value::Tag::Text:
      return types::Value::text(v.as_text());
    case Value::Tag::Blob:
      return types::Value::blob(v.as_blob());
  }
  return types::Value::null();
}

ClientResult<Value> Row::get_value(std::size_t index) const {
  if (index >= values_.size()) {
    return ombry::err(Error::misuse("column index " + std::to_string(index) +
                                    " out of bounds (row has " + std::to_string(values_.size()) +
                                    " columns)"));
  }
  const types::Value& v = values_[index];
  if (v.is_integer()) return Value::integer(*v.as_integer());
  if (v.is_float()) return Value::real(*v.as_float());
  if (v.is_text()) return Value::text(std::string(v.as_text().value()));
  if (v.is_blob()) return Value::blob(v.as_blob());
  return Value::null();
}

Statement::Statement(std::unique_ptr<rsapi::QordaStatement> stmt, Connection conn)
    : inner_(std::make_shared<Shared>()), conn_(std::move(conn)) {
  inner_->stmt = std::move(stmt);
}

ClientResult<void> Statement::reset() const {
  std::lock_guard g(inner_->lock);
  auto r = inner_->stmt->reset();
  if (!r.ok()) return ombry::err(Error::from_native(r.error()));
  return {};
}

// The native reset clears the earlier bindings, so a run sees only its own.
ClientResult<void> Statement::reset_and_bind(Params params) const {
  TRY(reset());
  for (std::size_t i = 0; i < params.size(); ++i) {
    std::lock_guard g(inner_->lock);
    auto r = inner_->stmt->bind_positional(i + 1, to_engine_value(std::move(params[i])));
    if (!r.ok()) return ombry::err(Error::from_native(r.error()));
  }
  return {};
}

ExecuteFuture Statement::execute(Params params) const {
  return ExecuteFuture(*this, std::move(params));
}

ClientResult<Rows> Statement::query(Params params) const {
  TRY(reset_and_bind(std::move(params)));
  return Rows(*this);
}

std::size_t Statement::column_count() const {
  std::lock_guard g(inner_->lock);
  return inner_->stmt->column_count();
}

std::uint64_t Statement::n_change() const {
  std::lock_guard g(inner_->lock);
  return inner_->stmt->n_change();
}

Poll<std::optional<Row>> Statement::step(bool rows_expected, std::size_t columns,
                                         const io::Waker& waker) const {
  using Out = ClientResult<std::optional<Row>>;
  std::lock_guard g(inner_->lock);
  rsapi::QordaStatement& stmt = *inner_->stmt;
  auto s = stmt.step(&waker);
  if (!s.ok()) return Out(ombry::err(Error::from_native(s.error())));
  switch (s.value()) {
    case rsapi::StepStatus::Io: {
      // The engine attached the waker to the completion it waits for; it
      // may finish during this pass already.
      auto r = stmt.run_io();
      if (!r.ok()) return Out(ombry::err(Error::from_native(r.error())));
      return std::nullopt;
    }
    case rsapi::StepStatus::Done:
      return Out(std::optional<Row>());
    case rsapi::StepStatus::Row: {
      if (!rows_expected) return Out(ombry::err(Error::misuse("unexpected row during execution")));
      auto values = stmt.copy_row(columns);
      if (!values.ok()) return Out(ombry::err(Error::from_native(values.error())));
      return Out(std::optional<Row>(Row(std::move(values).value())));
    }
  }
  return Out(std::optional<Row>());
}

Poll<std::uint64_t> ExecuteFuture::poll(const io::Waker& waker) {
  using Out = ClientResult<std::uint64_t>;
  if (!bound_) {
    bound_ = true;
    auto b = stmt_.reset_and_bind(std::move(params_));
    if (!b.ok()) return Out(ombry::err(b.error()));
  }
  auto r = stmt_.step(false, 0, waker);
  if (!r) return std::nullopt;
  if (!r->ok()) return Out(ombry::err(r->error()));
  return Out(stmt_.n_change());
}

NextFuture Rows::next() { return NextFuture(stmt_); }

Poll<std::optional<Row>> NextFuture::poll(const io::Waker& waker) {
  if (!columns_) columns_ = stmt_.column_count();
  return stmt_.step(true, *columns_, waker);
}

}  // namespace qorda_sdk::client

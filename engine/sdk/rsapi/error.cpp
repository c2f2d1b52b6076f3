#include "engine/sdk/rsapi/error.h"

namespace qorda_sdk::rsapi {

using qorda_core::VarloError;

QordaError QordaError::io_error(qorda_core::IoErrorKind kind, std::string op, std::string detail) {
  QordaError e(Kind::IoError, std::move(op));
  e.io_kind_ = kind;
  e.io_detail_ = std::move(detail);
  return e;
}

QordaError QordaError::from_engine(const VarloError& e) {
  using K = VarloError::Kind;
  switch (e.kind()) {
    case K::Corrupt:
      return make(Kind::Corrupt, e.message());
    case K::NotADB:
      return make(Kind::NotAdb, "file is not a database");
    case K::DatabaseFull:
      return make(Kind::DatabaseFull, e.message());
    case K::CompletionError: {
      const auto& c = e.completion_error();
      if (c && c->kind() == qorda_core::CompletionError::Kind::IOError) {
        return io_error(c->io_kind(), std::string(c->op()), c->io_detail());
      }
      return make(Kind::Error, e.to_string());
    }
    case K::Constraint:
    case K::ForeignKeyConstraint:
      return make(Kind::Constraint, e.message());
    case K::ReadOnly:
      return make(Kind::Readonly, "database is readonly");
    case K::Busy:
      return make(Kind::Busy, "database is locked");
    case K::StatementsInProgress:
      return make(Kind::Busy, e.to_string());
    case K::BusySnapshot:
      return make(Kind::BusySnapshot,
                  "database snapshot is stale, rollback and retry the transaction");
    default:
      return make(Kind::Error, e.to_string());
  }
}

std::int32_t QordaError::code() const {
  static constexpr std::uint8_t kCodes[] = {4, 6, 5, 127, 128, 129, 130, 131, 132, 133, 134};
  return kCodes[static_cast<std::size_t>(kind_)];
}

std::string QordaError::capi_message() const {
  if (kind_ == Kind::IoError) {
    return "I/O error (" + message_ +
           "): " + std::string(qorda_core::io_error_kind_description(io_kind_)) + io_detail_;
  }
  return message_;
}

std::string QordaError::debug() const {
  static constexpr const char* kNames[] = {"Busy",   "BusySnapshot", "Interrupt", "Error",
                                           "Misuse", "Constraint",   "Readonly",  "DatabaseFull",
                                           "NotAdb", "Corrupt",      "IoError"};
  const std::string name = kNames[static_cast<std::size_t>(kind_)];
  if (kind_ == Kind::IoError) {
    return name + "(" + std::string(qorda_core::io_error_kind_description(io_kind_)) + ", \"" +
           message_ + "\")";
  }
  return name + "(\"" + message_ + "\")";
}

}  // namespace qorda_sdk::rsapi

// The asynchronous client's value and error types. A Value owns its text or
// bytes; an Error carries the native message unchanged, its variant number
// being the native kind's number plus 3 (variants 0 to 2 are the client's
// own conversion failures).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "engine/core/error/error.h"
#include "engine/sdk/rsapi/error.h"

namespace qorda_sdk::client {

// Alternatives in tag order: Null, Integer, Real, Text, Blob.
class Value {
 public:
  enum class Tag : std::uint8_t { Null = 0, Integer = 1, Real = 2, Text = 3, Blob = 4 };

  Value() = default;
  static Value null() { return {}; }
  static Value integer(std::int64_t v) { return Value(Inner(std::in_place_index<1>, v)); }
  static Value real(double v) { return Value(Inner(std::in_place_index<2>, v)); }
  static Value text(std::string v) { return Value(Inner(std::in_place_index<3>, std::move(v))); }
  static Value blob(std::vector<std::uint8_t> v) {
    return Value(Inner(std::in_place_index<4>, std::move(v)));
  }

  Tag tag() const { return static_cast<Tag>(v_.index()); }
  bool is_null() const { return tag() == Tag::Null; }
  // Valid only for the matching tag.
  std::int64_t as_integer() const { return std::get<1>(v_); }
  double as_real() const { return std::get<2>(v_); }
  const std::string& as_text() const { return std::get<3>(v_); }
  const std::vector<std::uint8_t>& as_blob() const { return std::get<4>(v_); }

  bool operator==(const Value&) const = default;

 private:
  using Inner =
      std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::uint8_t>>;
  explicit Value(Inner v) : v_(std::move(v)) {}
  Inner v_;
};

class Error {
 public:
  enum class Kind : std::uint8_t {
    SqlConversionFailure = 0,
    QueryReturnedNoRows = 1,
    ConversionFailure = 2,
    Busy = 3,
    BusySnapshot = 4,
    Interrupt = 5,
    Error = 6,
    Misuse = 7,
    Constraint = 8,
    Readonly = 9,
    DatabaseFull = 10,
    NotAdb = 11,
    Corrupt = 12,
    IoError = 13,
  };

  static Error make(Kind kind, std::string message) { return Error(kind, std::move(message)); }
  static Error misuse(std::string message) { return make(Kind::Misuse, std::move(message)); }
  // `boxed` is the display text of the failed conversion's own error.
  static Error sql_conversion_failure(std::string boxed) {
    return make(Kind::SqlConversionFailure, std::move(boxed));
  }
  static Error query_returned_no_rows() { return make(Kind::QueryReturnedNoRows, {}); }
  static Error from_native(const rsapi::QordaError& e);
  static Error from_engine(const qorda_core::VarloError& e) {
    return from_native(rsapi::QordaError::from_engine(e));
  }

  Kind kind() const { return kind_; }
  // The message; for IoError the operation name, for SqlConversionFailure
  // the boxed error's text.
  const std::string& message() const { return message_; }
  qorda_core::IoErrorKind io_kind() const { return io_kind_; }
  std::string display() const;
  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
  qorda_core::IoErrorKind io_kind_ = qorda_core::IoErrorKind::Other;
  std::string io_detail_;
};

template <class T>
using ClientResult = ombry::Result<T, Error>;

}  // namespace qorda_sdk::client

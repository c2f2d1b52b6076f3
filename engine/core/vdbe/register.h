// Registers of a running program. A register holds a value, an aggregate's
// running state or a record. Reading a register as a value gives the value,
// or a record's payload as a blob; an aggregate (or an invalidated record)
// there is a fault of the compiled program, reported as an internal error.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/types/record.h"
#include "engine/core/types/value.h"

namespace qorda_core::vdbe {

// The running state of one aggregate; its owner defines the contents.
class AggregateState {
 public:
  virtual ~AggregateState() = default;
  virtual std::string debug() const = 0;
};

class Register {
 public:
  Register() = default;  // holds NULL
  explicit Register(types::Value v) : v_(std::move(v)) {}
  explicit Register(types::ImmutableRecord r) : v_(std::move(r)) {}
  explicit Register(std::shared_ptr<AggregateState> a) : v_(std::move(a)) {}

  bool is_value() const { return v_.index() == 0; }
  bool is_aggregate() const { return v_.index() == 1; }
  bool is_record() const { return v_.index() == 2; }

  // The value of a Value register (valid when is_value()).
  const types::Value& value() const { return *std::get_if<0>(&v_); }
  types::Value& value_mut() { return *std::get_if<0>(&v_); }
  const types::ImmutableRecord& record() const { return *std::get_if<2>(&v_); }

  // The register read as a value: a record gives its payload as a blob.
  VResult<types::ValueRef> get_value() const;

  // Replaces the content, releasing what was there.
  void set_value(types::Value v) { v_ = std::move(v); }
  void set_record(types::ImmutableRecord r) { v_ = std::move(r); }

  // "Value(<value debug>)", "Record(<record debug>)", "Aggregate(<state>)".
  std::string debug() const;

 private:
  std::variant<types::Value, std::shared_ptr<AggregateState>, types::ImmutableRecord> v_;
};

// Borrowed values of a run of registers, in order.
VResult<std::vector<types::ValueRef>> registers_to_ref_values(std::span<const Register> registers);

// The registers of a result row as owned values (a record gives its payload
// as a blob).
VResult<std::vector<types::Value>> row_to_owned_values(std::span<const Register> registers);

// The record of a run of registers, each contributing its value or, for a
// record register, the record's bytes as a blob column.
VResult<types::ImmutableRecord> from_registers(std::span<const Register> registers);

}  // namespace qorda_core::vdbe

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
#include "engine/core/vdbe/affinity/affinity.h"
#include "engine/core/vdbe/function.h"

namespace qorda_core::vdbe {

class Register {
 public:
  Register() = default;  // holds NULL
  explicit Register(types::Value v) : v_(std::move(v)) {}
  explicit Register(types::ImmutableRecord r) : v_(std::move(r)) {}
  explicit Register(std::shared_ptr<AggContext> a) : v_(std::move(a)) {}

  bool is_value() const { return v_.index() == 0; }
  bool is_aggregate() const { return v_.index() == 1; }
  bool is_record() const { return v_.index() == 2; }
  bool holds_null() const {
    const auto* v = std::get_if<0>(&v_);
    return v && v->is_null();
  }

  // The value of a Value register (valid when is_value()).
  const types::Value& value() const { return *std::get_if<0>(&v_); }
  types::Value& value_mut() { return *std::get_if<0>(&v_); }
  const types::ImmutableRecord& record() const { return *std::get_if<2>(&v_); }
  types::ImmutableRecord& record_mut() { return *std::get_if<2>(&v_); }
  // The accumulator of an Aggregate register (null otherwise).
  AggContext* aggregate() const {
    const auto* a = std::get_if<1>(&v_);
    return a ? a->get() : nullptr;
  }

  // The register read as a value: a record gives its payload as a blob.
  [[gnu::always_inline]] VResult<types::ValueRef> get_value() const {
    if (const auto* v = std::get_if<0>(&v_)) [[likely]] {
      // The borrowed view, built here rather than through Value::as_ref so
      // that the hot register read is inlined into the handlers.
      switch (v->kind()) {
        case types::ValueKind::Null:
          return types::ValueRef::null();
        case types::ValueKind::Numeric:
          return types::ValueRef::numeric(v->as_numeric());
        case types::ValueKind::Text:
          return types::ValueRef::text(v->as_text().value(), v->as_text().subtype());
        case types::ValueKind::Blob:
          return types::ValueRef::blob(v->as_blob());
      }
    }
    return get_value_other();
  }

  // Replaces the content, releasing what was there; a number over a
  // number is written in place.
  void set_value(types::Value v) {
    if (auto* cur = std::get_if<0>(&v_); cur && cur->is_numeric() && v.is_numeric()) {
      cur->as_numeric_mut() = v.as_numeric();
      return;
    }
    v_ = std::move(v);
  }
  // Holds a copy of `v`, reusing what the register holds: a number over a
  // number, text over text and a blob over a blob are written in place, so
  // a loop that reads one column into one register allocates only for a
  // value longer than any before. Other kinds drop the old content.
  void assign_ref(const types::ValueRef& v) {
    if (auto* cur = std::get_if<0>(&v_)) [[likely]] {
      switch (v.kind()) {
        case types::ValueKind::Null:
          if (cur->is_null()) return;
          break;
        case types::ValueKind::Numeric:
          if (cur->is_numeric()) {
            cur->as_numeric_mut() = v.as_numeric();
            return;
          }
          break;
        case types::ValueKind::Text:
          if (cur->is_text()) {
            cur->as_text_mut().assign(v.text_view(), v.subtype());
            return;
          }
          break;
        case types::ValueKind::Blob:
          if (cur->is_blob()) {
            const auto bytes = v.bytes();
            cur->as_blob_mut().assign(bytes.begin(), bytes.end());
            return;
          }
          break;
      }
    }
    v_ = v.to_owned();
  }
  void set_integer(std::int64_t n) { assign_ref(types::ValueRef::integer(n)); }
  void set_null() {
    // A reset clears every register: one already NULL is left as it is.
    if (const auto* v = std::get_if<0>(&v_); v && v->is_null()) return;
    v_ = types::Value::null();
  }
  void set_record(types::ImmutableRecord r) { v_ = std::move(r); }
  void set_aggregate(std::shared_ptr<AggContext> a) { v_ = std::move(a); }
  // Holds a copy of `r`'s bytes, refilling the buffer of a record held
  // already (a loop that copies one record per row allocates once).
  // OutOfMemory leaves an invalidated record.
  VResult<void> assign_record(const types::ImmutableRecord& r);
  // A deep copy: values and records copied, an accumulator cloned.
  Register clone() const;

  // "Value(<value debug>)", "Record(<record debug>)", "Aggregate(<state>)".
  std::string debug() const;

 private:
  // get_value for a register that holds no value.
  VResult<types::ValueRef> get_value_other() const;

  std::variant<types::Value, std::shared_ptr<AggContext>, types::ImmutableRecord> v_;
};

// Converts the register's value in place (apply_affinity_to_value); false
// when a text does not read as a number for a numeric affinity, or a real
// does not become an integer. Registers that hold no value are left alone.
bool apply_affinity_char(Register& reg, Affinity affinity);

// Borrowed values of a run of registers, in order.
VResult<std::vector<types::ValueRef>> registers_to_ref_values(std::span<const Register> registers);

// The registers of a result row as owned values (a record gives its payload
// as a blob).
VResult<std::vector<types::Value>> row_to_owned_values(std::span<const Register> registers);

// The record of a run of registers, each contributing its value or, for a
// record register, the record's bytes as a blob column.
VResult<types::ImmutableRecord> from_registers(std::span<const Register> registers);
// The same written over the record that `dest` holds, reusing its buffer;
// `dest` must hold a record and be none of `registers`.
VResult<void> rebuild_from_registers(Register& dest, std::span<const Register> registers);

}  // namespace qorda_core::vdbe

// The records of the extension ABI, in their fixed C layout: values (a
// 32-bit kind and an 8-byte payload holding an integer or a float inline,
// or pointing to a text, blob or error record), and what a virtual-table
// module registers and answers. Records made by the constructors here are
// heap-owned by the value; free_internal_type() releases them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/core/error/result_code.h"

namespace qorda_ext::types {

enum class ValueType : std::int32_t {
  Null = 0,
  Integer = 1,
  Float = 2,
  Text = 3,
  Blob = 4,
  Error = 5
};

// The engine's one result-code table.
using ResultCode = qorda_core::ResultCode;
using qorda_core::result_code_text;

struct TextValue {
  std::uint32_t subtype = 0;  // 0 plain text, anything else JSON
  const char* text = nullptr;
  std::uint32_t len = 0;

  // A new heap record that owns a copy of the bytes (exactly their length;
  // an empty text points at a placeholder that owns nothing).
  static TextValue* new_boxed(std::vector<std::uint8_t> bytes, std::uint32_t subtype);
  static void free_boxed(TextValue* t);
};

struct BlobValue {
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
};

struct ErrorValue {
  ResultCode code = ResultCode::Error;
  TextValue* message = nullptr;  // optional
};

struct Value {
  ValueType value_type = ValueType::Null;
  union Payload {
    std::int64_t int_val;
    double float_val;
    void* ptr;
  } value{0};

  static Value null() { return Value{}; }
  static Value from_integer(std::int64_t v);
  static Value from_float(double v);
  // Takes the record; a null pointer is a missing record.
  static Value from_text_record(TextValue* t);
  static Value from_blob(std::vector<std::uint8_t> bytes);
  // An error without message, and one with code 14 (CustomError) and a text.
  static Value error(ResultCode code);
  static Value error_with_message(std::string message);

  // Integer: the integer; Float: truncated (NaN 0, saturating); Text: an
  // optionally signed decimal integer, 0 when the text is empty or no such
  // number, none without a record; otherwise none.
  std::optional<std::int64_t> to_integer() const;
  // The value as text: integers in decimal, floats in their shortest
  // positional digits ("NaN", "inf", "-inf"), texts copied, blobs when they
  // are UTF-8; none for NULL, errors and missing records.
  std::optional<std::string> to_text_coerced() const;

  // Releases the records this value owns and makes it NULL.
  void free_internal_type();
};

// How a module is used: created with CREATE VIRTUAL TABLE, or named as a
// function in FROM.
enum class VTabKind : std::int32_t { VirtualTable = 0, TableValuedFunction = 1 };
std::string_view vtab_kind_name(VTabKind k);  // "VirtualTable", "TableValuedFunction"

// What a module's create callback answers: the CREATE TABLE text of its
// columns (the receiver's to release) and its table state.
struct VTabCreateResult {
  ResultCode code = ResultCode::OK;
  char* schema = nullptr;
  void* table = nullptr;
};

// The C record a module registers: its name, whether it is read only, and
// its callbacks in a fixed order.
struct VTabModuleImpl {
  using Create = VTabCreateResult (*)(const Value* args, std::int32_t argc);
  using Callback = void (*)();
  const char* name = nullptr;
  bool readonly = false;
  Create create = nullptr;
  Callback open = nullptr;
  Callback close = nullptr;
  Callback filter = nullptr;
  Callback column = nullptr;
  Callback next = nullptr;
  Callback eof = nullptr;
  Callback update = nullptr;
  Callback rowid = nullptr;
  Callback destroy = nullptr;
  Callback best_idx = nullptr;
  Callback begin = nullptr;
  Callback commit = nullptr;
  Callback rollback = nullptr;
  Callback rename = nullptr;

  // Calls create with the arguments (all released afterwards, whatever the
  // outcome): the schema text (invalid UTF-8 replaced) and the table state,
  // or the module's code. The module's schema string is released with
  // delete[].
  struct Created {
    std::string schema;
    void* table = nullptr;
  };
  std::variant<Created, ResultCode> call_create(std::vector<Value> args) const;
  // The 17 fields by name, callbacks as addresses.
  std::string debug() const;
};

// How a module uses one offered constraint.
struct ConstraintUsage {
  std::uint32_t has_argv_index = 0;  // 0 or 1
  std::uint32_t argv_index = 0;      // 1-based position of the value given to filter
  bool omit = false;                 // the engine need not check it again
};

// The C exchange form of a best-index answer.
struct ExtIndexInfo {
  ResultCode code = ResultCode::OK;
  std::int32_t idx_num = 0;
  char* idx_str = nullptr;
  std::uint64_t idx_str_len = 0;
  bool order_by_consumed = false;
  double estimated_cost = 0;
  std::int32_t estimated_rows = 0;
  ConstraintUsage* constraint_usages = nullptr;
  std::uint64_t constraint_usage_count = 0;
};

// A module's best-index answer on the engine's side.
struct IndexInfo {
  std::vector<ConstraintUsage> constraint_usages;
  std::optional<std::string> idx_str;
  double estimated_cost = 0;
  std::int32_t idx_num = 0;
  std::int32_t estimated_rows = 0;
  bool order_by_consumed = false;

  // Hands the answer over: the array and the NUL-terminated idx_str (none
  // when it holds a NUL byte) pass to the receiver (delete[]).
  ExtIndexInfo to_ffi() &&;
  // Takes an answer over, or the code it carries (then nothing is read).
  static std::variant<IndexInfo, ResultCode> from_ffi(ExtIndexInfo info);
};

static_assert(sizeof(Value) == 16);
static_assert(sizeof(TextValue) == 24);
static_assert(sizeof(BlobValue) == 16);
static_assert(sizeof(ErrorValue) == 16);
static_assert(sizeof(ConstraintUsage) == 12 && alignof(ConstraintUsage) == 4);
static_assert(sizeof(ExtIndexInfo) == 64);
static_assert(sizeof(VTabCreateResult) == 24);
static_assert(sizeof(VTabModuleImpl) == 17 * 8);

}  // namespace qorda_ext::types

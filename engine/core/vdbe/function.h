// What the interpreter needs of SQL functions. The function library
// (engine/core/functions) implements these interfaces and the compiler puts
// the resolved function into the Function and aggregate instructions, so the
// interpreter never looks a function up by name. Function objects are
// immutable and shared between threads; an aggregate's running state
// (AggContext) belongs to one register of one run.
#pragma once

#include <compare>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/error/error.h"
#include "engine/core/types/collation.h"
#include "engine/core/types/value.h"

namespace qorda_core::io {
class IO;
}

namespace qorda_core::vdbe {

class ConnectionPort;

// The JSON functions' argument cache: one cell per run, handed to every
// call, so a document read again within the run is converted once. The
// cache's contents belong to the JSON library; the run only owns it and
// empties it when it is reset.
class JsonCacheBase {
 public:
  virtual ~JsonCacheBase() = default;
  virtual void reset() = 0;
};
struct JsonCacheCell {
  std::unique_ptr<JsonCacheBase> cache;  // made by the first call that uses it
};

// What a scalar call may read besides its arguments.
struct FunctionCallContext {
  // The collation set by the preceding CollSeq (Binary when none).
  types::CollationSeq collation = types::CollationSeq::binary();
  // The connection, for functions that read its state (changes(),
  // last_insert_rowid(), ...); null outside a connection.
  ConnectionPort* connection = nullptr;
  // The main database's I/O back-end, the source of random(), randomblob()
  // and the wall clock; null outside a program.
  io::IO* io = nullptr;
  // The run's JSON argument cache; null outside a program (the functions
  // then convert every document anew).
  JsonCacheCell* json_cache = nullptr;
};

class ScalarFunction {
 public:
  virtual ~ScalarFunction() = default;
  // The lower-case name ("abs", "like").
  virtual std::string_view name() const = 0;
  // Same arguments give the same result (a constant call may be hoisted).
  virtual bool is_deterministic() const = 0;
  // The function applied to its arguments.
  virtual VResult<types::Value> call(std::span<const types::ValueRef> args,
                                     const FunctionCallContext& ctx) const = 0;
};

// The running state of one aggregate over the rows of one group.
class AggContext {
 public:
  virtual ~AggContext() = default;
  // Adds one row's arguments.
  virtual VResult<void> step(std::span<const types::ValueRef> args) = 0;
  // The aggregate's result so far (AggValue) without ending it.
  virtual VResult<types::Value> value() const = 0;
  // The final result (AggFinal); the state is not used afterwards.
  virtual VResult<types::Value> finalize() = 0;
  virtual std::unique_ptr<AggContext> clone() const = 0;
  virtual std::string debug() const = 0;
  // The collation of the argument, set by a CollSeq before the step (min
  // and max compare texts under it); others ignore it.
  virtual void set_collation(types::CollationSeq) {}
  // For a connection's own collation: how two texts compare under it.
  using TextOrder = std::function<std::strong_ordering(std::string_view, std::string_view)>;
  virtual void set_text_order(TextOrder) {}
};

class AggregateFunction {
 public:
  virtual ~AggregateFunction() = default;
  virtual std::string_view name() const = 0;
  virtual std::unique_ptr<AggContext> new_context() const = 0;
};

}  // namespace qorda_core::vdbe

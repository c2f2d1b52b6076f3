// The grain sinks that need no store. CollectSink keeps deep copies for a
// later batch write; AddressSink computes the content address the store
// would give the grain, with the clock it is given; ValidateTriggerOnly runs
// the declaration checks of a trigger and stores nothing. The store's add,
// supersede and add-if-novel sinks implement GrainSink beside the store.
// A sink object serves one thread at a time.
#pragma once

#include <memory>
#include <vector>

#include "cal/json_build/json_build.h"
#include "common/time.h"

namespace ombry_cal::json_build {

struct Nothing {};

class CollectSink final : public GrainSink<Nothing> {
 public:
  ombry::Result<Nothing, OmbryError> consume(const BuiltGrain& grain) override;
  // The grains consumed so far, in order.
  std::vector<std::unique_ptr<types::AddableDyn>>& grains() { return grains_; }

 private:
  std::vector<std::unique_ptr<types::AddableDyn>> grains_;
};

class AddressSink final : public GrainSink<ombry_core::Hash> {
 public:
  // `clock` stamps a grain that has no creation time, exactly as the store
  // would at the moment of writing.
  explicit AddressSink(ombry::time::ClockFn clock) : clock_(clock) {}
  ombry::Result<ombry_core::Hash, OmbryError> consume(const BuiltGrain& grain) override;

 private:
  ombry::time::ClockFn clock_;
};

// Only ever given a trigger. Checks that cannot be made yet (cron
// expressions, zone names, composite predicates) refuse the declaration
// rather than pass it.
class ValidateTriggerOnly final : public GrainSink<Nothing> {
 public:
  ombry::Result<Nothing, OmbryError> consume(const BuiltGrain& grain) override;
};

// A saved-query reference with its parameter bindings, as a trigger's
// "context_query" declares it: name, then (parameter, JSON pointer) pairs.
struct ContextQuerySpec {
  std::string name;
  std::vector<std::pair<std::string, std::string>> bindings;
  bool operator==(const ContextQuerySpec&) const = default;
};
ombry::Result<ContextQuerySpec, std::string> parse_context_query(std::string_view text);

}  // namespace ombry_cal::json_build

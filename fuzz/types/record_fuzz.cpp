// Arbitrary bytes as a stored record: every reader and every comparison
// strategy must answer a value or a coded error, never crash. A record we
// write from the values read back must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/core/types/compare.h"
#include "engine/core/types/record.h"

using namespace qorda_core::types;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Payload payload(data, size);
  namespace ir = immutable_record;

  const std::size_t n = ir::column_count(payload);
  for (std::size_t i = 0; i <= n + 1 && i < 64; ++i) {
    (void)ir::value(payload, i);
    (void)ir::value_opt(payload, i);
  }
  (void)ir::last_value(payload);
  (void)ir::two_values(payload, 0, 1);
  (void)ir::three_values(payload, 0, 1, 3);
  (void)ir::contains_null(payload);
  (void)ir::values_range(payload, 1, 4);
  auto owned = ir::values_owned(payload);

  // Compare the record against a key of its own first values and against a
  // fixed key, under every strategy, with both collation kinds that matter.
  std::vector<ValueRef> key;
  if (auto vals = ir::values(payload); vals.ok()) key = *vals;
  if (key.size() > 4) key.resize(4);
  const ValueRef fixed[] = {ValueRef::integer(7), ValueRef::text("k")};
  std::vector<KeyInfo> ki(4);
  ki[1].collation = CollationSeq::nocase();
  ki[2].sort_order = SortOrder::Desc;
  for (auto kind :
       {RecordCompare::Kind::Int, RecordCompare::Kind::String, RecordCompare::Kind::Generic}) {
    const RecordCompare rc(kind);
    if (!key.empty()) (void)rc.compare(payload, key, ki, std::strong_ordering::less);
    (void)rc.compare(payload, fixed, ki, std::strong_ordering::greater);
  }

  if (owned.ok()) {
    auto rec = ImmutableRecord::from_values(*owned);
    if (!rec.ok()) std::abort();
    auto again = ir::values_owned(rec->get_payload());
    if (!again.ok() || again->size() != owned->size()) std::abort();
    for (std::size_t i = 0; i < owned->size(); ++i) {
      if (!((*again)[i] == (*owned)[i])) std::abort();
    }
  }
  return 0;
}

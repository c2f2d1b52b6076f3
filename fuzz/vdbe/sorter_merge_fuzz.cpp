// The sorter under any budget and key description: whatever mix of runs and
// memory the input makes, every inserted record comes back exactly once and
// in key order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/io/memory.h"
#include "engine/core/vdbe/sorter.h"

using namespace qorda_core;

namespace {

types::Value value_of(std::uint8_t tag, std::uint8_t v) {
  switch (tag % 4) {
    case 0:
      return types::Value::null();
    case 1:
      return types::Value::integer(static_cast<std::int8_t>(v));
    case 2:
      return types::Value::text(std::string(v % 5, static_cast<char>('a' + v % 3)));
    default:
      return types::Value::from_f64(static_cast<double>(v) / 4.0);
  }
}

template <class F>
bool drive(F&& op) {
  io::MemoryIO io;
  return io::block(io, op).ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t budget = static_cast<std::size_t>(data[0]) * 4;
  types::KeyInfo key;
  key.sort_order = (data[1] & 1) ? types::SortOrder::Desc : types::SortOrder::Asc;
  if (data[1] & 2)
    key.nulls_order = (data[1] & 4) ? types::NullsOrder::First : types::NullsOrder::Last;
  if (data[1] & 8) key.collation = types::CollationSeq::nocase();
  vdbe::Sorter s({key}, 2, budget, 64, std::make_shared<io::MemoryIO>(), io::TempStore::Memory);
  std::size_t inserted = 0;
  for (std::size_t i = 2; i + 1 < size && inserted < 400; i += 2, ++inserted) {
    std::vector<types::Value> row = {value_of(data[i], data[i + 1]),
                                     types::Value::integer(static_cast<std::int64_t>(inserted))};
    auto rec = types::ImmutableRecord::from_values(std::span<const types::Value>(row));
    if (!rec.ok()) std::abort();
    if (!drive([&] { return s.insert(rec.value()); })) std::abort();
  }
  if (inserted == 0) return 0;
  if (!drive([&] { return s.sort(); })) std::abort();
  std::vector<bool> seen(inserted, false);
  std::optional<types::Value> prev;
  std::size_t out = 0;
  while (s.has_current()) {
    auto v = s.current()->get_values();
    if (!v.ok() || v.value().size() != 2) std::abort();
    const auto tag = v.value()[1].to_owned().as_integer();
    if (!tag || *tag < 0 || static_cast<std::size_t>(*tag) >= inserted || seen[*tag]) std::abort();
    seen[*tag] = true;
    types::Value cur = v.value()[0].to_owned();
    if (prev) {
      // The previous key never sorts after this one.
      types::Value a = *prev;
      const std::strong_ordering o = types::compare_immutable_single(a, cur, key.collation);
      int c = o < 0 ? -1 : (o > 0 ? 1 : 0);
      if (c != 0 && (a.is_null() || cur.is_null()) && key.nulls_order) {
        if (*key.nulls_order == types::NullsOrder::Last) c = -c;
      } else if (key.sort_order == types::SortOrder::Desc) {
        c = -c;
      }
      if (c > 0) std::abort();
    }
    prev = cur;
    ++out;
    if (!drive([&] { return s.next(); })) std::abort();
  }
  if (out != inserted) std::abort();
  return 0;
}

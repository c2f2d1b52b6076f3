// Arbitrary bytes as the value area of a 128-bit column: open it both ways,
// read values and run range searches.
#include <cstddef>
#include <cstdint>

#include "fulltext/columnar_compact_space.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombry::fulltext;
  using namespace ombry::fulltext::columnar;
  const auto bytes = OwnedBytes::copy_of(std::vector<uint8_t>(data, data + size));
  auto d = open_u128_values(bytes);
  if (!d.ok()) return 0;
  const uint32_t n = (*d)->num_vals() < 500 ? (*d)->num_vals() : 500;
  for (uint32_t i = 0; i < n; ++i) (void)(*d)->get_val(i);
  std::vector<uint32_t> rows;
  (*d)->get_row_ids_for_value_range((*d)->min_value(), (*d)->max_value(), 0, n, rows);
  for (uint32_t r : rows) {
    if (r >= n) __builtin_trap();
  }
  auto acc = open_u128_as_compact_u64(bytes);
  if (!acc.ok()) __builtin_trap();  // same bytes, same answer
  (*acc)->get_row_ids_for_value_range(0, (*acc)->max_value(), 0, n, rows);
  if ((*acc)->min_value() < 1) __builtin_trap();
  return 0;
}

// Arbitrary bytes as one column: the first byte picks the column type, the
// rest is the column. Opening must fail cleanly or give reads in bounds.
#include <cstddef>
#include <cstdint>

#include "fulltext/columnar_dynamic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombry::fulltext;
  using namespace ombry::fulltext::columnar;
  if (size < 1) return 0;
  const auto type = static_cast<ColumnType>(data[0] % kNumColumnTypes);
  const auto version = (data[0] & 0x80) ? ColumnarFormatVersion::V1 : ColumnarFormatVersion::V2;
  DynamicColumnHandle h(FileSlice::from_vec(std::vector<uint8_t>(data + 1, data + size)), type,
                        version);
  if (auto lenient = h.open_u64_lenient(); lenient.ok() && *lenient) {
    const Column<uint64_t>& c = **lenient;
    const uint32_t n = c.values->num_vals() < 300 ? c.values->num_vals() : 300;
    for (uint32_t i = 0; i < n; ++i) (void)c.values->get_val(i);
    std::vector<uint32_t> rows;
    c.values->get_row_ids_for_value_range(c.values->min_value(), c.values->max_value(), 0, n, rows);
    for (uint32_t d = 0; d < 100; ++d) {
      uint32_t k = 0;
      for (uint64_t x : c.values_for_doc(d)) {
        (void)x;
        if (++k == 50) break;
      }
    }
  }
  if (auto c = h.open(); c.ok()) {
    if (const auto* b = c->get<BytesColumn>()) {
      (void)b->terms();
      for (uint32_t d = 0; d < 50; ++d) {
        uint32_t k = 0;
        for (uint64_t o : b->term_ords(d)) {
          if (o >= b->num_terms()) __builtin_trap();
          if (++k == 50) break;
        }
      }
    }
  }
  // The same bytes as plain u64 column values.
  auto v = load_u64_column_values(OwnedBytes::copy_of(std::vector<uint8_t>(data + 1, data + size)));
  if (v.ok()) {
    const uint32_t n = (*v)->num_vals() < 300 ? (*v)->num_vals() : 300;
    for (uint32_t i = 0; i < n; ++i) (void)(*v)->get_val(i);
  }
  return 0;
}

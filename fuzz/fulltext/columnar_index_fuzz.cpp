// Arbitrary bytes as a column index of either format version: open it and
// ask row queries, range conversions and a batch selection.
#include <cstddef>
#include <cstdint>

#include "fulltext/columnar_column_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombry::fulltext;
  using namespace ombry::fulltext::columnar;
  if (size < 1) return 0;
  const auto version = (data[0] & 1) ? ColumnarFormatVersion::V1 : ColumnarFormatVersion::V2;
  auto r =
      open_column_index(OwnedBytes::copy_of(std::vector<uint8_t>(data + 1, data + size)), version);
  if (!r.ok()) return 0;
  for (uint32_t d = 0; d < 300; ++d) {
    RowRange v = r->value_row_ids(d);
    if (v.end < v.start) __builtin_trap();
    (void)r->has_value(d);
    (void)r->docid_range_to_rowids(d / 2, d);
  }
  if (const auto* o = r->optional()) {
    // Increasing ranks below the non-null count: a valid batch.
    std::vector<uint32_t> ranks;
    for (uint32_t k = 0; k < o->num_non_null_rows() && k < 300; k += 3) ranks.push_back(k);
    r->select_batch_in_place(0, ranks);
  }
  return 0;
}

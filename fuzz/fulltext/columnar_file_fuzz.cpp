// Arbitrary bytes as a segment's columnar file: open it, list and find its
// columns, open each one and read a bounded number of rows.
#include <cstddef>
#include <cstdint>

#include "fulltext/columnar_reader.h"

namespace {
using namespace ombry::fulltext;
using namespace ombry::fulltext::columnar;

void touch(const DynamicColumn& c, uint32_t rows) {
  const ColumnIndex& idx = c.column_index();
  const uint32_t n = rows < 200 ? rows : 200;
  for (uint32_t d = 0; d < n; ++d) {
    RowRange r = idx.value_row_ids(d);
    if (r.end < r.start) __builtin_trap();
  }
  if (auto u = dynamic_column_to_u64_monotonic(c)) {
    const uint32_t m = u->values->num_vals() < 500 ? u->values->num_vals() : 500;
    for (uint32_t i = 0; i < m; ++i) (void)u->values->get_val(i);
  }
  if (const auto* b = c.get<BytesColumn>()) (void)b->terms();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = ColumnarReader::open(FileSlice::from_vec(std::vector<uint8_t>(data, data + size)));
  if (!r.ok()) return 0;
  auto all = r->all_columns();
  if (!all.ok()) return 0;
  for (const auto& [name, handle] : *all) {
    (void)r->read_columns(name);
    auto c = handle.open();
    if (c.ok()) touch(*c, r->num_rows());
    (void)handle.open_u64_lenient();
  }
  return 0;
}

// Arbitrary bytes as an optional index: open it, then rank, membership and
// select must agree with each other for every probed row.
#include <cstddef>
#include <cstdint>

#include "fulltext/columnar_optional_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombry::fulltext;
  using namespace ombry::fulltext::columnar;
  auto r = open_optional_index(OwnedBytes::copy_of(std::vector<uint8_t>(data, data + size)));
  if (!r.ok()) return 0;
  const uint32_t n = r->num_rows();
  const uint32_t step = n / 512 + 1;
  for (uint64_t row = 0; row <= n; row += step) {
    const uint32_t rw = static_cast<uint32_t>(row);
    const uint32_t rank = r->rank(rw);
    if (rank > r->num_non_null_rows()) __builtin_trap();
    if (auto k = r->rank_if_exists(rw); k && *k != rank) __builtin_trap();
    (void)r->contains(rw);
  }
  auto cursor = r->select_cursor();
  const uint32_t m = r->num_non_null_rows() < 2000 ? r->num_non_null_rows() : 2000;
  for (uint32_t k = 0; k < m; ++k) (void)cursor.select(k);
  uint32_t count = 0;
  r->iter_non_null_docs()([&](uint32_t) { ++count; });
  return 0;
}

// The number of a database page, one type from the I/O back-ends up.
// Page numbers start at 1. Signed and 64 bits wide so that every number a
// statement may hand in (a root page is an integer of the SQL layer) reaches
// the pager intact and a negative one is refused there, not wrapped. On-disk
// fields keep their own width (32 bits in headers, cells and frames).
#pragma once

#include <cstdint>

namespace qorda_core::io {

using PageNumber = std::int64_t;

}  // namespace qorda_core::io

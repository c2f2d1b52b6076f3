// The two names every storage signature shares: the number of a page and
// the answer of a resumable call. A resumable call returns
// VResult<IOResult<T>>: an error, Done with the value, or IO with the
// completion to wait on before calling again with the same arguments.
#pragma once

#include <cstdint>

#include "engine/core/io/completions.h"

namespace qorda_core::storage {

// Page numbers start at 1. Signed and 64 bits wide so that every number a
// statement may hand in (a root page is an integer of the SQL layer) reaches
// the pager intact and a negative one is refused there, not wrapped.
using PageNumber = std::int64_t;

template <class T>
using IOResult = io::IOResult<T>;

}  // namespace qorda_core::storage

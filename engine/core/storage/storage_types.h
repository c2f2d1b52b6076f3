// The two names every storage signature shares: the number of a page and
// the answer of a resumable call. A resumable call returns
// VResult<IOResult<T>>: an error, Done with the value, or IO with the
// completion to wait on before calling again with the same arguments.
#pragma once

#include <cstdint>

#include "engine/core/io/completions.h"
#include "engine/core/io/page_number.h"

namespace qorda_core::storage {

using io::PageNumber;

template <class T>
using IOResult = io::IOResult<T>;

}  // namespace qorda_core::storage

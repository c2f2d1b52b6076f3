// The process-wide registry of I/O back-ends by database path. Lookups
// find a back-end only where one was registered for exactly that path;
// callers that find none make their own.
#pragma once

#include <optional>
#include <string_view>

#include "engine/core/io/io.h"

namespace qorda_core::io {

std::optional<IORef> get_registered_io(std::string_view path);

}  // namespace qorda_core::io

// The shared handle of a page (Page is defined in sqlite3_ondisk.h), for
// headers that pass pages along without touching their bytes.
#pragma once

#include <memory>

namespace qorda_core::storage {

class Page;
using PageRef = std::shared_ptr<Page>;

}  // namespace qorda_core::storage

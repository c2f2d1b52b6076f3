#include "engine/core/storage/btree/pager_adapter.h"

namespace qorda_core::storage::btree {

VResult<io::IOResult<PageRead>> PagerAdapter::read_page(std::int64_t page_no) {
  auto r = TRY(pager_->read_page(page_no));
  if (r.is_io()) return std::move(r).io();
  PageReadResult read = std::move(r).value();
  return io::IOResult<PageRead>(PageRead{std::move(read.page), std::move(read.completion)});
}

}  // namespace qorda_core::storage::btree

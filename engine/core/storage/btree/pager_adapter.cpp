#include "engine/core/storage/btree/pager_adapter.h"

namespace qorda_core::storage::btree {

VResult<IOResult<PageRead>> PagerAdapter::read_page(PageNumber page_no) {
  auto r = TRY(pager_->read_page(page_no));
  if (r.is_io()) return std::move(r).io();
  PageReadResult read = std::move(r).value();
  return IOResult<PageRead>(PageRead{std::move(read.page), std::move(read.completion)});
}

}  // namespace qorda_core::storage::btree

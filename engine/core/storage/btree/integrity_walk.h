// The page-level integrity check of one database file: a walk over the
// freelist, every B-tree from the given roots and every overflow chain,
// checking each page's layout and recording which page refers to which,
// then the freelist size and pages that nothing uses. Findings are data
// (IntegrityCheckError), never errors; the walk fails only when the header
// or a page cannot be read or decoded.
//
// The walk never blocks: run() answers IO while a page is on its way and is
// called again, with the same pager, until it is Done. One walk belongs to
// one statement run on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/io/completions.h"
#include "engine/core/storage/btree/integrity_check.h"
#include "engine/core/storage/btree/pager_port.h"
#include "engine/core/types/compare.h"

namespace qorda_core::storage::btree {

class IntegrityWalk {
 public:
  // `roots` are walked in order after the freelist; `dropped_roots` are
  // walked afterwards when nothing reached them. At most `max_errors`
  // findings are kept. `root_keys`, where it holds an entry for a root, is
  // that index B-tree's key description: its pages' keys are checked for
  // order too.
  IntegrityWalk(std::vector<std::int64_t> roots, std::vector<std::int64_t> dropped_roots,
                std::size_t max_errors,
                std::vector<std::shared_ptr<const types::IndexInfo>> root_keys = {});

  // Done with the findings' text joined by line feeds, or nullopt for a
  // sound file.
  VResult<IOResult<std::optional<std::string>>> run(PagerPort& pager);

  const std::vector<IntegrityCheckError>& findings() const { return findings_; }

 private:
  enum class Phase : std::uint8_t { Start, Walk, Finished };

  VResult<IOResult<void>> start(PagerPort& pager);
  VResult<IOResult<void>> walk(PagerPort& pager);
  // The page of the top entry, loaded; IO while it is on its way.
  VResult<IOResult<PageRef>> load(PagerPort& pager, PageNumber page_no);
  VResult<void> check_freelist_trunk(const IntegrityCheckPageEntry& e, const PageInner& page,
                                     std::size_t page_size);
  VResult<void> check_overflow(const IntegrityCheckPageEntry& e, const PageInner& page);
  VResult<void> check_btree_page(const IntegrityCheckPageEntry& e, const PageInner& page,
                                 std::size_t usable, PagerPort& pager);
  // Findings for a page of an index B-tree whose first or last key lies
  // outside the dividers `e` names.
  void check_index_bounds(const IntegrityCheckPageEntry& e, const PageInner& page,
                          std::size_t usable, PagerPort& pager);
  VResult<void> check_page_number(PageNumber page_no, PageNumber referrer) const;
  void account_pages(std::size_t page_size);

  std::vector<std::int64_t> roots_, dropped_roots_;
  std::vector<std::shared_ptr<const types::IndexInfo>> root_keys_;
  // The key description of the B-tree being walked, if it is known.
  std::shared_ptr<const types::IndexInfo> tree_key_;
  std::size_t max_errors_;
  Phase phase_ = Phase::Start;
  IntegrityCheckState state_;
  std::optional<PageRead> in_flight_;
  std::uint32_t db_size_ = 0;
  std::uint32_t expected_freelist_ = 0;
  bool auto_vacuum_ = false;
  std::size_t next_root_ = 0;
  std::size_t next_dropped_ = 0;
  std::vector<IntegrityCheckError> findings_;
};

// True when a finding is about the freelist itself (a page reached twice
// as a freelist page, a bad trunk): the freelist size is then not compared.
bool has_freelist_error(const std::vector<IntegrityCheckError>& findings);
// The texts of the findings joined by "\n"; nullopt for none.
std::optional<std::string> format_integrity_check_result(
    const std::vector<IntegrityCheckError>& findings);

}  // namespace qorda_core::storage::btree

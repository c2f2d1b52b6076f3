#include <gtest/gtest.h>

#include "fulltext/delete_queue.h"
#include "fulltext/segment_register.h"

namespace ombry::fulltext {
namespace {

struct Seg {
  uint32_t max_doc;
  uint32_t deleted = 0;
};

std::vector<std::vector<size_t>> levels(const LogMergePolicy& p, const std::vector<Seg>& segs) {
  SegmentMetaInventory inv;
  std::vector<SegmentMeta> metas;
  std::map<SegmentId, size_t> index_of;
  for (size_t i = 0; i < segs.size(); ++i) {
    std::array<uint8_t, 16> b{};
    b[15] = static_cast<uint8_t>(i + 1);
    SegmentMeta m = inv.new_segment_meta(SegmentId::from_bytes(b), segs[i].max_doc);
    if (segs[i].deleted) m = m.with_delete_meta(segs[i].deleted, 1);
    index_of.emplace(m.id(), i);
    metas.push_back(m);
  }
  std::vector<std::vector<size_t>> out;
  for (const auto& c : p.compute_merge_candidates(metas)) {
    out.emplace_back();
    for (const auto& id : c.ids) out.back().push_back(index_of.at(id));
  }
  return out;
}

TEST(LogMergePolicy, LevelsFollowTheLogarithmOfLiveCounts) {
  LogMergePolicy p;
  LogMergePolicy two = p;
  two.min_num_segments = 2;
  LogMergePolicy ratio = p;
  ratio.del_docs_ratio_before_merge = 0.5f;
  using L = std::vector<std::vector<size_t>>;
  struct Case {
    const char* what;
    const LogMergePolicy* policy;
    std::vector<Seg> segs;
    L want;
  };
  const std::vector<Case> cases = {
      {"eight small", &p, std::vector<Seg>(8, {1000}), {{0, 1, 2, 3, 4, 5, 6, 7}}},
      {"seven small", &p, std::vector<Seg>(7, {1000}), {}},
      {"levels from the opener", &two, {{1000000}, {600000}, {500000}}, {{0, 1}}},
      {"boundary from the opener",
       &two,
       {{1000000}, {600000}, {550000}, {540000}},
       {{0, 1}, {2, 3}}},
      {"deleted share opens low", &two, {{50000}, {100000, 90000}}, {{1, 0}}},
      {"too large to merge", &two, {{10000001}, {10000000}, {9000000}}, {{1, 2}}},
      {"ratio proposes a short level", &ratio, {{1000, 600}, {1000}}, {{0, 1}}},
      {"ratio at its default", &p, {{1000, 600}, {1000}}, {}},
      {"equal sizes keep their order", &two, {{5}, {5}, {5}}, {{0, 1, 2}}},
      {"nothing", &p, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(levels(*c.policy, c.segs), c.want) << c.what;
  EXPECT_TRUE(NoMergePolicy().compute_merge_candidates({}).empty());
  EXPECT_EQ(p.debug(),
            "LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000, "
            "min_layer_size: 10000, level_log_size: 0.75, del_docs_ratio_before_merge: 1.0 }");
}

class NoWeight final : public Weight {
 public:
  Result<std::unique_ptr<Scorer>, TindrelError> scorer(const SegmentReader&, float) const override {
    return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  }
  Result<Explanation, TindrelError> explain(const SegmentReader&, uint32_t) const override {
    return Explanation{};
  }
};

DeleteOperation op(Opstamp s) { return {s, std::make_shared<NoWeight>()}; }

TEST(DeleteQueue, CursorsSeeWhatFollowsThemAndShareBlocks) {
  DeleteQueue q;
  DeleteCursor first = q.cursor();
  EXPECT_EQ(first.current(), nullptr);
  q.push(op(3));
  ASSERT_NE(first.current(), nullptr);
  EXPECT_EQ(first.current()->opstamp, 3u);
  // Pending operations are seen by a new cursor; formed ones are not.
  q.push(op(5));
  DeleteCursor second = q.cursor();
  ASSERT_NE(second.current(), nullptr);  // forms the block of 5
  EXPECT_EQ(second.current()->opstamp, 5u);
  q.push(op(9));
  DeleteCursor third = q.cursor();
  ASSERT_NE(third.current(), nullptr);
  EXPECT_EQ(third.current()->opstamp, 9u);
  // Copies fork the position; skip_below stops at the first stamp not below.
  struct Case {
    Opstamp target;
    std::optional<Opstamp> lands;
  };
  for (const Case& c : {Case{6, 9}, Case{0, 3}, Case{10, std::nullopt}}) {
    DeleteCursor fork = first;
    fork.skip_below(c.target);
    const DeleteOperation* cur = fork.current();
    if (c.lands) {
      ASSERT_NE(cur, nullptr);
      EXPECT_EQ(cur->opstamp, *c.lands);
    } else {
      EXPECT_EQ(cur, nullptr);
    }
  }
  EXPECT_EQ(first.current()->opstamp, 3u);
}

TEST(DeleteQueue, ConcurrentCursorsFormOneSuccessor) {
  DeleteQueue q;
  DeleteCursor base = q.cursor();
  for (int i = 0; i < 100; ++i) q.push(op(static_cast<Opstamp>(i)));
  std::vector<std::thread> ts;
  std::atomic<int> total{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, c = base]() mutable {
      int n = 0;
      while (c.current()) {
        ++n;
        c.move_next();
      }
      total += n;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(total, 400);
}

}  // namespace
}  // namespace ombry::fulltext

// The compact key tables and their lookups.
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/format/field_map.h"

namespace ombry_core {
namespace {

using namespace format::field_map;

TEST(FieldMap, TablesAreLosslessAndDisjoint) {
  ASSERT_EQ(FIELD_MAP().size(), 234u);
  ASSERT_EQ(REVERSE_FIELD_MAP().size(), 234u);
  int self_mapped = 0, int_names = 0;
  for (const auto& [full, compact] : FIELD_MAP()) {
    EXPECT_EQ(REVERSE_FIELD_MAP().at(compact), full);
    EXPECT_LE(compact.size(), 7u);
    if (full == compact) ++self_mapped;
    if (full.starts_with("int:")) ++int_names;
    // A compact key never equals the full name of another entry.
    if (compact != full) {
      EXPECT_EQ(FIELD_MAP().count(compact), 0u) << compact;
    }
  }
  EXPECT_EQ(self_mapped, 7);
  EXPECT_EQ(int_names, 25);
}

TEST(FieldMap, Lookups) {
  struct Case {
    std::string_view (*fn)(std::string_view);
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {compact_field, "subject", "s"},
      {compact_field, "structural_tags", "tags"},
      {compact_field, "user_id", "user"},
      {compact_field, "session_id", "sid2"},
      {compact_field, "Subject", "Subject"},
      {compact_field, "my_extra", "my_extra"},
      {compact_field, "scope", "scope"},
      {compact_field, "dedup_key", "ddk"},
      {compact_field, "kind", "aknd"},
      {compact_field, "bindings", "bind"},
      {expand_field, "tags", "structural_tags"},
      {expand_field, "scope", "scope"},
      {expand_field, "ddk", "dedup_key"},
      {expand_field, "zz", "zz"},
      {expand_context_field, "ib", "int:base_url"},
      {expand_context_field, "iwsh", "int:webhook_secret_header"},
      {expand_context_field, "s", "s"},
      {expand_context_field, "c", "c"},
      {compact_workflow_edge_field, "max_cycles", "mxc"},
      {compact_workflow_edge_field, "src", "src"},
      {compact_related_to_field, "hash", "h"},
      {compact_content_ref_field, "mime_type", "mt"},
      {compact_embedding_ref_field, "chunk_overlap", "co"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << c.in;
}

TEST(FieldMap, ConcurrentFirstUseSeesCompleteTables) {
  // Each thread's first lookup may be the one that builds the table.
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  threads.reserve(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &results] {
      results[static_cast<std::size_t>(i)] =
          std::string(i % 2 ? expand_field("tcatch") : compact_field("catchup"));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(results[static_cast<std::size_t>(i)], i % 2 ? "catchup" : "tcatch");
}

}  // namespace
}  // namespace ombry_core

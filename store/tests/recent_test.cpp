// Recency reads answer what the stock library answers to the read's own
// statement over the same file, whichever way the store walks the table:
// a namespace holding most of the memory and one holding a handful, every
// kind filter, current rows only or all of them, small and large limits.
#include <sqlite3.h>

#include <cctype>
#include <map>
#include <tuple>

#include "core/types/observation.h"
#include "store/tests/store_fixture.h"

namespace ombry_store {
namespace {

using testing::fact;
using testing::open_ok;
using testing::StoreDir;

// The hashes, as hex, of the stock library's rows for the recency
// statement of one namespace, newest stored first.
std::vector<std::string> peer_newest(sqlite3* db, std::int64_t ns, std::optional<int> kind,
                                     bool current_only, int limit) {
  std::string sql = "SELECT hex(hash) FROM grains WHERE ns=?1";
  if (kind) sql += " AND gtype=?2";
  if (current_only) sql += " AND superseded_by IS NULL";
  sql += kind ? " ORDER BY seq DESC LIMIT ?3" : " ORDER BY seq DESC LIMIT ?2";
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
  int i = 1;
  sqlite3_bind_int64(st, i++, ns);
  if (kind) sqlite3_bind_int(st, i++, *kind);
  sqlite3_bind_int(st, i, limit);
  std::vector<std::string> out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string hex(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(hex);
  }
  sqlite3_finalize(st);
  return out;
}

TEST(StoreRecency, NewestRowsMatchTheStockLibraryOnEveryPlan) {
  StoreDir dir;
  std::map<std::string, std::int64_t> ns_ids;
  {
    Ombry h = open_ok(dir.file("m.db"));
    std::vector<Hash> superseded_later;
    for (int i = 0; i < 300; ++i) {
      const std::string ns = i % 60 == 7 ? "small" : "big";
      if (i % 5 == 0) {
        ombry_core::types::Observation o("agent:w", "agent");
        o.subject = "s" + std::to_string(i);
        o.object = "seen";
        o.common.namespace_ = ns;
        o.common.created_at = 1000 + i;
        ASSERT_TRUE(h.add(o).ok());
        continue;
      }
      auto f = fact("s" + std::to_string(i % 40), "likes", "o" + std::to_string(i), 1000 + i);
      f.common.namespace_ = ns;
      auto added = h.add(f);
      ASSERT_TRUE(added.ok()) << added.error().message();
      if (i % 9 == 0) superseded_later.push_back(*added);
    }
    for (const Hash& old : superseded_later) {
      auto next = fact("t", "likes", old.to_hex(), 5000);
      next.common.namespace_ = "big";
      ASSERT_TRUE(h.supersede(old, next).ok());
    }
    for (const char* ns : {"big", "small"}) ns_ids[ns] = **h.term_lookup(ns);
  }
  using Case = std::tuple<std::string, std::optional<int>, bool, int>;
  std::vector<Case> cases;
  for (const char* ns : {"big", "small"})
    for (std::optional<int> kind : {std::optional<int>(), std::optional<int>(0),
                                    std::optional<int>(5), std::optional<int>(3)})
      for (bool current : {true, false})
        for (int limit : {1, 16, 1000}) cases.emplace_back(ns, kind, current, limit);

  std::vector<std::vector<std::string>> want;
  {
    sqlite3* peer = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("m.db").c_str(), &peer), SQLITE_OK);
    for (const auto& [ns, kind, current, limit] : cases)
      want.push_back(peer_newest(peer, ns_ids[ns], kind, current, limit));
    sqlite3_close(peer);
  }
  Ombry h = open_ok(dir.file("m.db"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [ns, kind, current, limit] = cases[i];
    std::optional<std::uint8_t> k;
    if (kind) k = static_cast<std::uint8_t>(*kind);
    auto got = h.recent_ordered(ns, k, static_cast<std::uint64_t>(limit), current, 0);
    ASSERT_TRUE(got.ok()) << got.error().message();
    std::vector<std::string> hashes;
    for (const auto& g : *got) hashes.push_back(g.hash().to_hex());
    EXPECT_EQ(hashes, want[i]) << ns << " kind " << (kind ? *kind : -1) << " current " << current
                               << " limit " << limit;
  }
  EXPECT_FALSE(want.front().empty());
}

}  // namespace
}  // namespace ombry_store

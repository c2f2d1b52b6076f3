// Meta rows with compare-and-set, the namespace registry and its scopes, and
// the read-only refusal of every write of the store.
#include "store/tests/store_fixture.h"

namespace ombry_store {
namespace {

using testing::dump;
using testing::fact;
using testing::open_ok;
using testing::StoreDir;

TEST(StoreMeta, CompareAndSetAndPrefixScan) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  EXPECT_EQ(h.meta_get("lease").value(), std::nullopt);
  EXPECT_TRUE(h.meta_cas("lease", std::nullopt, "a").value());
  EXPECT_FALSE(h.meta_cas("lease", std::nullopt, "b").value());  // a row exists
  EXPECT_FALSE(h.meta_cas("lease", std::string("b"), "c").value());
  EXPECT_TRUE(h.meta_cas("lease", std::string("a"), "c").value());
  EXPECT_EQ(h.meta_get("lease").value(), "c");
  EXPECT_FALSE(h.meta_cas("absent", std::string("x"), "y").value());
  EXPECT_EQ(h.meta_get("absent").value(), std::nullopt);

  // "%" and "_" in the prefix are bytes, and letter case counts.
  for (const char* k : {"p%_x", "p%_y", "pA_z", "p%ax", "P%_w"}) ASSERT_TRUE(h.meta_put(k, k).ok());
  auto scanned = h.meta_scan("p%_").value();
  std::sort(scanned.begin(), scanned.end());
  EXPECT_EQ(scanned,
            (std::vector<std::pair<std::string, std::string>>{{"x", "p%_x"}, {"y", "p%_y"}}));
  ASSERT_TRUE(h.meta_delete("p%_x").ok());
  ASSERT_TRUE(h.meta_delete("never-there").ok());
  EXPECT_EQ(h.meta_scan("p%_").value().size(), 1u);
  // A non-text value reads as absent.
  ASSERT_TRUE(h.db().execute("INSERT INTO meta(k, v) VALUES ('n', x'05')", {}).ok());
  EXPECT_EQ(h.meta_get("n").value(), std::nullopt);
}

TEST(StoreMeta, NamespaceRegistryAndScopes) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  int i = 0;
  for (const char* ns : {"org.a", "org.b", "org.a", "other"}) {
    auto f = fact("s", "r", std::to_string(i++));
    f.common.namespace_ = ns;
    ASSERT_TRUE(h.add(f).ok());
  }
  EXPECT_EQ(dump(h.db(), "SELECT t.term, r.n FROM ns_reg r JOIN terms t ON t.id = r.ns ORDER BY 1"),
            (std::vector<std::string>{"org.a|2", "org.b|1", "other|1"}));
  auto scope = [&](std::string_view text) {
    return h.namespaces_in_scope(ombry_core::ns::NsScope::parse(text).value()).value();
  };
  EXPECT_EQ(scope("org.*"), (std::vector<std::string>{"org.a", "org.b"}));
  EXPECT_EQ(scope("nowhere"), std::vector<std::string>{"nowhere"});
  const std::int64_t a = h.term_lookup("org.a").value().value();
  EXPECT_EQ(h.ns_param_ids("org.a").value(), std::vector<std::int64_t>{a});
  EXPECT_TRUE(h.ns_param_ids("unknown").value().empty());
  EXPECT_EQ(h.ns_param_ids("org.*").value().size(), 2u);

  // A registry that lost a namespace (a row deleted behind the store's
  // back) is counted again by the rebuild.
  ASSERT_TRUE(h.db().execute("DELETE FROM ns_reg WHERE ns = " + std::to_string(a), {}).ok());
  EXPECT_EQ(scope("org.*"), std::vector<std::string>{"org.b"});
  // The rebuild counts the grains again.
  ASSERT_TRUE(h.rebuild_ns_registry().ok());
  EXPECT_EQ(scope("org.*"), (std::vector<std::string>{"org.a", "org.b"}));
  EXPECT_EQ(h.meta_get("ns_registry").value(), "1");
}

TEST(StoreMeta, EveryWriteOfAReadOnlyHandleIsRefused) {
  StoreDir dir;
  Hash stored;
  {
    Ombry h = open_ok(dir.file("m.db"));
    stored = h.add(fact("alice", "likes", "tea")).value();
  }
  OmbryOptions ro;
  ro.read_only = true;
  Ombry h = open_ok(dir.file("m.db"), ro);
  const std::string tail = " — this memory handle was opened with read_only: true";
  const std::string head = "STO-E004: refusing write on a read-only memory: cannot ";
  struct Case {
    std::string action;
    OmbryError error;
  };
  const auto f = fact("bob", "likes", "tea");
  const Case cases[] = {
      {"add a grain", h.add(f).error()},
      {"add a grain", h.add_dyn_if_novel(f).error()},
      {"add a grain", h.capture("shared", "hi", {}).error()},
      {"add a grain", h.attach_facts("shared", stored, {FactDraft{"a", "b", "c"}}, {}).error()},
      {"supersede a grain", h.supersede(stored, f).error()},
      {"write a meta row", h.meta_put("k", "v").error()},
      {"write a meta row", h.meta_cas("k", std::nullopt, "v").error()},
      {"delete a meta row", h.meta_delete("k").error()},
      {"reindex the namespace registry", h.rebuild_ns_registry().error()},
      {"reindex the link indexes", h.rebuild_link_indexes().error()},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), head + c.action + tail);
  // Reads still answer.
  EXPECT_EQ(h.stats().value().grains, 1);
  EXPECT_EQ(h.meta_get("link_index").value(), "3");
}

}  // namespace
}  // namespace ombry_store

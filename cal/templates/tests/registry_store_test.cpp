// The registries behind the meta-row seam: rows written on every change,
// changes undone when storage refuses them, and registries rebuilt from rows.
#include <gtest/gtest.h>

#include "cal/templates/registry_store.h"

namespace ombry_cal::templates {
namespace {

struct Clock {
  std::uint64_t now = 100;
  SecondsClock fn() {
    return [this] { return now; };
  }
};

TEST(TemplateCatalog, RowsFollowDefinitionsDropsAndRuns) {
  MemoryMetaRows rows;
  Clock clock;
  TemplateCatalog cat(rows, clock.fn());
  ASSERT_TRUE(
      cat.define_template("Brief", "ELEMENT {{{grain.subject}}}", "short", "compact", {"fact"}));
  EXPECT_EQ(rows.rows().at("tpl:Brief"),
            "{\"source\":\"ELEMENT {{{grain.subject}}}\",\"description\":\"short\",\"parent\":"
            "\"compact\",\"grain_types\":[\"fact\"],\"last_run_at\":null,\"updated_at\":100}");
  EXPECT_EQ(cat.define_template("readable", "x", "", std::nullopt, {}).error(),
            "CAL-E046: Built-in template \"readable\" cannot be modified");

  clock.now = 150;
  cat.record_template_run("Brief");
  EXPECT_NE(rows.rows().at("tpl:Brief").find("\"last_run_at\":150"), std::string::npos);
  cat.record_template_run("compact");  // presets are stamped in memory only
  EXPECT_EQ(cat.get_template("compact")->last_run_at, 150u);
  EXPECT_EQ(rows.rows().size(), 1u);

  // A fresh catalog over the same rows sees the same template.
  TemplateCatalog again(rows, clock.fn());
  auto back = again.get_template("Brief");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->parent, "compact");
  EXPECT_EQ(back->grain_types, std::vector<std::string>{"fact"});
  EXPECT_EQ(back->last_run_at, 150u);
  EXPECT_EQ(back->updated_at, 100u);

  ASSERT_TRUE(cat.drop_template("Brief"));
  EXPECT_TRUE(rows.rows().empty());
  EXPECT_EQ(cat.drop_template("Brief").error(), "CAL-E045: Template \"Brief\" not found");
}

TEST(TemplateCatalog, RefusedWritesLeaveRegistryAsItWas) {
  MemoryMetaRows rows;
  Clock clock;
  TemplateCatalog cat(rows, clock.fn());
  ASSERT_TRUE(cat.define_template("T", "old", "first", std::nullopt, {"fact"}));
  rows.fail_with = "STO-E001: disk full";
  EXPECT_EQ(cat.define_template("T", "new", "second", std::nullopt, {}).error(),
            "STO-E001: disk full");
  EXPECT_EQ(cat.get_template("T")->source, "old");
  EXPECT_EQ(cat.get_template("T")->grain_types, std::vector<std::string>{"fact"});
  EXPECT_EQ(cat.define_template("U", "u", "", std::nullopt, {}).error(), "STO-E001: disk full");
  EXPECT_FALSE(cat.get_template("U"));
  EXPECT_EQ(cat.drop_template("T").error(), "STO-E001: disk full");
  EXPECT_EQ(cat.get_template("T")->source, "old");
  rows.fail_with.reset();
  EXPECT_NE(rows.rows().at("tpl:T").find("\"source\":\"old\""), std::string::npos);
}

TEST(TemplateCatalog, LoadingWarnsAndKeepsChildrenWhateverTheRowOrder) {
  MemoryMetaRows rows;
  // "a child" sorts before "z parent", as a scan may return it.
  rows.rows()["tpl:a child"] =
      R"({"source":"HEADER {c}","description":"","parent":"z parent","grain_types":[]})";
  rows.rows()["tpl:z parent"] = R"({"source":"ELEMENT {p}","description":"","grain_types":[]})";
  rows.rows()["tpl:junk"] = "not json";
  TemplateCatalog cat(rows, [] { return std::uint64_t{100}; });
  EXPECT_TRUE(cat.get_template("a child"));
  auto warnings = cat.take_warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "template row \"tpl:junk\" is unreadable and was skipped: invalid JSON");

  MemoryMetaRows broken;
  broken.fail_with = "STO-E002: busy";
  TemplateCatalog presets_only(broken, [] { return std::uint64_t{100}; });
  EXPECT_EQ(presets_only.list_templates().size(), 3u);
  EXPECT_EQ(presets_only.take_warnings(),
            std::vector<std::string>{"templates: the meta rows could not be read: STO-E002: busy"});
}

TEST(QueryCatalog, RowsFollowDefinitionsDropsAndRuns) {
  MemoryMetaRows rows;
  Clock clock;
  QueryCatalog cat(rows, clock.fn());
  ASSERT_TRUE(cat.define_query("mine", "RECALL facts WHERE subject = $who", "d",
                               {QueryParam{"who", std::nullopt}}));
  EXPECT_EQ(rows.rows().at("qry:mine"),
            "{\"body\":\"RECALL facts WHERE subject = $who\",\"description\":\"d\",\"params\":[{"
            "\"name\":\"who\"}],\"last_run_at\":null,\"updated_at\":100}");
  EXPECT_EQ(cat.define_query("Task Executor", "x", "", {}).error(),
            "saved query \"Task Executor\" already exists");

  clock.now = 160;
  cat.update_query_last_run("mine");
  EXPECT_EQ(rows.rows().at("qry:mine"),
            "{\"body\":\"RECALL facts WHERE subject = $who\",\"description\":\"d\",\"params\":[{"
            "\"name\":\"who\"}],\"last_run_at\":160,\"updated_at\":100}");
  cat.update_query_last_run("Task Executor");
  EXPECT_FALSE(cat.get_query("Task Executor")->last_run_at);

  QueryCatalog again(rows, clock.fn());
  EXPECT_EQ(again.get_query("mine")->last_run_at, 160u);
  EXPECT_EQ(again.list_queries().size(), 19u);

  rows.fail_with = "STO-E001: disk full";
  EXPECT_EQ(cat.drop_query("mine").error(), "STO-E001: disk full");
  EXPECT_TRUE(cat.get_query("mine"));
  EXPECT_EQ(cat.define_query("mine", "changed", "", {}).error(), "STO-E001: disk full");
  EXPECT_EQ(cat.get_query("mine")->body, "RECALL facts WHERE subject = $who");
  rows.fail_with.reset();
  ASSERT_TRUE(cat.drop_query("mine"));
  EXPECT_FALSE(rows.rows().contains("qry:mine"));
  EXPECT_EQ(cat.drop_query("mine").error(), "saved query \"mine\" not found");
}

TEST(QueryCatalog, RunsAreStampedInAFullRegistry) {
  MemoryMetaRows rows;
  Clock clock;
  QueryCatalog cat(rows, clock.fn());
  for (int i = 0; i < 82; ++i) ASSERT_TRUE(cat.define_query("q" + std::to_string(i), "x", "", {}));
  EXPECT_EQ(cat.define_query("one more", "x", "", {}).error(),
            "too many saved queries (100, max 100)");
  clock.now = 300;
  cat.update_query_last_run("q5");
  EXPECT_EQ(cat.get_query("q5")->last_run_at, 300u);
  EXPECT_NE(rows.rows().at("qry:q5").find("\"last_run_at\":300"), std::string::npos);
}

}  // namespace
}  // namespace ombry_cal::templates

// Extension paths and the load: a library is only ever the file the
// caller's path names (or that path with ".so"), SQL may ask only when the
// connection allows it, what a library registers is callable on the
// connection that loaded it, and a failed load takes back what it
// registered. Every connection starts with the built-in extension set.
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "engine/core/connection/tests/connection_test_support.h"

namespace qorda_core {
namespace {

using lib_test::ScratchDir;

void touch(const std::string& path) { std::ofstream(path) << "not a library"; }

TEST(ExtensionPath, TheFileNamedOrItsSoTwin) {
  ScratchDir dir("ext_path");
  touch(dir.file("only_so.so"));
  touch(dir.file("plain"));
  touch(dir.file("lib.so"));
  struct Case {
    std::string asked;
    std::string found;  // empty: not found
  } const cases[] = {
      {dir.file("plain"), dir.file("plain")},
      {dir.file("only_so"), dir.file("only_so.so")},
      {dir.file("only_so.so"), dir.file("only_so.so")},
      // Already a library name: not tried again with another suffix.
      {dir.file("missing.so"), ""},
      {dir.file("missing.dylib"), ""},
      {dir.file("missing.dll"), ""},
      // Any other suffix is replaced.
      {dir.file("lib.alpha"), dir.file("lib.so")},
      {dir.file("nothing"), ""},
  };
  for (const auto& c : cases) {
    auto r = resolve_ext_path(c.asked);
    if (c.found.empty()) {
      ASSERT_FALSE(r.ok()) << c.asked;
      EXPECT_EQ(r.error().to_string(), "Extension error: Extension file not found: " + c.asked);
    } else {
      ASSERT_TRUE(r.ok()) << c.asked << ": " << r.error().to_string();
      EXPECT_EQ(r.value(), c.found) << c.asked;
    }
  }
}

TEST(ExtensionLoad, SqlMayLoadOnlyWhenAllowed) {
  ScratchDir dir("ext_load");
  touch(dir.file("ext.so"));
  auto s = lib_test::Session::open(dir.file("main.db"));
  ASSERT_TRUE(s.conn);
  const std::string call = "SELECT load_extension('" + dir.file("ext") + "')";
  EXPECT_EQ(s.rows(call), "Parse error: runtime extension loading is disabled");
  s.conn->set_load_extension_allowed(true);
  // A file that is no library: the loader's own text, naming the file.
  const std::string not_a_library = s.rows(call);
  EXPECT_EQ(not_a_library.rfind("Extension error: ", 0), 0u) << not_a_library;
  EXPECT_NE(not_a_library.find(dir.file("ext.so")), std::string::npos) << not_a_library;
  EXPECT_EQ(s.rows("SELECT load_extension('" + dir.file("gone.so") + "')"),
            "Extension error: Extension file not found: " + dir.file("gone.so"));
  // The refusal changed nothing: the connection goes on as before.
  EXPECT_EQ(s.run("CREATE TABLE t(a); INSERT INTO t VALUES (1)"), "");
  EXPECT_EQ(s.rows("SELECT a FROM t"), "1");
  s.close();
}

// The plain library's path without its ".so", as SQL may name it.
std::string ext_load_plain_stem() {
  std::string p = OMBRY_SAMPLE_EXT_PLAIN;
  return p.substr(0, p.size() - 3);
}

TEST(ExtensionLoad, ALibrarysFunctionsAndAggregateRunOnTheLoadingConnection) {
  ScratchDir dir("ext_run");
  auto s = lib_test::Session::open(dir.file("main.db"));
  ASSERT_TRUE(s.conn);
  s.conn->set_load_extension_allowed(true);
  const std::uint64_t generation = s.conn->schema_generation();
  ASSERT_EQ(s.rows("SELECT load_extension('" + ext_load_plain_stem() + "')"), "");
  EXPECT_GT(s.conn->schema_generation(), generation);
  ASSERT_EQ(s.run("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3), ('a')"), "");
  struct Case {
    const char* sql;
    const char* want;
  } const cases[] = {
      {"SELECT double_it(21)", "42"},
      // Registered as "Double_It": stored lower-cased, found in any case.
      {"SELECT DOUBLE_IT(2), Double_It(-4)", "4|-8"},
      {"SELECT typeof(double_it('x'))", "null"},
      // Registered for one argument: another count finds nothing.
      {"SELECT double_it(1, 2)", "Parse error: no such function: double_it"},
      {"SELECT greet('bob'), greet('')", "hello, bob|hello, "},
      {"SELECT arg_count(), arg_count(1, 'a', NULL)", "0|3"},
      {"SELECT fail_always()", "Extension error: sample failure"},
      {"SELECT sum_squares(x) FROM t", "14"},
      {"SELECT sum_squares(x) IS NULL FROM t WHERE x > 5", "1"},
      {"SELECT x % 2, sum_squares(x) FROM t WHERE typeof(x) = 'integer' GROUP BY 1 ORDER BY 1",
       "0|4;1|10"},
      {"SELECT sum_squares(x, x) FROM t", "Parse error: no such function: sum_squares"},
      {"SELECT bad_arity()", "Parse error: no such function: bad_arity"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.rows(c.sql), c.want) << c.sql;

  struct Listed {
    std::int32_t narg;
    bool aggregate;
    bool deterministic;
  };
  std::map<std::string, Listed> listed;
  for (const auto& f : s.conn->get_syms_functions()) {
    listed[f.name] = {f.narg, f.aggregate, f.deterministic};
  }
  ASSERT_EQ(listed.count("double_it"), 1u);
  EXPECT_EQ(listed["double_it"].narg, 1);
  EXPECT_TRUE(listed["double_it"].deterministic);
  EXPECT_EQ(listed["arg_count"].narg, -1);
  EXPECT_FALSE(listed["arg_count"].deterministic);
  EXPECT_TRUE(listed["sum_squares"].aggregate);
  EXPECT_FALSE(listed["sum_squares"].deterministic);
  EXPECT_EQ(listed.count("bad_arity"), 0u);

  // Another connection of the same database has only the built-in set.
  auto other = s.db->connect();
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(lib_test::rows_of(*other.value(), "SELECT double_it(1)"),
            "Parse error: no such function: double_it");
  EXPECT_EQ(lib_test::rows_of(*other.value(), "SELECT typeof(uuid4_str())"), "text");
  ASSERT_TRUE(other.value()->close().ok());
  s.close();
}

// A library that registers and then fails leaves nothing of its own
// behind: its functions would point into code that is unmapped, and an
// entry it replaced is back as it was.
TEST(ExtensionLoad, AFailedRegistrationLeavesTheTableAsItWas) {
  ScratchDir dir("ext_fail");
  auto s = lib_test::Session::open(dir.file("main.db"));
  ASSERT_TRUE(s.conn);
  s.conn->set_load_extension_allowed(true);
  const std::string fails = std::string("SELECT load_extension('") + OMBRY_SAMPLE_EXT_FAILS + "')";
  EXPECT_EQ(s.rows(fails), "Extension error: Extension registration failed");
  EXPECT_EQ(s.rows("SELECT greet('x')"), "Parse error: no such function: greet");
  const auto before = s.conn->get_syms_functions().size();

  ASSERT_EQ(s.rows("SELECT load_extension('" + ext_load_plain_stem() + "')"), "");
  EXPECT_EQ(s.rows(fails), "Extension error: Extension registration failed");
  EXPECT_EQ(s.rows("SELECT greet('x'), double_it(3)"), "hello, x|6");
  EXPECT_EQ(s.conn->get_syms_functions().size(), before + 4 + 1);

  // No entry point: the loader's text names the missing symbol.
  const std::string no_entry =
      s.rows(std::string("SELECT load_extension('") + OMBRY_SAMPLE_EXT_NO_ENTRY + "')");
  EXPECT_EQ(no_entry.rfind("Extension error: ", 0), 0u) << no_entry;
  EXPECT_NE(no_entry.find("register_extension"), std::string::npos) << no_entry;
  EXPECT_EQ(s.rows("SELECT double_it(5)"), "10");
  s.close();
}

// Every connection starts with the database's built-in extension set,
// registered once at open with the arity -1 for its scalars.
TEST(BuiltinExtensions, ANewConnectionResolvesAndListsTheSet) {
  ScratchDir dir("ext_builtin");
  auto s = lib_test::Session::open(dir.file("main.db"));
  ASSERT_TRUE(s.conn);
  struct Case {
    const char* sql;
    const char* want;
  } const cases[] = {
      {"SELECT typeof(uuid4_str()), length(gen_random_uuid())", "text|36"},
      {"SELECT typeof(time_now()), dur_ms()", "blob|1000000"},
      {"SELECT median(x), stddev(x) FROM (SELECT 1 AS x UNION ALL SELECT 3)",
       "2.0|1.4142135623731"},
      {"SELECT regexp('b+', 'abbc'), REGEXP('^z', 'abc')", "1|0"},
      {"SELECT time_now(1)", "Parse error: wrong number of arguments to function time_now()"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.rows(c.sql), c.want) << c.sql;
  std::map<std::string, std::pair<std::int32_t, bool>> listed;
  for (const auto& f : s.conn->get_syms_functions()) listed[f.name] = {f.narg, f.aggregate};
  for (const char* scalar : {"uuid4_str", "gen_random_uuid", "time_now", "dur_ms", "regexp"}) {
    EXPECT_EQ(listed[scalar], std::make_pair(-1, false)) << scalar;
  }
  EXPECT_EQ(listed["median"], std::make_pair(1, true));
  EXPECT_EQ(listed["percentile"], std::make_pair(2, true));
  EXPECT_EQ(listed["stddev"], std::make_pair(1, true));
  s.close();
}

}  // namespace
}  // namespace qorda_core

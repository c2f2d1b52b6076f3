// Extension paths and the load: a library is only ever the file the
// caller's path names (or that path with ".so"), SQL may ask only when the
// connection allows it, and a library that resolves is refused before it
// is opened.
#include <fstream>

#include <gtest/gtest.h>

#include "engine/core/lib/tests/lib_test_support.h"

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

TEST(ExtensionLoad, SqlMayLoadOnlyWhenAllowedAndLibrariesAreRefused) {
  ScratchDir dir("ext_load");
  touch(dir.file("ext.so"));
  auto s = lib_test::Session::open(dir.file("main.db"));
  ASSERT_TRUE(s.conn);
  const std::string call = "SELECT load_extension('" + dir.file("ext") + "')";
  EXPECT_EQ(s.rows(call), "Parse error: runtime extension loading is disabled");
  s.conn->set_load_extension_allowed(true);
  EXPECT_EQ(s.rows(call), "Extension error: loading extension libraries is not supported yet");
  EXPECT_EQ(s.rows("SELECT load_extension('" + dir.file("gone.so") + "')"),
            "Extension error: Extension file not found: " + dir.file("gone.so"));
  // The refusal changed nothing: the connection goes on as before.
  EXPECT_EQ(s.run("CREATE TABLE t(a); INSERT INTO t VALUES (1)"), "");
  EXPECT_EQ(s.rows("SELECT a FROM t"), "1");
  s.close();
}

}  // namespace
}  // namespace qorda_core

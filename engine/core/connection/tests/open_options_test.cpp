// URI filenames as ATTACH reads them: plain paths pass through, a "file:"
// name gives its decoded path and the options of its query.
#include <gtest/gtest.h>

#include "engine/core/connection/open_options.h"

namespace qorda_core {
namespace {

TEST(OpenOptions, PathsAndOptions) {
  struct Case {
    const char* name;
    const char* path;
    OpenMode mode;
  };
  const Case cases[] = {
      {"data.db", "data.db", OpenMode::ReadWriteCreate},
      {"", "", OpenMode::ReadWriteCreate},
      {"FILE:data.db?mode=ro", "FILE:data.db?mode=ro", OpenMode::ReadWriteCreate},
      {"file:data.db?mode=ro", "data.db", OpenMode::ReadOnly},
      {"file:data.db?mode=Ro", "data.db", OpenMode::ReadOnly},
      {"file:data.db?mode= RO ", "data.db", OpenMode::ReadOnly},
      {"file:data.db?mode=rw", "data.db", OpenMode::ReadWrite},
      {"file:data.db?mode=memory", "data.db", OpenMode::Memory},
      {"file:a.db?mode=ro&mode=rwc", "a.db", OpenMode::ReadWriteCreate},
      {"file:/tmp/a.db", "/tmp/a.db", OpenMode::ReadWriteCreate},
      {"file:///tmp/a.db", "/tmp/a.db", OpenMode::ReadWriteCreate},
      {"file://localhost/tmp/a.db", "/tmp/a.db", OpenMode::ReadWriteCreate},
      {"file://localhost", "", OpenMode::ReadWriteCreate},
      {"file:a%20b.db", "a b.db", OpenMode::ReadWriteCreate},
      {"file:a.db#frag?mode=ro", "a.db", OpenMode::ReadWriteCreate},
      {"file:///C:/data/x.db", "/C:/data/x.db", OpenMode::ReadWriteCreate},
      {"file:///C:\\data\\\\x.db", "/C:/data/x.db", OpenMode::ReadWriteCreate},
  };
  for (const Case& c : cases) {
    auto o = OpenOptions::parse(c.name);
    ASSERT_TRUE(o.ok()) << c.name << ": " << o.error().to_string();
    EXPECT_EQ(o.value().path, c.path) << c.name;
    EXPECT_EQ(o.value().mode, c.mode) << c.name;
  }
}

TEST(OpenOptions, QueryKeys) {
  auto o = OpenOptions::parse(
      "file:a.db?foo=1&bare&vfs=memory&cache=shared&immutable=1&modeof=b%2Edb"
      "&cipher=aegis256&hexkey=00ff");
  ASSERT_TRUE(o.ok()) << o.error().to_string();
  EXPECT_EQ(o.value().path, "a.db");
  EXPECT_EQ(o.value().vfs, "memory");
  EXPECT_EQ(o.value().cache, CacheMode::Shared);
  EXPECT_TRUE(o.value().immutable);
  EXPECT_EQ(o.value().modeof, "b.db");
  EXPECT_EQ(o.value().cipher, "aegis256");
  EXPECT_EQ(o.value().hexkey, "00ff");

  auto loose = OpenOptions::parse("file:a.db?cache=SHARED&immutable=true");
  ASSERT_TRUE(loose.ok());
  EXPECT_EQ(loose.value().cache, CacheMode::Private);
  EXPECT_FALSE(loose.value().immutable);
  EXPECT_FALSE(loose.value().vfs);
}

TEST(OpenOptions, RefusedModesAndAuthorities) {
  struct Case {
    const char* name;
    const char* error;
  };
  const Case cases[] = {
      {"file:data.db?mode=readonly",
       "Invalid argument supplied: Invalid mode: 'readonly'. Expected one of 'ro', 'rw', "
       "'memory', 'rwc'"},
      {"file:data.db?mode=%72o",
       "Invalid argument supplied: Invalid mode: '%72o'. Expected one of 'ro', 'rw', 'memory', "
       "'rwc'"},
      {"file:data.db?mode=",
       "Invalid argument supplied: Invalid mode: ''. Expected one of 'ro', 'rw', 'memory', 'rwc'"},
      {"file://example/a.db",
       "Invalid argument supplied: Invalid authority 'example'. Only '' or 'localhost' allowed."},
      {"file://LOCALHOST/a.db",
       "Invalid argument supplied: Invalid authority 'LOCALHOST'. Only '' or 'localhost' "
       "allowed."},
  };
  for (const Case& c : cases) {
    auto o = OpenOptions::parse(c.name);
    ASSERT_FALSE(o.ok()) << c.name;
    EXPECT_EQ(o.error().kind(), VarloError::Kind::InvalidArgument) << c.name;
    EXPECT_EQ(o.error().to_string(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace qorda_core

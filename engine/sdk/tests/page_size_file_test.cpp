// PRAGMA page_size on a new file: the size asked for before the first write
// is the size the file is written with, and the stock library reads that
// file with the same size and a clean integrity check. A size that is not a
// power of two from 512 to 65536, or one asked for after the first write,
// changes nothing.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

struct PageSizeCase {
  const char* asked;
  const char* written;
};

TEST(PageSizeFile, TheSizeAskedBeforeTheFirstWriteIsTheFileSize) {
  const std::vector<PageSizeCase> cases = {
      {"512", "512"},   {"1024", "1024"}, {"8192", "8192"},   {"65536", "65536"},
      {"1000", "4096"}, {"256", "4096"},  {"131072", "4096"},
  };
  const std::string dir = fresh_dir("page_size_file");
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir + "/f" + std::to_string(n++) + ".db";
    {
      auto ours = make_our_engine(path);
      ASSERT_EQ(first_error(*ours, {std::string("PRAGMA page_size=") + c.asked}), std::nullopt);
      // Before the first write the answer is the size asked for.
      EXPECT_EQ(rows_of(*ours, "PRAGMA page_size"), std::vector<std::string>{c.written}) << c.asked;
      ASSERT_EQ(first_error(*ours, {"CREATE TABLE t(a, b)",
                                    "INSERT INTO t VALUES (1, randomblob(3000)), (2, 'x')",
                                    "PRAGMA page_size=2048"}),
                std::nullopt);
      // Asked again after the first write: nothing changes.
      EXPECT_EQ(rows_of(*ours, "PRAGMA page_size"), std::vector<std::string>{c.written}) << c.asked;
    }
    EXPECT_EQ(
        stock_shell(path, "PRAGMA integrity_check; PRAGMA page_size; SELECT count(*) FROM t;"),
        std::string("'ok'\n") + c.written + "\n2\n")
        << c.asked;
  }
}

}  // namespace
}  // namespace qorda_sdk::testing

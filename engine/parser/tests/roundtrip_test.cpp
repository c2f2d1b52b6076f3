// Every statement of the corpus prints back to SQL that parses to an equal
// tree, and printing that tree again gives the same text.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "engine/parser/ast/debug.h"
#include "engine/parser/ast/fmt.h"
#include "engine/parser/parser.h"

namespace {

using namespace qorda_parser;

std::string read_corpus() {
  const char* root = std::getenv("OMBRY_SOURCE_DIR");
  const std::string dir = root ? root : OMBRY_SOURCE_DIR;
  std::ifstream in(dir + "/engine/parser/tests/roundtrip_corpus.sql", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Implicit column names are source text, which printing normalises.
std::string shape(const ast::Cmd& cmd) {
  return ast::debug_string(
      cmd, ast::DebugOptions{.mask_implicit_names = true, .omit_name_quotes = true});
}

TEST(RoundTrip, CorpusPrintsBackToEqualTrees) {
  const std::string corpus = read_corpus();
  ASSERT_FALSE(corpus.empty());
  parser::Parser p(corpus);
  std::size_t count = 0;
  for (;;) {
    const std::size_t start = p.offset();
    auto next = p.next_cmd();
    ASSERT_TRUE(next.ok()) << "at offset " << start << ": " << next.error().to_string();
    if (!next->has_value()) break;
    ++count;
    const ast::Cmd& cmd = **next;
    const std::string source(corpus.substr(start, p.offset() - start));
    const std::string printed = ast::fmt::to_sql(cmd);

    parser::Parser again(printed);
    auto reparsed = again.next_cmd();
    ASSERT_TRUE(reparsed.ok()) << source << "\nprinted: " << printed << "\n"
                               << reparsed.error().to_string();
    ASSERT_TRUE(reparsed->has_value()) << printed;
    EXPECT_EQ(shape(**reparsed), shape(cmd)) << source << "\nprinted: " << printed;
    EXPECT_EQ(ast::fmt::to_sql(**reparsed), printed) << source;
    auto rest = again.next_cmd();
    ASSERT_TRUE(rest.ok()) << printed;
    EXPECT_FALSE(rest->has_value()) << "printed text holds more than one command: " << printed;
  }
  EXPECT_GT(count, 140u);
}

}  // namespace

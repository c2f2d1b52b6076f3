// Parser throughput: statements and bytes per second over INSERTs with many
// rows, a wide SELECT, a large IN list and deep nestings. Each shape runs at
// growing sizes with a fitted complexity, which shows that doubling the input
// roughly doubles the time. Allocation counters show that the token stream
// allocates nothing per token.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/alloc_count.h"
#include "engine/parser/ast/fmt.h"
#include "engine/parser/parser.h"
#include "engine/parser/src/grammar.h"
#include "engine/parser/src/lexer.h"

namespace {

using namespace qorda_parser;

std::string insert_rows(std::int64_t rows) {
  std::string s = "INSERT INTO events (id, kind, subject, weight, note) VALUES ";
  for (std::int64_t i = 0; i < rows; ++i) {
    if (i) s += ", ";
    s += "(" + std::to_string(i) + ", 'fact', 'user:" + std::to_string(i % 97) + "', " +
         std::to_string(i % 13) + ".5, x'00ff')";
  }
  return s + ";";
}

std::string wide_select(std::int64_t columns) {
  std::string s = "SELECT ";
  for (std::int64_t i = 0; i < columns; ++i) {
    if (i) s += ", ";
    s += "t.c" + std::to_string(i) + " + " + std::to_string(i) + " AS a" + std::to_string(i);
  }
  return s + " FROM t WHERE t.k = ?1;";
}

std::string in_list(std::int64_t items) {
  std::string s = "SELECT * FROM t WHERE id IN (";
  for (std::int64_t i = 0; i < items; ++i) {
    if (i) s += ",";
    s += std::to_string(i * 7);
  }
  return s + ");";
}

// Many statements, each nested as deep as the limits allow.
std::string deep_nestings(std::int64_t statements) {
  std::string one = "SELECT ";
  for (int i = 0; i < 90; ++i) one += "(";
  one += "1";
  for (int i = 0; i < 90; ++i) one += ")";
  one += " FROM ";
  for (int i = 0; i < 40; ++i) one += "(SELECT * FROM ";
  one += "t";
  for (int i = 0; i < 40; ++i) one += ")";
  one += ";\n";
  std::string s;
  for (std::int64_t i = 0; i < statements; ++i) s += one;
  return s;
}

void parse_all(benchmark::State& state, const std::string& text) {
  std::size_t commands = 0;
  for (auto _ : state) {
    parser::Parser p(text);
    for (;;) {
      auto cmd = p.next_cmd();
      if (!cmd.ok()) {
        state.SkipWithError(cmd.error().to_string().c_str());
        return;
      }
      if (!cmd->has_value()) break;
      ++commands;
      benchmark::DoNotOptimize(**cmd);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["statements/s"] =
      benchmark::Counter(static_cast<double>(commands), benchmark::Counter::kIsRate);
  state.SetComplexityN(state.range(0));
}

void BM_InsertRows(benchmark::State& state) { parse_all(state, insert_rows(state.range(0))); }
void BM_WideSelect(benchmark::State& state) { parse_all(state, wide_select(state.range(0))); }
void BM_InList(benchmark::State& state) { parse_all(state, in_list(state.range(0))); }
void BM_DeepNesting(benchmark::State& state) { parse_all(state, deep_nestings(state.range(0))); }

BENCHMARK(BM_InsertRows)->RangeMultiplier(2)->Range(1 << 8, 1 << 13)->Complexity(benchmark::oN);
BENCHMARK(BM_WideSelect)->RangeMultiplier(2)->Range(1 << 6, 1 << 11)->Complexity(benchmark::oN);
BENCHMARK(BM_InList)->RangeMultiplier(2)->Range(1 << 10, 1 << 15)->Complexity(benchmark::oN);
BENCHMARK(BM_DeepNesting)->RangeMultiplier(2)->Range(1 << 2, 1 << 7)->Complexity(benchmark::oN);

// The token stream alone: lexing, and the parser's peek and eat.
void BM_TokenStream(benchmark::State& state) {
  const std::string text = insert_rows(state.range(0));
  std::size_t tokens = 0;
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = ombry::bench::allocations();
    parser::Grammar p(text);
    for (;;) {
      auto tok = p.eat();
      if (!tok.ok() || !tok->has_value()) break;
      benchmark::DoNotOptimize(**tok);
      ++tokens;
    }
    allocations += ombry::bench::allocations() - before;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["tokens/s"] =
      benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  state.counters["allocs/token"] =
      static_cast<double>(allocations) / static_cast<double>(tokens ? tokens : 1);
}
BENCHMARK(BM_TokenStream)->Arg(1 << 12);

// Allocations per token of a whole parse, tree included.
void BM_ParseAllocations(benchmark::State& state) {
  const std::string text = insert_rows(state.range(0));
  std::size_t tokens = 0;
  {
    lexer::Lexer lx(text);
    for (;;) {
      auto t = lx.next();
      if (!t.ok() || !t->has_value()) break;
      if ((*t)->token_type != token::TK_NONE) ++tokens;
    }
  }
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = ombry::bench::allocations();
    parser::Parser p(text);
    auto cmd = p.next_cmd();
    benchmark::DoNotOptimize(cmd);
    allocations += ombry::bench::allocations() - before;
  }
  state.counters["allocs/token"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations() * tokens);
}
BENCHMARK(BM_ParseAllocations)->Arg(1 << 12);

// Printing a parsed statement back to SQL.
void BM_Print(benchmark::State& state) {
  const std::string text = insert_rows(state.range(0));
  parser::Parser p(text);
  const ast::Cmd cmd = **p.next_cmd();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string out = ast::fmt::to_sql(cmd);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Print)->Arg(1 << 12);

}  // namespace

BENCHMARK_MAIN();

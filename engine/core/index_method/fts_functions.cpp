#include "engine/core/index_method/fts_functions.h"

#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "fulltext/tokenizer.h"

namespace qorda_core::index_method {

namespace {

namespace ft = ombry::fulltext;

// One analyzer per thread: a call borrows its thread's, so no lock.
ft::TextAnalyzer& fts_function_analyzer() {
  thread_local ft::TextAnalyzer analyzer(ft::lower_caser(ft::simple_tokenizer()));
  return analyzer;
}

std::unordered_set<std::string> fts_query_tokens(std::string_view query) {
  std::unordered_set<std::string> out;
  auto stream = fts_function_analyzer().token_stream(query);
  while (stream->advance()) out.insert(stream->token().text);
  return out;
}

bool fts_char_boundary(std::string_view text, std::uint64_t at) {
  return at <= text.size() && ombry::utf8::is_char_boundary(text, at);
}

// The text parts joined by one space, NULL parts skipped.
std::string fts_join_parts(std::span<const types::ValueRef> parts) {
  std::string out;
  for (const auto& v : parts) {
    if (v.is_null()) continue;
    if (!out.empty()) out.push_back(' ');
    out += v.display();
  }
  return out;
}

class FtsMatchFunction final : public vdbe::ScalarFunction {
 public:
  std::string_view name() const override { return "fts_match"; }
  bool is_deterministic() const override { return true; }
  VResult<types::Value> call(std::span<const types::ValueRef> args,
                             const vdbe::FunctionCallContext& ctx) const override {
    (void)ctx;
    if (args.size() < 2) {
      return ombry::err(
          VarloError::invalid_argument("fts_match requires at least 2 arguments: text, query"));
    }
    const types::ValueRef& query = args.back();
    if (query.is_null()) return types::Value::integer(0);
    const std::string text = fts_join_parts(args.first(args.size() - 1));
    return types::Value::integer(fts_match(text, query.display()) ? 1 : 0);
  }
};

class FtsHighlightFunction final : public vdbe::ScalarFunction {
 public:
  std::string_view name() const override { return "fts_highlight"; }
  bool is_deterministic() const override { return true; }
  VResult<types::Value> call(std::span<const types::ValueRef> args,
                             const vdbe::FunctionCallContext& ctx) const override {
    (void)ctx;
    if (args.size() < 4) {
      return ombry::err(VarloError::invalid_argument(
          "fts_highlight requires at least 4 arguments: text, before_tag, after_tag, query"));
    }
    const std::size_t n = args.size();
    const types::ValueRef& before = args[n - 3];
    const types::ValueRef& after = args[n - 2];
    const types::ValueRef& query = args[n - 1];
    if (before.is_null() || after.is_null() || query.is_null()) return types::Value::null();
    const std::string text = fts_join_parts(args.first(n - 3));
    return types::Value::text(
        fts_highlight(text, query.display(), before.display(), after.display()));
  }
};

class FtsScoreFunction final : public vdbe::ScalarFunction {
 public:
  std::string_view name() const override { return "fts_score"; }
  bool is_deterministic() const override { return true; }
  VResult<types::Value> call(std::span<const types::ValueRef> args,
                             const vdbe::FunctionCallContext& ctx) const override {
    (void)args;
    (void)ctx;
    return types::Value::from_f64(0.0);
  }
};

void fts_register_one(functions::SymbolTable& table,
                      std::shared_ptr<const vdbe::ScalarFunction> f) {
  functions::ExternalFunc e;
  e.name = std::string(f->name());
  e.kind = functions::ExternalFunc::Kind::Scalar;
  e.deterministic = f->is_deterministic();
  e.arity = -1;
  e.scalar = std::move(f);
  table.insert_function(std::move(e));
}

}  // namespace

bool fts_match(std::string_view text, std::string_view query) {
  if (text.empty() || query.empty()) return false;
  const auto wanted = fts_query_tokens(query);
  if (wanted.empty()) return false;
  auto stream = fts_function_analyzer().token_stream(text);
  while (stream->advance()) {
    if (wanted.contains(stream->token().text)) return true;
  }
  return false;
}

std::string fts_highlight(std::string_view text, std::string_view query, std::string_view before,
                          std::string_view after) {
  if (text.empty() || query.empty()) return std::string(text);
  const auto wanted = fts_query_tokens(query);
  if (wanted.empty()) return std::string(text);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  auto stream = fts_function_analyzer().token_stream(text);
  while (stream->advance()) {
    const ft::Token& t = stream->token();
    if (wanted.contains(t.text)) spans.emplace_back(t.offset_from, t.offset_to);
  }
  if (spans.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + spans.size() * (before.size() + after.size()));
  std::uint64_t last_end = 0;
  for (const auto& [start, end] : spans) {
    if (start > end || !fts_char_boundary(text, start) || !fts_char_boundary(text, end)) continue;
    if (start > last_end) out.append(text.substr(last_end, start - last_end));
    out.append(before);
    out.append(text.substr(start, end - start));
    out.append(after);
    last_end = end;
  }
  if (last_end < text.size()) out.append(text.substr(last_end));
  return out;
}

void register_fts_functions(functions::SymbolTable& table) {
  fts_register_one(table, std::make_shared<const FtsMatchFunction>());
  fts_register_one(table, std::make_shared<const FtsHighlightFunction>());
  fts_register_one(table, std::make_shared<const FtsScoreFunction>());
}

}  // namespace qorda_core::index_method

// Arbitrary bytes through the lexer, the parser and both JSON writers: no
// crash, no unbounded recursion, a coded error for every refusal, and the
// two JSON renderings of every parsed query agree.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cal/ast_json.h"
#include "cal/lexer.h"
#include "cal/parser.h"

namespace {

void check_coded(const ombry_cal::CalError& e) {
  std::string text = e.text();
  if (text.rfind("CAL-E", 0) != 0 || text.rfind(e.code() + ": ", 0) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto tokens = ombry_cal::Lexer::tokenize(input);
  if (!tokens) check_coded(tokens.error());

  auto query = ombry_cal::parse_with_params(input);
  if (!query) {
    check_coded(query.error());
    return 0;
  }
  ombry_cal::BatchEntry entry;
  entry.statement = query->statement;
  entry.pipeline = query->pipeline;
  entry.with_options = query->with_options;
  entry.format = query->format;
  entry.user_vars = query->vars;
  std::string text = ombry_cal::to_json_text(entry);
  nlohmann::json value = ombry_cal::to_json_value(entry);
  nlohmann::json reparsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (reparsed.is_discarded()) std::abort();
  if (ombry_cal::write_json(value) != ombry_cal::write_json(reparsed)) std::abort();
  for (const auto& w : query->warnings)
    if (w.text().rfind("CAL-W", 0) != 0) std::abort();
  ombry_cal::CalQuery copy = *query;
  if (ombry_cal::to_json_text(copy.statement) != ombry_cal::to_json_text(query->statement))
    std::abort();
  return 0;
}

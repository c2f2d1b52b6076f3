// Arbitrary text as a query: the grammar and the schema-aware parser (plain
// and fully configured) either build a query or refuse with an error, never
// stop or recurse deeply; an input that hangs is caught by the fuzzer's own
// per-input timeout (a wall-clock bound here failed on loaded machines).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fulltext/query_grammar.h"
#include "fulltext/query_parser.h"

namespace {

ombry::fulltext::Schema fuzz_schema() {
  using namespace ombry::fulltext;
  SchemaBuilder b;
  TextOptions body;
  body.indexing = TextFieldIndexing{IndexRecordOption::WithFreqsAndPositions, true, "default"};
  (void)b.add_field(*FieldEntry::create("body", FieldType::text(body)));
  TextOptions title;
  title.indexing = TextFieldIndexing{IndexRecordOption::WithFreqs, true, "default"};
  (void)b.add_field(*FieldEntry::create("title", FieldType::text(title)));
  (void)b.add_field(*FieldEntry::create(
      "num", FieldType::numeric(FieldType::Kind::U64, {true, false, true, false})));
  (void)b.add_field(*FieldEntry::create(
      "price", FieldType::numeric(FieldType::Kind::F64, {true, false, true, false})));
  (void)b.add_field(*FieldEntry::create("ip", FieldType::ip_addr({true, false, true, false})));
  return b.build();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombry::fulltext;
  static const Schema schema = fuzz_schema();
  static const TokenizerManager tokenizers = TokenizerManager::default_manager();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto tree = grammar::parse_query(text)) (void)tree->debug();
  QueryParser parser(schema, {0, 1}, tokenizers);
  parser.set_field_boost(1, 2.0f);
  auto q = parser.parse_query(text);
  if (q.ok()) (void)(*q)->debug();
  // The same text through every configuration the parser has: regex
  // leaves compiled, fuzzy terms, and conjunction by default.
  QueryParser configured(schema, {0, 1}, tokenizers);
  configured.set_allow_regexes();
  configured.set_field_fuzzy(0, false, 2, true);
  configured.set_field_fuzzy(1, true, 1, false);
  configured.set_conjunction_by_default();
  auto c = configured.parse_query(text);
  if (c.ok()) (void)(*c)->debug();
  return 0;
}

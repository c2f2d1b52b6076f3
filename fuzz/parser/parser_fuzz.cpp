// Arbitrary bytes through the lexer, the parser and the printer: nothing
// crashes or overflows the stack, and every command printed back parses to
// the same tree and prints to the same text again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/parser/ast/debug.h"
#include "engine/parser/ast/fmt.h"
#include "engine/parser/parser.h"
#include "engine/parser/src/lexer.h"

namespace {

using namespace qorda_parser;

[[noreturn]] void fail(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%s\n--- first\n%.*s\n--- second\n%.*s\n", what, static_cast<int>(a.size()),
               a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

std::string shape(const ast::Cmd& cmd) {
  return ast::debug_string(cmd, ast::DebugOptions{.mask_implicit_names = true,
                                                  .omit_name_quotes = true,
                                                  .omit_named_variable_indexes = true});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The lexer alone: every call moves forward or ends.
  lexer::Lexer lx(text);
  for (std::size_t steps = 0; steps <= size + 1; ++steps) {
    const std::size_t before = lx.offset();
    auto r = lx.next();
    if (!r.ok()) {
      if (r.error().kind() != error::Error::Kind::UnrecognizedToken) break;
    } else if (!r->has_value()) {
      break;
    }
    if (lx.offset() <= before) fail("lexer did not advance", text, "");
  }

  parser::Parser p(text);
  for (;;) {
    auto cmd = p.next_cmd();
    if (!cmd.ok() || !cmd->has_value()) break;
    const std::string printed = ast::fmt::to_sql(**cmd);
    parser::Parser again(printed);
    auto reparsed = again.next_cmd();
    if (!reparsed.ok()) fail(reparsed.error().to_string().c_str(), text, printed);
    if (!reparsed->has_value()) fail("printed text holds no command", text, printed);
    auto rest = again.next_cmd();
    if (!rest.ok() || rest->has_value())
      fail("printed text holds more than one command", text, printed);
    const std::string reprinted = ast::fmt::to_sql(**reparsed);
    if (reprinted != printed) fail("printing is not stable", printed, reprinted);
    if (shape(**reparsed) != shape(**cmd)) fail("tree changed", shape(**cmd), shape(**reparsed));
  }
  return 0;
}

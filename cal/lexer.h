// The CAL lexer: refuses unsafe text (invalid UTF-8, bidirectional-override
// controls) with CAL-E070, normalises to NFC, then scans the normalised text
// into positioned tokens. Spans index the normalised text. The lexer keeps no
// state; any number of threads may tokenize at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cal/errors.h"
#include "cal/span.h"
#include "cal/token.h"
#include "common/result.h"

namespace ombry_cal {

// One positioned token: its kind and payload, a copy of its bytes in the
// normalised text exactly as written (a string with quotes and escapes, a
// section keyword with its brace block), and its span.
struct SpannedToken {
  Token token;
  std::string text;
  Span span;
};

// One step of the scanner over normalised text, from a byte offset at a
// character boundary: end of input, an error marker over one character that
// starts no token, or a token over [start, end).
struct ScanResult {
  enum class Kind { end, error, token };
  Kind kind = Kind::end;
  std::size_t start = 0;
  std::size_t end = 0;
  Token token;
};
ScanResult next_token(std::string_view text, std::size_t position);

// CAL-E070 for the first malformed UTF-8 sequence or bidirectional-override
// control (U+202A..U+202E, U+2066..U+2069) of the text as given. The span is
// the offending bytes, line 1, column = byte offset + 1 (the text is not
// scanned for line breaks here).
ombry::Result<void, CalError> check_bidi(std::string_view text);

// NFC of valid UTF-8 text (returned unchanged when already normalised).
std::string normalize_nfc(std::string_view text);

struct LexedText {
  std::string source;  // the NFC text that the spans index
  std::vector<SpannedToken> tokens;
};

class Lexer {
 public:
  // check_bidi, NFC, then the scanning loop; the first error ends it.
  static ombry::Result<std::vector<SpannedToken>, CalError> tokenize(std::string_view text);
  // The same, keeping the normalised text.
  static ombry::Result<LexedText, CalError> lex(std::string_view text);
  // The scanning loop over already-normalised text.
  static ombry::Result<std::vector<SpannedToken>, CalError> run(std::string_view text);
};

}  // namespace ombry_cal

#include "store/json_read.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace ombry_store::json_read {

namespace {

using ombry_core::Json;

// Records the first syntax error; builds nothing.
class ErrorSax : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    position_ = position;
    message_ = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: x"
    if (auto colon = message_.find(": "); colon != std::string::npos)
      message_ = message_.substr(colon + 2);
    return false;
  }
  std::size_t position() const { return position_; }
  const std::string& message() const { return message_; }

 private:
  std::size_t position_ = 0;
  std::string message_ = "invalid JSON";
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string where(std::string_view text, std::size_t pos) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i + 1 < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

ombry::Result<Json, std::string> value(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (!j.is_discarded()) return j;
  ErrorSax sax;
  (void)Json::sax_parse(text.begin(), text.end(), &sax);
  std::string message = sax.message();
  // The library's own text already names the place; ours ends with it.
  if (auto cut = message.find("; last read"); cut != std::string::npos) message.resize(cut);
  return ombry::err(message + where(text, sax.position()));
}

ombry::Result<std::vector<float>, std::string> float_array(std::string_view text) {
  std::vector<float> out;
  std::size_t i = 0;
  auto fail = [&](std::string what) -> ombry::Result<std::vector<float>, std::string> {
    return ombry::err(std::move(what) + where(text, i + 1));
  };
  auto skip = [&] {
    while (i < text.size() && is_ws(text[i])) ++i;
  };
  skip();
  if (i >= text.size() || text[i] != '[') return fail("expected a sequence");
  ++i;
  skip();
  if (i < text.size() && text[i] == ']') {
    ++i;
  } else {
    for (;;) {
      skip();
      const std::size_t start = i;
      // The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
      if (i < text.size() && text[i] == '-') ++i;
      if (i < text.size() && text[i] == '0') {
        ++i;
      } else if (i < text.size() && text[i] >= '1' && text[i] <= '9') {
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      } else {
        i = start;
        return fail("expected a number");
      }
      if (i < text.size() && text[i] == '.') {
        ++i;
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return fail("invalid number");
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      }
      if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return fail("invalid number");
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      }
      const std::string number(text.substr(start, i - start));
      const double d = std::strtod(number.c_str(), nullptr);
      if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max()) {
        i = start;
        return fail("number out of range of a 32-bit float");
      }
      out.push_back(static_cast<float>(d));
      skip();
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      if (i < text.size() && text[i] == ']') {
        ++i;
        break;
      }
      return fail("expected `,` or `]`");
    }
  }
  skip();
  if (i != text.size()) return fail("trailing characters");
  return out;
}

}  // namespace ombry_store::json_read

#include <string>

#include "cal/templates/chars.h"
#include "cal/templates/pattern_cache.h"
#include "cal/templates/template.h"
#include "cal/templates/variables.h"
#include "cal/text.h"

namespace ombry_cal::templates {

namespace {

using chars::CharIndex;
using chars::trim;

constexpr std::size_t kMaxGetSegments = 8;
constexpr std::size_t kMaxDateFormatBytes = 256;
constexpr std::size_t kMaxMatchPatternBytes = 512;
constexpr std::uint64_t kMaxTruncate = 100000;

constexpr std::string_view kDialectNote =
    " Note this is the RE2 regex dialect: no backreferences and no lookaround (they are what make "
    "a pattern engine backtrack, and a template runs over untrusted grain text on every turn), and "
    "`]` inside a class must be escaped — write \\[([^\\]]+)\\] rather than [[]([^]]+)[]]";

Span char_span(std::size_t start, std::size_t end) { return Span{start, end, 1, start + 1}; }

ombry::Err<CalError> syntax(std::string message, std::size_t start, std::size_t end) {
  return ombry::err(cal_error(CalErrorKind::TemplateSyntax, message).at(char_span(start, end)));
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool is_else_marker(const TemplateNode& n) {
  const auto* c = n.as<CommentNode>();
  return c && c->text == kElseMarker;
}

// The pieces of a variable expression, cut at every "|" outside quotes.
std::vector<std::string_view> split_pipes(std::string_view content) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  char quote = 0;
  for (std::size_t i = 0; i < content.size(); ++i) {
    char c = content[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '|') {
      pieces.push_back(content.substr(from, i - from));
      from = i + 1;
    }
  }
  pieces.push_back(content.substr(from));
  return pieces;
}

// The parse-time checks of the six filters that have them.
std::optional<std::string> check_filter(const Filter& f) {
  const auto& a = f.args;
  auto arg = [&](std::size_t i) -> std::string_view {
    return i < a.size() ? std::string_view(a[i]) : std::string_view();
  };
  if (f.name == "get") {
    if (arg(0).empty()) return "get requires a dotted path, e.g. get(\"error.code\")";
    std::size_t segments = 1;
    for (char c : a[0]) segments += c == '.';
    if (segments > kMaxGetSegments)
      return "get path " + text::debug_quote(a[0]) + " is " + std::to_string(segments) +
             " segments deep (max " + std::to_string(kMaxGetSegments) + ")";
  } else if (f.name == "date") {
    if (f.raw_arg && f.raw_arg->size() > kMaxDateFormatBytes)
      return "date format string too long (" + std::to_string(f.raw_arg->size()) + " chars, max " +
             std::to_string(kMaxDateFormatBytes) + ")";
  } else if (f.name == "split") {
    if (arg(0).empty()) return "split requires a separator, e.g. split(\"]\", 0)";
    if (a.size() > 1 && !chars::parse_unsigned(a[1]))
      return "split index " + text::debug_quote(a[1]) + " is not a number";
  } else if (f.name == "match") {
    if (arg(0).empty()) return "match requires a pattern, e.g. match(\"[A-Z]+-[0-9]+\")";
    if (a[0].size() > kMaxMatchPatternBytes)
      return "match pattern too long (" + std::to_string(a[0].size()) + " chars, max " +
             std::to_string(kMaxMatchPatternBytes) + ")";
    if (!cached_pattern(a[0]))
      return "match pattern " + text::debug_quote(a[0]) + " does not compile." +
             std::string(kDialectNote);
    if (a.size() > 1 && !chars::parse_unsigned(a[1]))
      return "match capture group " + text::debug_quote(a[1]) + " is not a number";
  } else if (f.name == "between") {
    if (a.size() != 2 || a[0].empty() || a[1].empty())
      return "between requires two delimiters, e.g. between(\"[\", \"]\")";
  } else if (f.name == "truncate") {
    if (f.raw_arg) {
      auto n = chars::parse_unsigned(*f.raw_arg);
      if (!n) return "truncate argument \"" + *f.raw_arg + "\" is not a valid number";
      if (*n < 1 || *n > kMaxTruncate)
        return "truncate argument " + std::to_string(*n) + " out of range [1, 100000]";
    }
  }
  return std::nullopt;
}

Filter read_filter(std::string_view piece) {
  Filter f;
  if (auto open = piece.find('('); open != std::string_view::npos) {
    f.name = std::string(trim(piece.substr(0, open)));
    std::string_view rest = piece.substr(open + 1);
    if (auto close = rest.rfind(')'); close != std::string_view::npos) rest = rest.substr(0, close);
    rest = trim(rest);
    f.args = split_filter_args(rest);
    f.raw_arg = unquote(rest).value_or(std::string());
  } else if (auto sp = chars::find_space(piece)) {
    f.name = std::string(piece.substr(0, *sp));
    std::string_view rest = trim(piece.substr(*sp));
    f.args = split_filter_args(rest);
    f.raw_arg = unquote(rest);
  } else {
    f.name = std::string(piece);
  }
  return f;
}

class NodeParser {
 public:
  explicit NodeParser(std::string_view text) : chars_(text) {}

  TplResult<NodeList> parse(std::size_t depth, bool in_each, std::optional<std::string> closing) {
    std::size_t start = pos_;
    if (depth > kMaxBlockDepth)
      return ombry::err(cal_error(CalErrorKind::TemplateNestingTooDeep, kMaxBlockDepth)
                            .at(char_span(start, start)));
    NodeList nodes;
    const std::size_t n = chars_.size();
    while (pos_ < n) {
      if (!opens_tag(pos_)) {
        std::size_t k = pos_;
        while (k < n && !opens_tag(k)) ++k;
        nodes.push_back(TemplateNode{TextNode{std::string(chars_.slice(pos_, k))}});
        pos_ = k;
        continue;
      }
      const std::size_t tag_start = pos_;
      std::size_t k = pos_ + 2;
      std::size_t level = 1;
      std::optional<std::size_t> close;
      while (k < n) {
        if (opens_tag(k)) {
          ++level;
          k += 2;
        } else if (chars_.is(k, '}') && chars_.is(k + 1, '}')) {
          if (--level == 0) {
            close = k;
            break;
          }
          ++k;  // the second brace may begin the next pair
        } else {
          ++k;
        }
      }
      if (!close) return syntax("unclosed template tag (missing `}}`)", tag_start, n);
      tag_ = Span{tag_start, *close + 2, 1, tag_start + 1};
      std::string_view content = trim(chars_.slice(tag_start + 2, *close));
      pos_ = *close + 2;

      if (starts_with(content, "!")) {
        nodes.push_back(TemplateNode{CommentNode{std::string(trim(content.substr(1)))}});
      } else if (starts_with(content, "/")) {
        std::string_view name = trim(content.substr(1));
        if (closing && name == *closing) return nodes;
        return tag_error("unexpected closing tag \"" + std::string(name) + "\"");
      } else if (content == "else") {
        if (closing && *closing == "if") {
          nodes.push_back(TemplateNode{CommentNode{std::string(kElseMarker)}});
          return nodes;
        }
        return tag_error("{{else}} without matching {{#if}}");
      } else if (starts_with(content, "^")) {
        std::string field(trim(content.substr(1)));
        if (field.empty()) return tag_error("{{^}} requires a field name");
        NodeList body = TRY(parse(depth + 1, in_each, field));
        nodes.push_back(TemplateNode{InvertedNode{std::move(field), std::move(body)}});
      } else if (starts_with(content, "#")) {
        nodes.push_back(TRY(parse_block(trim(content.substr(1)), depth, in_each)));
      } else {
        nodes.push_back(TRY(parse_variable(content)));
      }
    }
    if (closing) return syntax("unclosed {{#" + *closing + "}} block", start, n);
    return nodes;
  }

 private:
  bool opens_tag(std::size_t i) const { return chars_.is(i, '{') && chars_.is(i + 1, '{'); }

  ombry::Err<CalError> tag_error(std::string message) const {
    return ombry::err(cal_error(CalErrorKind::TemplateSyntax, message).at(tag_));
  }

  TplResult<TemplateNode> parse_block(std::string_view keyword, std::size_t depth, bool in_each) {
    if (keyword == "each" || starts_with(keyword, "each ")) {
      if (in_each) return ombry::err(cal_error(CalErrorKind::NestedEach).at(tag_));
      std::string_view arg = trim(keyword.substr(4));
      if (!arg.empty() && arg != "grains")
        return tag_error("{{#each}} only supports \"grains\", got \"" + std::string(arg) + "\"");
      NodeList body = TRY(parse(depth + 1, true, std::string("each")));
      return TemplateNode{EachNode{"grains", std::move(body)}};
    }
    if (keyword == "if" || starts_with(keyword, "if ")) {
      std::string field(trim(keyword.substr(2)));
      if (field.empty()) return tag_error("{{#if}} requires a field name");
      NodeList then_nodes = TRY(parse(depth + 1, in_each, std::string("if")));
      NodeList else_nodes;
      if (!then_nodes.empty() && is_else_marker(then_nodes.back())) {
        std::erase_if(then_nodes, is_else_marker);
        else_nodes = TRY(parse(depth + 1, in_each, std::string("if")));
      }
      return TemplateNode{IfNode{std::move(field), std::move(then_nodes), std::move(else_nodes)}};
    }
    if (keyword.size() >= 11 && starts_with(keyword, "grain_type ")) {
      std::string type = unquote(keyword.substr(10)).value_or(std::string());
      NodeList body = TRY(parse(depth + 1, in_each, std::string("grain_type")));
      return TemplateNode{GrainTypeBlockNode{std::move(type), std::move(body)}};
    }
    if (chars::find_space(keyword))
      return tag_error("unknown section type \"" + std::string(keyword) + "\"");
    std::string field(keyword);
    if (auto e = validate_variable_name(field)) return ombry::err(std::move(*e));
    NodeList body = TRY(parse(depth + 1, in_each, field));
    return TemplateNode{IfNode{std::move(field), std::move(body), {}}};
  }

  TplResult<TemplateNode> parse_variable(std::string_view content) {
    auto pieces = split_pipes(content);
    VariableNode v;
    v.name = std::string(trim(pieces[0]));
    if (v.name.empty()) return tag_error("empty variable name");
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      std::string_view piece = trim(pieces[i]);
      if (piece.empty()) return tag_error("empty filter name");
      Filter f = read_filter(piece);
      if (!is_filter_name(f.name))
        return ombry::err(cal_error(CalErrorKind::UnknownTemplateFilter, f.name).at(tag_));
      if (auto message = check_filter(f)) return tag_error(std::move(*message));
      v.filters.push_back(std::move(f));
    }
    return TemplateNode{std::move(v)};
  }

  CharIndex chars_;
  std::size_t pos_ = 0;
  Span tag_;
};

std::optional<CalError> validate_list(const NodeList& nodes);

std::optional<CalError> validate_node(const TemplateNode& n) {
  if (const auto* v = n.as<VariableNode>()) return validate_variable_name(v->name);
  if (const auto* i = n.as<IfNode>()) {
    if (auto e = validate_variable_name(i->field)) return e;
    if (auto e = validate_list(i->then_nodes)) return e;
    return validate_list(i->else_nodes);
  }
  if (const auto* i = n.as<InvertedNode>()) {
    if (auto e = validate_variable_name(i->field)) return e;
    return validate_list(i->body);
  }
  if (const auto* e = n.as<EachNode>()) return validate_list(e->body);
  if (const auto* g = n.as<GrainTypeBlockNode>()) return validate_list(g->body);
  return std::nullopt;
}

// Recursion is bounded by the parser's nesting limit (five blocks).
std::optional<CalError> validate_list(const NodeList& nodes) {
  for (const auto& n : nodes)
    if (auto e = validate_node(n)) return e;
  return std::nullopt;
}

}  // namespace

bool is_filter_name(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "get",       "date",      "json",       "join",         "split",       "match",
      "percent",   "default",   "between",    "truncate",     "relative",    "humanize",
      "uppercase", "lowercase", "first_line", "strip_prefix", "strip_suffix"};
  for (auto n : kNames)
    if (n == name) return true;
  return false;
}

bool operator==(const TextNode& a, const TextNode& b) { return a.text == b.text; }
bool operator==(const VariableNode& a, const VariableNode& b) {
  return a.name == b.name && a.filters == b.filters;
}
bool operator==(const EachNode& a, const EachNode& b) {
  return a.collection == b.collection && a.body == b.body;
}
bool operator==(const IfNode& a, const IfNode& b) {
  return a.field == b.field && a.then_nodes == b.then_nodes && a.else_nodes == b.else_nodes;
}
bool operator==(const InvertedNode& a, const InvertedNode& b) {
  return a.field == b.field && a.body == b.body;
}
bool operator==(const GrainTypeBlockNode& a, const GrainTypeBlockNode& b) {
  return a.type_name == b.type_name && a.body == b.body;
}
bool operator==(const CommentNode& a, const CommentNode& b) { return a.text == b.text; }
bool operator==(const TemplateNode& a, const TemplateNode& b) { return a.node == b.node; }

Template Template::clone() const {
  Template t;
  t.source = source;
  t.nodes = nodes;
  if (sections) t.sections = std::make_shared<TemplateSections>(*sections);
  return t;
}

TplResult<NodeList> parse_section(std::string_view text) {
  if (text.size() > kMaxTemplateBytes)
    return ombry::err(cal_error(CalErrorKind::TemplateTooLarge, text.size(), kMaxTemplateBytes)
                          .at(Span{0, 0, 1, 1}));
  NodeParser parser(text);
  NodeList nodes = TRY(parser.parse(0, false, std::nullopt));
  if (auto e = validate_variables(nodes)) return ombry::err(std::move(*e));
  return nodes;
}

TplResult<Template> parse_template(std::string_view text) {
  Template t;
  t.nodes = TRY(parse_section(text));
  t.source = std::string(text);
  return t;
}

std::optional<CalError> validate_variables(const NodeList& nodes) { return validate_list(nodes); }

std::vector<std::string> split_filter_args(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  bool completed = false;
  char quote = 0;
  bool escape = false;
  for (char c : text) {
    if (escape) {
      current.push_back(c);
      escape = false;
    } else if (c == ',' && !quote) {
      out.emplace_back(trim(current));
      current.clear();
      completed = true;
    } else if (c == '\\' && quote) {
      current.push_back(c);
      escape = true;
    } else if (c == '"' || c == '\'') {
      current.push_back(c);
      if (!quote) {
        quote = c;
      } else if (quote == c) {
        quote = 0;
      }
    } else {
      current.push_back(c);
    }
  }
  std::string_view last = trim(current);
  if (!last.empty() || completed) out.emplace_back(last);
  for (auto& a : out) a = unquote(a).value_or(std::string());
  return out;
}

std::optional<std::string> unquote(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  if (t.size() >= 2 &&
      ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\'')))
    return std::string(t.substr(1, t.size() - 2));
  return std::string(t);
}

}  // namespace ombry_cal::templates

#include "cal/ast.h"

#include "cal/ast_walk.h"
#include "cal/number_format.h"
#include "cal/text.h"

namespace ombry_cal {

// ---- Grain-type words and aggregates ----

namespace {

constexpr std::string_view kPlural[] = {"facts",       "events",       "states", "workflows",
                                        "tools",       "observations", "goals",  "reasonings",
                                        "consensuses", "consents",     "skills", "recommendations",
                                        "triggers"};
constexpr std::string_view kSingular[] = {
    "fact",      "event",     "state",   "workflow", "tool",           "observation", "goal",
    "reasoning", "consensus", "consent", "skill",    "recommendation", "trigger"};

}  // namespace

std::optional<GrainTypePlural> GrainTypePlural::parse(std::string_view word) {
  std::string w = text::to_ascii_lower(word);
  for (int i = 0; i < 13; ++i)
    if (w == kPlural[i] || w == kSingular[i]) return GrainTypePlural{static_cast<Kind>(i)};
  if (w == "*" || w == "all" || w == "grains") return GrainTypePlural{all};
  return std::nullopt;
}

std::string_view GrainTypePlural::as_str() const { return kind == all ? "*" : kPlural[kind]; }
std::string_view GrainTypePlural::json_name() const { return kind == all ? "all" : kPlural[kind]; }

std::optional<GrainTypeSingular> GrainTypeSingular::parse(std::string_view word) {
  std::string w = text::to_ascii_lower(word);
  for (int i = 0; i < 12; ++i)
    if (w == kSingular[i]) return GrainTypeSingular{static_cast<Kind>(i)};
  return std::nullopt;
}

std::string_view GrainTypeSingular::as_str() const { return kSingular[kind]; }

std::optional<AggregateFn> AggregateFn::from_keyword(std::string_view word) {
  std::string w = text::to_ascii_upper(word);
  if (w == "SUM") return AggregateFn{sum};
  if (w == "MIN") return AggregateFn{min};
  if (w == "MAX") return AggregateFn{max};
  if (w == "AVG") return AggregateFn{avg};
  return std::nullopt;
}

std::string_view AggregateFn::json_name() const {
  constexpr std::string_view names[] = {"sum", "min", "max", "avg"};
  return names[kind];
}

std::string_view AggregateFn::upper() const {
  constexpr std::string_view names[] = {"SUM", "MIN", "MAX", "AVG"};
  return names[kind];
}

// ---- Value ----

namespace {

void copy_scalars(Value& d, const Value& s) {
  d.kind = s.kind;
  d.text = s.text;
  d.number = s.number;
  d.boolean = s.boolean;
}

// Destroys a list of values without recursing into nested arrays.
void release_values(std::vector<Value>& values) {
  std::vector<Value> stack = std::move(values);
  values.clear();
  while (!stack.empty()) {
    Value last = std::move(stack.back());
    stack.pop_back();
    for (Value& c : last.items) stack.push_back(std::move(c));
    last.items.clear();  // moved-from children hold nothing
  }
}

}  // namespace

Value::Value(const Value& o) {
  copy_scalars(*this, o);
  if (o.items.empty()) return;
  std::vector<std::pair<const Value*, Value*>> work{{&o, this}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    dst->items.resize(src->items.size());
    for (std::size_t i = 0; i < src->items.size(); ++i) {
      copy_scalars(dst->items[i], src->items[i]);
      if (!src->items[i].items.empty()) work.push_back({&src->items[i], &dst->items[i]});
    }
  }
}

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    Value copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    // `o` may live inside our own items: detach them first, release after.
    std::vector<Value> old = std::move(items);
    items.clear();
    kind = o.kind;
    text = std::move(o.text);
    number = o.number;
    boolean = o.boolean;
    items = std::move(o.items);
    o.items.clear();
    release_values(old);
  }
  return *this;
}

Value::~Value() {
  if (!items.empty()) release_values(items);
}

Value Value::of_string(std::string s) {
  Value v;
  v.kind = Kind::string;
  v.text = std::move(s);
  return v;
}
Value Value::of_number(double d) {
  Value v;
  v.kind = Kind::number;
  v.number = d;
  return v;
}
Value Value::of_bool(bool b) {
  Value v;
  v.kind = Kind::boolean;
  v.boolean = b;
  return v;
}
Value Value::of_array(std::vector<Value> items) {
  Value v;
  v.kind = Kind::array;
  v.items = std::move(items);
  return v;
}
Value Value::of_hash(std::string digits) {
  Value v;
  v.kind = Kind::hash;
  v.text = std::move(digits);
  return v;
}
Value Value::of_parameter(std::string name) {
  Value v;
  v.kind = Kind::parameter;
  v.text = std::move(name);
  return v;
}

std::string_view Value::kind_name() const {
  constexpr std::string_view names[] = {"string", "number", "boolean",
                                        "array",  "hash",   "parameter"};
  return names[static_cast<int>(kind)];
}

std::string Value::display() const {
  std::string out;
  walk::value(
      *this,
      [&](const Value& v) {
        switch (v.kind) {
          case Kind::string:
            out += "\"" + v.text + "\"";
            break;
          case Kind::number:
            out += number_format::plain(v.number);
            break;
          case Kind::boolean:
            out += v.boolean ? "true" : "false";
            break;
          case Kind::hash:
            out += "#" + v.text;
            break;
          case Kind::parameter:
            out += "$" + v.text;
            break;
          case Kind::array:
            break;
        }
      },
      [&](const Value&) { out += "["; }, [&] { out += ", "; }, [&](const Value&) { out += "]"; });
  return out;
}

std::string Value::debug() const {
  std::string out;
  walk::value(
      *this,
      [&](const Value& v) {
        switch (v.kind) {
          case Kind::string:
            out += "String { value: " + text::debug_quote(v.text) + " }";
            break;
          case Kind::number:
            out += "Number { value: " + number_format::debug(v.number) + " }";
            break;
          case Kind::boolean:
            out += std::string("Boolean { value: ") + (v.boolean ? "true" : "false") + " }";
            break;
          case Kind::hash:
            out += "Hash { value: " + text::debug_quote(v.text) + " }";
            break;
          case Kind::parameter:
            out += "Parameter { name: " + text::debug_quote(v.text) + " }";
            break;
          case Kind::array:
            break;
        }
      },
      [&](const Value&) { out += "Array { values: ["; }, [&] { out += ", "; },
      [&](const Value&) { out += "] }"; });
  return out;
}

std::string_view comparator_name(Comparator c) {
  constexpr std::string_view names[] = {"eq", "not_eq", "gte", "lte", "gt", "lt"};
  return names[static_cast<int>(c)];
}

// ---- Condition ----

namespace {

void copy_condition_node(Condition& d, const Condition& s) {
  d.kind = s.kind;
  d.field = s.field;
  d.comparator = s.comparator;
  d.value = s.value;
  d.values = s.values;
  d.text = s.text;
  d.span = s.span;
}

void release_children(Condition& c) {
  std::vector<std::unique_ptr<Condition>> stack;
  if (c.left) stack.push_back(std::move(c.left));
  if (c.right) stack.push_back(std::move(c.right));
  while (!stack.empty()) {
    std::unique_ptr<Condition> n = std::move(stack.back());
    stack.pop_back();
    if (n->left) stack.push_back(std::move(n->left));
    if (n->right) stack.push_back(std::move(n->right));
  }  // each node dies with no children attached
}

}  // namespace

Condition::Condition(const Condition& o) {
  copy_condition_node(*this, o);
  std::vector<std::pair<const Condition*, Condition*>> work{{&o, this}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    if (src->left) {
      dst->left = std::make_unique<Condition>();
      copy_condition_node(*dst->left, *src->left);
      work.push_back({src->left.get(), dst->left.get()});
    }
    if (src->right) {
      dst->right = std::make_unique<Condition>();
      copy_condition_node(*dst->right, *src->right);
      work.push_back({src->right.get(), dst->right.get()});
    }
  }
}

Condition& Condition::operator=(const Condition& o) {
  if (this != &o) {
    Condition copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Condition& Condition::operator=(Condition&& o) noexcept {
  if (this != &o) {
    // `o` may be one of our own descendants: detach our children first.
    Condition old;
    old.left = std::move(left);
    old.right = std::move(right);
    kind = o.kind;
    field = std::move(o.field);
    comparator = o.comparator;
    value = std::move(o.value);
    values = std::move(o.values);
    text = std::move(o.text);
    span = o.span;
    left = std::move(o.left);
    right = std::move(o.right);
  }  // `old` releases the former children iteratively
  return *this;
}

Condition::~Condition() {
  if (left || right) release_children(*this);
}

Condition Condition::leaf(Kind kind, std::string field) {
  Condition c;
  c.kind = kind;
  c.field = std::move(field);
  return c;
}

Condition Condition::comparison(std::string field, Comparator cmp, Value v) {
  Condition c = leaf(Kind::comparison, std::move(field));
  c.comparator = cmp;
  c.value = std::move(v);
  return c;
}

Condition Condition::binary(Kind and_or, Condition l, Condition r) {
  Condition c;
  c.kind = and_or;
  c.left = std::make_unique<Condition>(std::move(l));
  c.right = std::make_unique<Condition>(std::move(r));
  return c;
}

Condition Condition::negation(Condition inner) {
  Condition c;
  c.kind = Kind::not_;
  c.left = std::make_unique<Condition>(std::move(inner));
  return c;
}

std::string_view Condition::kind_name() const {
  constexpr std::string_view names[] = {"comparison",  "in",       "not_in",      "is_null",
                                        "is_not_null", "contains", "starts_with", "and",
                                        "or",          "not",      "is_category"};
  return names[static_cast<int>(kind)];
}

// ---- Formats, stages, options ----

bool TemplateSectionSources::any() const {
  return header || element || element_summary || element_omit || source_break || footer;
}

std::string TemplateSectionSources::to_source() const {
  std::string out;
  auto add = [&](std::string_view keyword, const std::optional<std::string>& body) {
    if (!body) return;
    out += keyword;
    out += " {\n";
    out += *body;
    out += "\n}\n";
  };
  add("HEADER", header);
  add("ELEMENT", element);
  add("ELEMENT_SUMMARY", element_summary);
  add("ELEMENT_OMIT", element_omit);
  add("SOURCE_BREAK", source_break);
  add("FOOTER", footer);
  return out;
}

std::string_view FormatSpec::tag() const {
  constexpr std::string_view names[] = {
      "sml", "toon",  "markdown", "json",     "yaml",         "text",           "triples",
      "csv", "table", "preset",   "template", "template_ref", "template_inline"};
  return names[static_cast<int>(kind)];
}

std::string FormatSpec::derived_key() const {
  switch (kind) {
    case Kind::preset:
    case Kind::template_ref:
      return text;
    case Kind::template_:
    case Kind::template_inline:
      return "template";
    default:
      return std::string(tag());
  }
}

std::string_view PipelineStage::tag() const {
  constexpr std::string_view names[] = {"select",    "order_by", "limit",   "offset", "count",
                                        "first",     "subjects", "objects", "hashes", "group_by",
                                        "aggregate", "project",  "filter"};
  return names[static_cast<int>(kind)];
}

std::string_view WithOption::tag() const {
  constexpr std::string_view names[] = {"superseded",
                                        "score_breakdown",
                                        "explanation",
                                        "provenance",
                                        "contradiction_detection",
                                        "diversity",
                                        "dedup",
                                        "progressive_disclosure",
                                        "consistency",
                                        "locale",
                                        "cache",
                                        "rerank",
                                        "llm_rerank",
                                        "query_expansion",
                                        "query_decompose",
                                        "hyde",
                                        "conflict_resolution",
                                        "include_sources",
                                        "annotate_relative_time",
                                        "recency_weight",
                                        "min_score",
                                        "multi_hop",
                                        "session_affinity",
                                        "subject_affinity",
                                        "session_coverage",
                                        "max_namespaces",
                                        "exhaustive",
                                        "session_census",
                                        "aggregation_intent",
                                        "preference_enrichment"};
  static_assert(std::size(names) == 30);
  return names[static_cast<int>(kind)];
}

std::string_view add_with_option_name(AddWithOption o) {
  constexpr std::string_view names[] = {"extract_event_date", "auto_relate", "extract_memories",
                                        "sync", "occurrence"};
  return names[static_cast<int>(o)];
}

std::string_view let_extractor_name(LetExtractor e) {
  constexpr std::string_view names[] = {"Subjects", "Objects", "Hashes"};
  return names[static_cast<int>(e)];
}

std::string_view set_operator_name(SetOperator op) {
  constexpr std::string_view names[] = {"union", "intersect", "except"};
  return names[static_cast<int>(op)];
}

std::string_view statement_tag(StatementKind k) {
  constexpr std::string_view tags[] = {
#define OMBRY_CAL_ST(kind, tag, record) tag,
      OMBRY_CAL_STATEMENTS(OMBRY_CAL_ST)
#undef OMBRY_CAL_ST
  };
  static_assert(std::size(tags) == kStatementKindCount);
  return tags[static_cast<int>(k)];
}

}  // namespace ombry_cal

namespace ombry_cal {

CalStatement::CalStatement() = default;
CalStatement::CalStatement(const CalStatement&) = default;
CalStatement::CalStatement(CalStatement&&) noexcept = default;
CalStatement& CalStatement::operator=(const CalStatement&) = default;
CalStatement& CalStatement::operator=(CalStatement&&) noexcept = default;
CalStatement::~CalStatement() = default;

}  // namespace ombry_cal

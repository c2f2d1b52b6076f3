#include "cal/ast_json.h"

#include <cmath>

#include "cal/ast_walk.h"
#include "cal/number_format.h"

namespace ombry_cal {

namespace {

using json = nlohmann::json;

void append_json_string(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending stretch that needs no escape
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// Streams compact JSON text. Commas are placed from a stack of "container
// has members" flags.
class TextSink {
 public:
  explicit TextSink(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k) {
    if (!has_items_.empty()) {
      if (has_items_.back()) out_.push_back(',');
      has_items_.back() = true;
    }
    append_json_string(out_, k);
    out_.push_back(':');
    after_key_ = true;
  }
  void null() { pre(), out_ += "null"; }
  void boolean(bool b) { pre(), out_ += b ? "true" : "false"; }
  void string(std::string_view s) { pre(), append_json_string(out_, s); }
  void number(double v) { pre(), number_format::append_json(out_, v); }
  void u64(std::uint64_t v) { pre(), out_ += std::to_string(v); }
  void i64(std::int64_t v) { pre(), out_ += std::to_string(v); }
  void document(const json& j) { pre(), write_json(j, out_); }

 private:
  void pre() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!has_items_.empty()) {
      if (has_items_.back()) out_.push_back(',');
      has_items_.back() = true;
    }
  }
  void open(char c) {
    pre();
    out_.push_back(c);
    has_items_.push_back(false);
  }
  void close(char c) {
    out_.push_back(c);
    has_items_.pop_back();
  }
  std::string& out_;
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

// Builds an in-memory document. Every container on the stack is the newest
// member of its parent, so the pointers stay valid while it is filled.
class ValueSink {
 public:
  void begin_object() { open(json::object()); }
  void end_object() { stack_.pop_back(); }
  void begin_array() { open(json::array()); }
  void end_array() { stack_.pop_back(); }
  void key(std::string_view k) { key_.assign(k.data(), k.size()); }
  void null() { slot() = nullptr; }
  void boolean(bool b) { slot() = b; }
  void string(std::string_view s) { slot() = std::string(s); }
  void number(double v) {
    if (std::isfinite(v))
      slot() = v;
    else
      slot() = nullptr;
  }
  void u64(std::uint64_t v) { slot() = v; }
  void i64(std::int64_t v) { slot() = v; }
  void document(const json& j) { slot() = j; }

  json take() { return std::move(root_); }

 private:
  json& slot() {
    if (stack_.empty()) return root_;
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(nullptr);
      return top.back();
    }
    return top[key_];
  }
  void open(json fresh) {
    json& s = slot();
    s = std::move(fresh);
    stack_.push_back(&s);
  }
  json root_;
  std::vector<json*> stack_;
  std::string key_;
};

// ---- Emitters: one member list per record, for both sinks ----

template <class S>
void emit(S& s, const CalStatement& st);
template <class S>
void emit(S& s, const Condition& c);
template <class S>
void emit(S& s, const Value& v);
template <class S>
void emit(S& s, const FormatClause& f);
template <class S>
void emit(S& s, const PipelineStage& p);
template <class S>
void emit(S& s, const WithOption& w);
template <class S>
void emit(S& s, const BatchEntry& b);
template <class S>
void emit(S& s, const AssembleStmt& a);
template <class S>
void emit(S& s, const RecallStmt& r);

template <class S>
void text_or_null(S& s, const std::optional<std::string>& t) {
  if (t)
    s.string(*t);
  else
    s.null();
}

template <class S>
void strings(S& s, const std::vector<std::string>& list) {
  s.begin_array();
  for (const auto& t : list) s.string(t);
  s.end_array();
}

template <class S, class T>
void list(S& s, const std::vector<T>& items) {
  s.begin_array();
  for (const auto& x : items) emit(s, x);
  s.end_array();
}

template <class S>
void emit(S& s, const Value& root) {
  walk::value(
      root,
      [&](const Value& v) {
        s.begin_object();
        s.key("kind");
        s.string(v.kind_name());
        switch (v.kind) {
          case Value::Kind::string:
          case Value::Kind::hash:
            s.key("value"), s.string(v.text);
            break;
          case Value::Kind::number:
            s.key("value"), s.number(v.number);
            break;
          case Value::Kind::boolean:
            s.key("value"), s.boolean(v.boolean);
            break;
          case Value::Kind::parameter:
            s.key("name"), s.string(v.text);
            break;
          case Value::Kind::array:
            s.key("values"), s.begin_array(), s.end_array();
            break;
        }
        s.end_object();
      },
      [&](const Value&) {
        s.begin_object();
        s.key("kind");
        s.string("array");
        s.key("values");
        s.begin_array();
      },
      [] {},
      [&](const Value&) {
        s.end_array();
        s.end_object();
      });
}

template <class S>
void condition_leaf(S& s, const Condition& c) {
  s.begin_object();
  s.key("kind");
  s.string(c.kind_name());
  s.key("field");
  s.string(c.field);
  switch (c.kind) {
    case Condition::Kind::comparison:
      s.key("comparator");
      s.string(comparator_name(c.comparator));
      s.key("value");
      emit(s, c.value);
      break;
    case Condition::Kind::in:
    case Condition::Kind::not_in:
      s.key("values");
      list(s, c.values);
      break;
    case Condition::Kind::contains:
    case Condition::Kind::starts_with:
      s.key("value");
      s.string(c.text);
      break;
    case Condition::Kind::is_category:
      s.key("category");
      s.string(c.text);
      break;
    default:
      break;
  }
  s.end_object();
}

template <class S>
void emit(S& s, const Condition& root) {
  walk::condition(
      root, [&](const Condition& c) { condition_leaf(s, c); },
      [&](const Condition& c) {
        s.begin_object();
        s.key("kind");
        s.string(c.kind_name());
        s.key(c.kind == Condition::Kind::not_ ? "inner" : "left");
        if (!c.left) s.null();
      },
      [&](const Condition& c) {
        s.key("right");
        if (!c.right) s.null();
      },
      [&](const Condition&) { s.end_object(); });
}

template <class S>
void emit(S& s, const WhereClause& w) {
  s.begin_object();
  s.key("condition");
  emit(s, w.condition);
  s.end_object();
}

template <class S>
void where_or_null(S& s, const std::optional<WhereClause>& w) {
  if (w)
    emit(s, *w);
  else
    s.null();
}

template <class S>
void emit(S& s, const AboutClause& a) {
  s.begin_object();
  s.key("text");
  s.string(a.text);
  s.end_object();
}

template <class S>
void emit(S& s, const TemplateSectionSources& t) {
  s.begin_object();
  auto add = [&](std::string_view k, const std::optional<std::string>& v) {
    if (v) s.key(k), s.string(*v);
  };
  add("header", t.header);
  add("element", t.element);
  add("element_summary", t.element_summary);
  add("element_omit", t.element_omit);
  add("source_break", t.source_break);
  add("footer", t.footer);
  s.end_object();
}

// The "format" tag and the spec's own members, inside an open object.
template <class S>
void format_spec_members(S& s, const FormatSpec& f) {
  s.key("format");
  s.string(f.tag());
  switch (f.kind) {
    case FormatSpec::Kind::preset:
    case FormatSpec::Kind::template_ref:
      s.key("name"), s.string(f.text);
      break;
    case FormatSpec::Kind::template_:
      s.key("template"), s.string(f.text);
      break;
    case FormatSpec::Kind::template_inline:
      s.key("sections"), emit(s, f.sections);
      break;
    default:
      break;
  }
}

// single: {"kind":"single","format":...}; multi: {"kind":"multi","formats":
// [{"alias":a or null,"format":...},...]}.
template <class S>
void emit(S& s, const FormatClause& f) {
  s.begin_object();
  s.key("kind");
  if (f.kind == FormatClause::Kind::single) {
    s.string("single");
    format_spec_members(s, f.single);
  } else {
    s.string("multi");
    s.key("formats");
    s.begin_array();
    for (const auto& e : f.multi) {
      s.begin_object();
      s.key("alias");
      text_or_null(s, e.alias);
      format_spec_members(s, e.spec);
      s.end_object();
    }
    s.end_array();
  }
  s.end_object();
}

template <class S>
void emit(S& s, const PipelineStage& p) {
  s.begin_object();
  s.key("stage");
  s.string(p.tag());
  using K = PipelineStage::Kind;
  switch (p.kind) {
    case K::select:
    case K::group_by:
      s.key("fields"), strings(s, p.fields);
      break;
    case K::order_by:
      s.key("field"), s.string(p.field);
      s.key("descending"), s.boolean(p.descending);
      break;
    case K::limit:
    case K::offset:
      s.key("value"), s.u64(p.value);
      break;
    case K::aggregate:
      s.key("function"), s.string(p.function.json_name());
      s.key("field"), s.string(p.field);
      break;
    case K::project:
      s.key("fields");
      s.begin_array();
      for (const auto& f : p.project) {
        s.begin_object();
        s.key("field"), s.string(f.field);
        s.key("alias"), text_or_null(s, f.alias);
        s.end_object();
      }
      s.end_array();
      break;
    case K::filter:
      s.key("condition");
      if (p.condition)
        emit(s, *p.condition);
      else
        s.null();
      break;
    default:
      break;
  }
  s.end_object();
}

template <class S>
void emit(S& s, const WithOption& w) {
  s.begin_object();
  s.key("option");
  s.string(w.tag());
  auto num = [&](std::string_view k) {
    s.key(k);
    if (w.number)
      s.number(*w.number);
    else
      s.null();
  };
  auto txt = [&](std::string_view k) { s.key(k), text_or_null(s, w.text); };
  auto cnt = [&](std::string_view k) {
    s.key(k);
    if (w.count)
      s.u64(*w.count);
    else
      s.null();
  };
  using K = WithOption::Kind;
  switch (w.kind) {
    case K::diversity:
      num("lambda");
      break;
    case K::dedup:
      txt("field");
      break;
    case K::progressive_disclosure:
    case K::consistency:
      txt("level");
      break;
    case K::locale:
      txt("tag");
      break;
    case K::cache:
      cnt("ttl_seconds");
      break;
    case K::rerank:
    case K::llm_rerank:
      txt("model");
      break;
    case K::recency_weight:
      num("weight");
      break;
    case K::min_score:
      num("score");
      break;
    case K::multi_hop:
      cnt("hops");
      break;
    case K::session_affinity:
    case K::subject_affinity:
      num("boost");
      break;
    case K::session_coverage:
      cnt("min_per_ns");
      break;
    case K::max_namespaces:
      cnt("max");
      break;
    case K::exhaustive:
      cnt("max_rounds");
      break;
    case K::session_census:
      cnt("min_per_session"), num("min_score");
      break;
    default:
      break;
  }
  s.end_object();
}

template <class S>
void emit(S& s, const BudgetSpec& b) {
  s.begin_object();
  s.key("tokens"), s.u64(b.tokens);
  s.key("unit"), s.string(b.unit == BudgetSpec::Unit::tokens ? "tokens" : "grains");
  s.end_object();
}

template <class S>
void emit(S& s, const PrioritySpec& p) {
  s.begin_object();
  s.key("label"), s.string(p.label);
  s.key("weight"), s.number(p.weight);
  s.end_object();
}

template <class S>
void emit(S& s, const AssembleWithOption& a) {
  s.begin_object();
  s.key("kind"), s.string("dedup");
  s.key("field"), text_or_null(s, a.field);
  s.end_object();
}

template <class S>
void emit(S& s, const QueryParam& q) {
  s.begin_object();
  s.key("name"), s.string(q.name);
  if (q.default_value) s.key("default"), emit(s, *q.default_value);
  s.end_object();
}

template <class S>
void statement_or_null(S& s, const Box<CalStatement>& b) {
  if (b)
    emit(s, *b);
  else
    s.null();
}

template <class S>
void emit(S& s, const BatchEntry& b) {
  s.begin_object();
  s.key("statement"), statement_or_null(s, b.statement);
  if (!b.pipeline.empty()) s.key("pipeline"), list(s, b.pipeline);
  if (!b.with_options.empty()) s.key("with_options"), list(s, b.with_options);
  if (b.format) s.key("format"), emit(s, *b.format);
  if (!b.user_vars.empty()) {
    s.key("user_vars");
    s.begin_object();
    for (const auto& [k, v] : b.user_vars) s.key(k), s.string(v);
    s.end_object();
  }
  s.end_object();
}

template <class S>
void emit(S& s, const NamedSource& n) {
  s.begin_object();
  s.key("label"), s.string(n.label);
  s.key("query"), statement_or_null(s, n.query);
  if (n.literal) s.key("literal"), s.string(*n.literal);
  if (n.pinned) s.key("pinned"), s.boolean(true);
  if (!n.with_options.empty()) s.key("with_options"), list(s, n.with_options);
  if (!n.pipeline.empty()) s.key("pipeline"), list(s, n.pipeline);
  s.end_object();
}

template <class S>
void emit(S& s, const CoalesceBranch& c) {
  s.begin_object();
  s.key("query"), statement_or_null(s, c.query);
  s.end_object();
}

template <class S>
void emit(S& s, const GraphEdge& e) {
  s.begin_object();
  s.key("src"), s.string(e.src);
  s.key("dst"), s.string(e.dst);
  s.key("cond"), text_or_null(s, e.cond);
  s.key("repeat");
  if (e.repeat)
    s.u64(*e.repeat);
  else
    s.null();
  s.end_object();
}

template <class S>
void emit(S& s, const BindClause& b) {
  s.begin_object();
  s.key("node"), s.string(b.node);
  s.key("hash"), s.string(b.hash);
  s.end_object();
}

template <class S>
void emit(S& s, const FieldAssignment& f) {
  s.begin_object();
  s.key("field"), s.string(f.field);
  s.key("value"), emit(s, f.value);
  s.end_object();
}

template <class S>
void emit(S& s, const DeltaOp& d) {
  s.begin_object();
  s.key("field"), s.string(d.field);
  s.key("delta"), s.number(d.delta);
  s.end_object();
}

template <class S>
void emit(S& s, const AddWithOption& o) {
  s.begin_object();
  s.key("option"), s.string(add_with_option_name(o));
  s.end_object();
}

template <class S>
void emit(S& s, const AccumulateTarget& t) {
  s.begin_object();
  if (t.kind == AccumulateTarget::Kind::hash) {
    s.key("kind"), s.string("hash");
    s.key("hash"), s.string(t.hash);
  } else {
    s.key("kind"), s.string("tip_resolved");
    s.key("subject"), s.string(t.subject);
    s.key("relation"), s.string(t.relation);
    s.key("namespace"), text_or_null(s, t.namespace_);
  }
  s.end_object();
}

template <class S>
void emit(S& s, const ForgetTarget& t) {
  s.begin_object();
  switch (t.kind) {
    case ForgetTarget::Kind::hash:
      s.key("kind"), s.string("hash"), s.key("hash");
      break;
    case ForgetTarget::Kind::user:
      s.key("kind"), s.string("user"), s.key("user_id");
      break;
    case ForgetTarget::Kind::scope:
      s.key("kind"), s.string("scope"), s.key("scope");
      break;
  }
  s.string(t.value);
  s.end_object();
}

template <class S>
void emit(S& s, const DescribeTarget& t) {
  using K = DescribeTarget::Kind;
  auto one = [&](std::string_view k, auto&& write) {
    s.begin_object();
    s.key(k);
    write();
    s.end_object();
  };
  switch (t.kind) {
    case K::grain_type:
      one("grain_type", [&] { s.string(t.grain_type.value_or(GrainTypePlural{}).json_name()); });
      break;
    case K::fields:
      one("fields", [&] {
        if (t.grain_type)
          s.string(t.grain_type->json_name());
        else
          s.null();
      });
      break;
    case K::query:
      one("query", [&] { s.string(t.name); });
      break;
    case K::principal:
      one("principal", [&] { s.string(t.name); });
      break;
    case K::schema:
      s.string("schema");
      break;
    case K::capabilities:
      s.string("capabilities");
      break;
    case K::server:
      s.string("server");
      break;
    case K::templates:
      s.string("templates");
      break;
    case K::grammar:
      s.string("grammar");
      break;
    case K::queries:
      s.string("queries");
      break;
    case K::loop:
      s.string("loop");
      break;
    case K::analyzers:
      s.string("analyzers");
      break;
    case K::outcomes:
      s.string("outcomes");
      break;
    case K::loop_policy:
      s.string("loop_policy");
      break;
    case K::stats:
      s.string("stats");
      break;
    case K::integrity:
      s.string("integrity");
      break;
  }
}

template <class S>
void emit(S& s, const GovernanceStmt& g) {
  s.begin_object();
  s.key("hash"), s.string(g.hash);
  s.key("reason"), s.string(g.reason);
  s.end_object();
}

template <class S>
void emit(S& s, const FieldDiff& d) {
  s.begin_object();
  constexpr std::string_view kinds[] = {"added", "removed", "changed"};
  s.key("kind"), s.string(kinds[static_cast<int>(d.kind)]);
  s.key("field"), s.string(d.field);
  if (d.kind == FieldDiff::Kind::changed) {
    s.key("old"), s.document(d.old_value);
    s.key("new"), s.document(d.new_value);
  } else {
    s.key("value"), s.document(d.value);
  }
  s.end_object();
}

// RECALL's members after the tag.
template <class S>
void recall_members(S& s, const RecallStmt& r) {
  s.key("grain_type"), s.string(r.grain_type.json_name());
  s.key("about");
  if (r.about)
    emit(s, *r.about);
  else
    s.null();
  s.key("where_clause"), where_or_null(s, r.where_clause);
  s.key("recent");
  if (r.recent) {
    s.begin_object();
    s.key("count"), s.u64(r.recent->count);
    s.end_object();
  } else {
    s.null();
  }
  auto expr = [&](std::string_view k, const auto& clause) {
    s.key(k);
    if (clause) {
      s.begin_object();
      s.key("expression"), s.string(clause->expression);
      s.end_object();
    } else {
      s.null();
    }
  };
  expr("since", r.since);
  expr("until", r.until);
  s.key("like");
  if (r.like) {
    s.begin_object();
    s.key("text"), s.string(r.like->text);
    s.end_object();
  } else {
    s.null();
  }
  s.key("between");
  if (r.between) {
    s.begin_object();
    s.key("start"), s.string(r.between->start);
    s.key("end"), s.string(r.between->end);
    s.end_object();
  } else {
    s.null();
  }
  s.key("contradictions");
  if (r.contradictions) {
    s.begin_object();
    s.key("inner"), statement_or_null(s, r.contradictions->inner);
    s.end_object();
  } else {
    s.null();
  }
  s.key("limit");
  if (r.limit)
    s.u64(*r.limit);
  else
    s.null();
  if (r.as_format) s.key("as_format"), emit(s, *r.as_format);
}

template <class S>
void emit(S& s, const RecallStmt& r) {
  s.begin_object();
  recall_members(s, r);
  s.end_object();
}

template <class S>
void emit(S& s, const Source& src) {
  s.begin_object();
  switch (src.kind) {
    case Source::Kind::query:
      s.key("kind"), s.string("query");
      if (src.query) recall_members(s, *src.query);
      break;
    case Source::Kind::parameter:
      s.key("kind"), s.string("parameter");
      s.key("name"), s.string(src.name);
      break;
    case Source::Kind::hashes:
      s.key("kind"), s.string("hashes");
      s.key("hashes"), strings(s, src.hashes);
      break;
  }
  s.end_object();
}

template <class S>
void assemble_members(S& s, const AssembleStmt& a) {
  s.key("topic"), s.string(a.topic);
  s.key("from"), emit(s, a.from);
  s.key("where_clause"), where_or_null(s, a.where_clause);
  if (a.context_name) s.key("context_name"), s.string(*a.context_name);
  if (a.sources) s.key("sources"), list(s, *a.sources);
  if (a.budget) s.key("budget"), emit(s, *a.budget);
  if (a.priority) s.key("priority"), list(s, *a.priority);
  if (a.format) s.key("format"), emit(s, *a.format);
  if (a.for_whom) s.key("for_whom"), s.string(*a.for_whom);
  if (!a.assemble_with.empty()) s.key("assemble_with"), list(s, a.assemble_with);
  if (!a.with_options.empty()) s.key("with_options"), list(s, a.with_options);
  if (a.streaming) s.key("streaming"), s.boolean(true);
}

template <class S>
void emit(S& s, const AssembleStmt& a) {
  s.begin_object();
  assemble_members(s, a);
  s.end_object();
}

template <class S>
void opt_text(S& s, std::string_view k, const std::optional<std::string>& v) {
  if (v) s.key(k), s.string(*v);
}
template <class S>
void opt_u64(S& s, std::string_view k, const std::optional<std::uint64_t>& v) {
  if (v) s.key(k), s.u64(*v);
}
template <class S>
void flag(S& s, std::string_view k, bool v) {
  if (v) s.key(k), s.boolean(true);
}

template <class S>
void statement_members(S& s, const CalStatement& st) {
  using K = StatementKind;
  switch (st.kind) {
    case K::recall:
      recall_members(s, st.as<RecallStmt>());
      break;
    case K::set_op: {
      const auto& x = st.as<SetOpStmt>();
      s.key("op"), s.string(set_operator_name(x.op));
      s.key("operands"), list(s, x.operands);
      break;
    }
    case K::exists: {
      const auto& x = st.as<ExistsStmt>();
      s.key("grain_type"), s.string(x.grain_type.json_name());
      s.key("where_clause"), where_or_null(s, x.where_clause);
      s.key("about");
      if (x.about)
        emit(s, *x.about);
      else
        s.null();
      break;
    }
    case K::assemble:
      assemble_members(s, st.as<AssembleStmt>());
      break;
    case K::history: {
      const auto& x = st.as<HistoryStmt>();
      s.key("hash"), s.string(x.hash);
      if (x.where_clause) s.key("where_clause"), emit(s, *x.where_clause);
      opt_text(s, "diff_target", x.diff_target);
      break;
    }
    case K::explain:
      s.key("inner"), statement_or_null(s, st.as<ExplainStmt>().inner);
      break;
    case K::describe:
      s.key("target"), emit(s, st.as<DescribeStmt>().target);
      break;
    case K::batch: {
      const auto& x = st.as<BatchStmt>();
      s.key("statements"), list(s, x.statements);
      if (x.labeled) {
        s.key("labeled");
        s.begin_array();
        for (const auto& [label, entry] : *x.labeled) {
          s.begin_array();
          s.string(label);
          emit(s, entry);
          s.end_array();
        }
        s.end_array();
      }
      break;
    }
    case K::coalesce: {
      const auto& x = st.as<CoalesceStmt>();
      s.key("grain_type"), s.string(x.grain_type.json_name());
      s.key("where_clause"), where_or_null(s, x.where_clause);
      if (!x.branches.empty()) s.key("branches"), list(s, x.branches);
      if (x.else_branch) s.key("else_branch"), emit(s, *x.else_branch);
      break;
    }
    case K::add: {
      const auto& x = st.as<AddStmt>();
      s.key("grain_type"), s.string(x.grain_type.as_str());
      s.key("fields"), list(s, x.fields);
      s.key("reason"), s.string(x.reason);
      s.key("with_options"), list(s, x.with_options);
      break;
    }
    case K::add_workflow: {
      const auto& x = st.as<AddWorkflowStmt>();
      s.key("name"), s.string(x.name);
      s.key("nodes"), strings(s, x.nodes);
      s.key("edges"), list(s, x.edges);
      s.key("bindings"), list(s, x.bindings);
      s.key("reason"), s.string(x.reason);
      s.key("with_options"), list(s, x.with_options);
      break;
    }
    case K::supersede: {
      const auto& x = st.as<SupersedeStmt>();
      s.key("hash"), s.string(x.hash);
      s.key("set_clauses"), list(s, x.set_clauses);
      s.key("reason"), s.string(x.reason);
      break;
    }
    case K::supersede_workflow: {
      const auto& x = st.as<SupersedeWorkflowStmt>();
      s.key("hash"), s.string(x.hash);
      s.key("nodes"), strings(s, x.nodes);
      s.key("edges"), list(s, x.edges);
      s.key("bindings"), list(s, x.bindings);
      s.key("reason"), s.string(x.reason);
      break;
    }
    case K::accumulate: {
      const auto& x = st.as<AccumulateStmt>();
      s.key("grain_type"), s.string(x.grain_type.as_str());
      s.key("target"), emit(s, x.target);
      s.key("add_ops"), list(s, x.add_ops);
      s.key("set_ops"), list(s, x.set_ops);
      s.key("reason"), s.string(x.reason);
      break;
    }
    case K::revert: {
      const auto& x = st.as<RevertStmt>();
      s.key("hash"), s.string(x.hash);
      s.key("reason"), s.string(x.reason);
      break;
    }
    case K::report_subject: {
      const auto& x = st.as<ReportSubjectStmt>();
      s.key("subject_id"), s.string(x.subject_id);
      flag(s, "text_mentions", x.text_mentions);
      break;
    }
    case K::forget: {
      const auto& x = st.as<ForgetStmt>();
      s.key("target"), emit(s, x.target);
      opt_text(s, "reason", x.reason);
      flag(s, "text_mentions", x.text_mentions);
      flag(s, "override_hold", x.override_hold);
      break;
    }
    case K::purge: {
      const auto& x = st.as<PurgeStmt>();
      s.key("min_age_days");
      if (x.min_age_days)
        s.number(*x.min_age_days);
      else
        s.null();
      s.key("namespace"), text_or_null(s, x.namespace_);
      s.key("limit");
      if (x.limit)
        s.u64(*x.limit);
      else
        s.null();
      opt_text(s, "grain_type", x.grain_type);
      opt_text(s, "reason", x.reason);
      break;
    }
    case K::grant:
    case K::revoke: {
      const auto& x = st.as<GrantStmt>();
      s.key("verbs"), strings(s, x.verbs);
      s.key("namespaces"), strings(s, x.namespaces);
      s.key("principal"), s.string(x.principal);
      opt_text(s, "reason", x.reason);
      break;
    }
    case K::show_grants:
      opt_text(s, "principal", st.as<ShowGrantsStmt>().principal);
      break;
    case K::approve:
    case K::reject:
    case K::apply_rec:
    case K::rollback_rec: {
      const auto& x = st.as<GovernanceStmt>();
      s.key("hash"), s.string(x.hash);
      s.key("reason"), s.string(x.reason);
      break;
    }
    case K::run_loop: {
      const auto& x = st.as<RunLoopStmt>();
      flag(s, "full_sweep", x.full_sweep);
      opt_u64(s, "min_new", x.min_new);
      if (x.if_stale_ms) s.key("if_stale_ms"), s.i64(*x.if_stale_ms);
      break;
    }
    case K::remember: {
      const auto& x = st.as<RememberStmt>();
      s.key("content"), s.string(x.content);
      opt_text(s, "session_id", x.session_id);
      opt_text(s, "role", x.role);
      opt_text(s, "run_id", x.run_id);
      break;
    }
    case K::entity_at: {
      const auto& x = st.as<EntityAtStmt>();
      s.key("subject"), s.string(x.subject);
      s.key("relation"), s.string(x.relation);
      s.key("at_ms"), s.i64(x.at_ms);
      opt_text(s, "axis", x.axis);
      if (!x.namespaces.empty()) s.key("namespaces"), strings(s, x.namespaces);
      break;
    }
    case K::run_trace: {
      const auto& x = st.as<RunTraceStmt>();
      s.key("run_id"), s.string(x.run_id);
      opt_u64(s, "limit", x.limit);
      break;
    }
    case K::runs_touching: {
      const auto& x = st.as<RunsTouchingStmt>();
      s.key("hash"), s.string(x.hash);
      opt_u64(s, "depth", x.depth);
      break;
    }
    case K::derived_from:
      s.key("hash"), s.string(st.as<DerivedFromStmt>().hash);
      break;
    case K::show_forks:
      break;
    case K::merge: {
      const auto& x = st.as<MergeStmt>();
      s.key("subject"), s.string(x.subject);
      s.key("relation"), s.string(x.relation);
      s.key("object"), s.string(x.object);
      if (x.confidence) s.key("confidence"), s.number(*x.confidence);
      s.key("reason"), s.string(x.reason);
      break;
    }
    case K::related: {
      const auto& x = st.as<RelatedStmt>();
      s.key("start"), s.string(x.start);
      s.key("relations"), s.string(x.relations);
      opt_text(s, "direction", x.direction);
      opt_u64(s, "depth", x.depth);
      opt_u64(s, "limit", x.limit);
      if (!x.namespaces.empty()) s.key("namespaces"), strings(s, x.namespaces);
      break;
    }
    case K::novelty: {
      const auto& x = st.as<NoveltyStmt>();
      s.key("text"), s.string(x.text);
      opt_text(s, "subject", x.subject);
      opt_text(s, "relation", x.relation);
      opt_u64(s, "limit", x.limit);
      break;
    }
    case K::define_template: {
      const auto& x = st.as<DefineTemplateStmt>();
      s.key("name"), s.string(x.name);
      opt_text(s, "description", x.description);
      opt_text(s, "parent", x.parent);
      if (!x.grain_types.empty()) s.key("grain_types"), strings(s, x.grain_types);
      s.key("source"), s.string(x.source);
      if (x.sections) s.key("sections"), emit(s, *x.sections);
      break;
    }
    case K::drop_template:
    case K::drop_query:
      s.key("name"), s.string(st.as<DropStmt>().name);
      break;
    case K::define_query: {
      const auto& x = st.as<DefineQueryStmt>();
      s.key("name"), s.string(x.name);
      opt_text(s, "description", x.description);
      if (!x.params.empty()) s.key("params"), list(s, x.params);
      s.key("body"), s.string(x.body);
      break;
    }
    case K::run_query: {
      const auto& x = st.as<RunQueryStmt>();
      s.key("name"), s.string(x.name);
      if (!x.bindings.empty()) {
        s.key("bindings");
        s.begin_array();
        for (const auto& [name, value] : x.bindings) {
          s.begin_array();
          s.string(name);
          emit(s, value);
          s.end_array();
        }
        s.end_array();
      }
      break;
    }
  }
}

template <class S>
void emit(S& s, const CalStatement& st) {
  s.begin_object();
  s.key("kind");
  s.string(statement_tag(st.kind));
  statement_members(s, st);
  s.end_object();
}

}  // namespace

#define OMBRY_CAL_JSON_DEF(T)                            \
  void to_json_text(const T& record, std::string& out) { \
    TextSink sink(out);                                  \
    emit(sink, record);                                  \
  }                                                      \
  std::string to_json_text(const T& record) {            \
    std::string out;                                     \
    to_json_text(record, out);                           \
    return out;                                          \
  }                                                      \
  nlohmann::json to_json_value(const T& record) {        \
    ValueSink sink;                                      \
    emit(sink, record);                                  \
    return sink.take();                                  \
  }
OMBRY_CAL_JSON_RECORDS(OMBRY_CAL_JSON_DEF)
#undef OMBRY_CAL_JSON_DEF

void write_json(const nlohmann::json& doc, std::string& out) {
  struct Frame {
    const json* j;
    json::const_iterator it;
    bool first;
  };
  std::vector<Frame> stack;
  auto scalar = [&](const json& j) {
    switch (j.type()) {
      case json::value_t::null:
      case json::value_t::discarded:
        out += "null";
        break;
      case json::value_t::boolean:
        out += j.get<bool>() ? "true" : "false";
        break;
      case json::value_t::number_integer:
        out += std::to_string(j.get<std::int64_t>());
        break;
      case json::value_t::number_unsigned:
        out += std::to_string(j.get<std::uint64_t>());
        break;
      case json::value_t::number_float:
        number_format::append_json(out, j.get<double>());
        break;
      case json::value_t::string:
        append_json_string(out, j.get_ref<const std::string&>());
        break;
      case json::value_t::binary: {
        out += "{\"bytes\":[";
        const auto& b = j.get_binary();
        for (std::size_t i = 0; i < b.size(); ++i) {
          if (i) out.push_back(',');
          out += std::to_string(b[i]);
        }
        out += "],\"subtype\":";
        out += b.has_subtype() ? std::to_string(b.subtype()) : "null";
        out.push_back('}');
        break;
      }
      default:
        break;
    }
  };
  auto enter = [&](const json& j) {
    if (j.is_object()) {
      out.push_back('{');
      stack.push_back({&j, j.cbegin(), true});
    } else if (j.is_array()) {
      out.push_back('[');
      stack.push_back({&j, j.cbegin(), true});
    } else {
      scalar(j);
    }
  };
  enter(doc);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.j->cend()) {
      out.push_back(f.j->is_object() ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (!f.first) out.push_back(',');
    f.first = false;
    json::const_iterator it = f.it++;
    if (f.j->is_object()) {
      append_json_string(out, it.key());
      out.push_back(':');
    }
    enter(*it);  // may grow the stack; `f` is not used after this
  }
}

std::string write_json(const nlohmann::json& doc) {
  std::string out;
  write_json(doc, out);
  return out;
}

}  // namespace ombry_cal

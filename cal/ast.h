// The CAL syntax tree. A parsed query is a CalQuery holding one CalStatement
// (a union of forty kinds) with its trailing clauses, LET bindings and the
// warnings met while parsing. Every record is a plain value that owns all it
// holds: a copy is deep and shares nothing. Spans locate constructs in the
// query text for messages; they are never part of the JSON form
// (cal/ast_json.h). Condition and Value trees are copied and destroyed
// without recursion, so an arbitrarily long AND/OR chain or a deeply nested
// array read back from JSON needs no call stack.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cal/errors.h"
#include "cal/span.h"

namespace ombry_cal {

// A nullable owner with value semantics: copying a Box copies what it holds.
template <class T>
class Box {
 public:
  Box() = default;
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  explicit operator bool() const { return p_ != nullptr; }
  bool has_value() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<T> p_;
};

// ---- Grain-type words and aggregate names ----

struct GrainTypePlural {
  enum Kind : std::uint8_t {
    facts,
    events,
    states,
    workflows,
    tools,
    observations,
    goals,
    reasonings,
    consensuses,
    consents,
    skills,
    recommendations,
    triggers,
    all
  };
  Kind kind = all;

  // The member whose accepted words hold `word` after ASCII lower-casing:
  // the plural, the singular, and "*", "all", "grains" for all kinds.
  static std::optional<GrainTypePlural> parse(std::string_view word);
  std::string_view as_str() const;     // "facts" ... "*" for all kinds
  std::string_view json_name() const;  // "facts" ... "all"
  friend bool operator==(GrainTypePlural, GrainTypePlural) = default;
};

struct GrainTypeSingular {
  enum Kind : std::uint8_t {
    fact,
    event,
    state,
    workflow,
    tool,
    observation,
    goal,
    reasoning,
    consensus,
    consent,
    skill,
    recommendation
  };
  Kind kind = fact;

  static std::optional<GrainTypeSingular> parse(std::string_view word);
  std::string_view as_str() const;
  friend bool operator==(GrainTypeSingular, GrainTypeSingular) = default;
};

struct AggregateFn {
  enum Kind : std::uint8_t { sum, min, max, avg };
  Kind kind = sum;

  // SUM, MIN, MAX, AVG in any ASCII case.
  static std::optional<AggregateFn> from_keyword(std::string_view word);
  std::string_view json_name() const;  // "sum" ...
  std::string_view upper() const;      // "SUM" ...
  friend bool operator==(AggregateFn, AggregateFn) = default;
};

// ---- Values and conditions ----

struct Value {
  enum class Kind : std::uint8_t { string, number, boolean, array, hash, parameter };
  Kind kind = Kind::string;
  std::string text;  // string content, hash digits, parameter name
  double number = 0.0;
  bool boolean = false;
  std::vector<Value> items;  // array

  Value() = default;
  Value(const Value& o);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& o);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value of_string(std::string s);
  static Value of_number(double v);
  static Value of_bool(bool b);
  static Value of_array(std::vector<Value> items);
  static Value of_hash(std::string digits);
  static Value of_parameter(std::string name);

  // "string", "number", "boolean", "array", "hash", "parameter".
  std::string_view kind_name() const;
  // ["a", 2], #abc, $p; numbers in plain decimal (inf, -inf, NaN).
  std::string display() const;
  // String { value: "a" }, Number { value: 5.0 }, Array { values: [...] }.
  std::string debug() const;
};

enum class Comparator : std::uint8_t { eq, not_eq_, gte, lte, gt, lt };
std::string_view comparator_name(Comparator c);  // "eq", "not_eq", ...

struct Condition {
  enum class Kind : std::uint8_t {
    comparison,
    in,
    not_in,
    is_null,
    is_not_null,
    contains,
    starts_with,
    and_,
    or_,
    not_,
    is_category
  };
  Kind kind = Kind::is_null;
  std::string field;                       // every leaf
  Comparator comparator = Comparator::eq;  // comparison
  Value value;                             // comparison
  std::vector<Value> values;               // in, not_in
  std::string text;                  // contains/starts_with: the text; is_category: the category
  std::unique_ptr<Condition> left;   // and/or: left; not: the inner condition
  std::unique_ptr<Condition> right;  // and/or: right
  std::optional<Span> span;

  Condition() = default;
  Condition(const Condition& o);
  Condition(Condition&&) noexcept = default;
  Condition& operator=(const Condition& o);
  Condition& operator=(Condition&&) noexcept;
  ~Condition();

  static Condition leaf(Kind kind, std::string field);
  static Condition comparison(std::string field, Comparator c, Value v);
  static Condition binary(Kind and_or, Condition l, Condition r);
  static Condition negation(Condition inner);
  const Condition& inner() const { return *left; }

  std::string_view kind_name() const;  // the JSON tag
};

// ---- Output formats ----

struct TemplateSectionSources {
  std::optional<std::string> header, element, element_summary, element_omit, source_break, footer;

  bool any() const;
  // "HEADER {\n<text>\n}\n" for each present section, in order.
  std::string to_source() const;
  friend bool operator==(const TemplateSectionSources&, const TemplateSectionSources&) = default;
};

struct FormatSpec {
  enum class Kind : std::uint8_t {
    sml,
    toon,
    markdown,
    json,
    yaml,
    text,
    triples,
    csv,
    table,
    preset,
    template_,
    template_ref,
    template_inline
  };
  Kind kind = Kind::json;
  std::string text;                 // preset name, inline template source, template name
  TemplateSectionSources sections;  // template_inline

  std::string_view tag() const;  // "sml" ... "template", "template_ref", "template_inline"
  // The output key of an entry without alias: the tag, the preset or
  // template name, or "template" for inline templates.
  std::string derived_key() const;
  friend bool operator==(const FormatSpec&, const FormatSpec&) = default;
};

struct AliasedFormat {
  std::optional<std::string> alias;
  FormatSpec spec;
};

struct FormatClause {
  enum class Kind : std::uint8_t { single, multi };
  Kind kind = Kind::single;
  FormatSpec single;
  std::vector<AliasedFormat> multi;
};

// ---- Pipeline stages and WITH options ----

struct ProjectField {
  std::string field;
  std::optional<std::string> alias;
};

struct PipelineStage {
  enum class Kind : std::uint8_t {
    select,
    order_by,
    limit,
    offset,
    count,
    first,
    subjects,
    objects,
    hashes,
    group_by,
    aggregate,
    project,
    filter
  };
  Kind kind = Kind::count;
  std::vector<std::string> fields;  // select, group_by
  std::string field;                // order_by, aggregate
  bool descending = false;          // order_by
  std::uint64_t value = 0;          // limit, offset
  AggregateFn function;             // aggregate
  std::vector<ProjectField> project;
  Box<Condition> condition;  // filter
  std::optional<Span> span;

  std::string_view tag() const;
};

struct WithOption {
  enum class Kind : std::uint8_t {
    superseded,
    score_breakdown,
    explanation,
    provenance,
    contradiction_detection,
    diversity,
    dedup,
    progressive_disclosure,
    consistency,
    locale,
    cache,
    rerank,
    llm_rerank,
    query_expansion,
    query_decompose,
    hyde,
    conflict_resolution,
    include_sources,
    annotate_relative_time,
    recency_weight,
    min_score,
    multi_hop,
    session_affinity,
    subject_affinity,
    session_coverage,
    max_namespaces,
    exhaustive,
    session_census,
    aggregation_intent,
    preference_enrichment
  };
  Kind kind = Kind::superseded;
  // lambda, weight, score, boost; session_census: min_score
  std::optional<double> number;
  // dedup: field; progressive_disclosure, consistency: level; locale: tag;
  // rerank, llm_rerank: model
  std::optional<std::string> text;
  // cache: ttl_seconds; multi_hop: hops; session_coverage: min_per_ns;
  // max_namespaces: max; exhaustive: max_rounds; session_census: min_per_session
  std::optional<std::uint64_t> count;

  std::string_view tag() const;
};

// ---- RECALL ----

struct CalStatement;

struct AboutClause {
  std::string text;
  std::optional<Span> span;
};
struct LikeClause {
  std::string text;
  std::optional<Span> span;
};
struct WhereClause {
  Condition condition;
  std::optional<Span> span;
};
struct RecentClause {
  std::uint64_t count = 0;
  std::optional<Span> span;
};
struct SinceClause {
  std::string expression;
  std::optional<Span> span;
};
struct UntilClause {
  std::string expression;
  std::optional<Span> span;
};
struct BetweenClause {
  std::string start;
  std::string end;
  std::optional<Span> span;
};
struct ContradictionsClause {
  Box<CalStatement> inner;  // absent: CONTRADICTIONS alone
  std::optional<Span> span;
};

struct RecallStmt {
  GrainTypePlural grain_type;
  std::optional<AboutClause> about;
  std::optional<WhereClause> where_clause;
  std::optional<RecentClause> recent;
  std::optional<SinceClause> since;
  std::optional<UntilClause> until;
  std::optional<LikeClause> like;
  std::optional<BetweenClause> between;
  std::optional<ContradictionsClause> contradictions;
  std::optional<std::uint64_t> limit;
  std::optional<FormatClause> as_format;
  // RECALL MY: the statement reads only the current user's grains. Not part
  // of the JSON form; the executor applies it or refuses the statement.
  bool my = false;
  std::optional<Span> my_span;
  std::optional<Span> span;
};

// ---- Statement sub-records ----

struct GraphEdge {
  std::string src;
  std::string dst;
  std::optional<std::string> cond;
  std::optional<std::uint32_t> repeat;
};

struct BindClause {
  std::string node;
  std::string hash;
};

struct FieldAssignment {
  std::string field;
  Value value;
  std::optional<Span> span;
};

struct DeltaOp {
  std::string field;
  double delta = 0.0;
  std::optional<Span> span;
};

enum class AddWithOption : std::uint8_t {
  extract_event_date,
  auto_relate,
  extract_memories,
  sync,
  occurrence
};
std::string_view add_with_option_name(AddWithOption o);

struct AccumulateTarget {
  enum class Kind : std::uint8_t { tip_resolved, hash };
  Kind kind = Kind::hash;
  std::string hash;
  std::string subject;
  std::string relation;
  std::optional<std::string> namespace_;
};

struct ForgetTarget {
  enum class Kind : std::uint8_t { hash, user, scope };
  Kind kind = Kind::hash;
  std::string value;  // hash digits, user id or scope
};

struct DescribeTarget {
  enum class Kind : std::uint8_t {
    grain_type,
    schema,
    capabilities,
    server,
    fields,
    templates,
    grammar,
    queries,
    query,
    principal,
    loop,
    analyzers,
    outcomes,
    loop_policy,
    stats,
    integrity
  };
  Kind kind = Kind::schema;
  std::optional<GrainTypePlural> grain_type;  // grain_type, fields
  std::string name;                           // query, principal
};

struct Source {
  enum class Kind : std::uint8_t { query, parameter, hashes };
  Kind kind = Kind::parameter;
  Box<RecallStmt> query;
  std::string name;
  std::vector<std::string> hashes;
};

struct BudgetSpec {
  enum class Unit : std::uint8_t { tokens, grains };
  std::uint32_t tokens = 0;
  Unit unit = Unit::tokens;
  std::optional<Span> span;
};

struct PrioritySpec {
  std::string label;
  double weight = 0.0;
  std::optional<Span> span;
};

struct AssembleWithOption {  // the one kind: dedup
  std::optional<std::string> field;
};

struct NamedSource {
  std::string label;
  Box<CalStatement> query;
  std::optional<std::string> literal;
  bool pinned = false;
  std::vector<WithOption> with_options;
  std::vector<PipelineStage> pipeline;
  std::optional<Span> span;
};

struct CoalesceBranch {
  Box<CalStatement> query;
  std::optional<Span> span;
};

struct QueryParam {
  std::string name;
  std::optional<Value> default_value;
};

// A statement with everything that may follow it: one BATCH member, and the
// shape in which the parser returns a whole query's statement.
struct BatchEntry {
  Box<CalStatement> statement;
  std::vector<PipelineStage> pipeline;
  std::vector<WithOption> with_options;
  std::optional<FormatClause> format;
  std::map<std::string, std::string> user_vars;
};

enum class LetExtractor : std::uint8_t { Subjects, Objects, Hashes };
std::string_view let_extractor_name(LetExtractor e);

struct LetBinding {
  std::string name;
  Box<CalStatement> query;
  LetExtractor extractor = LetExtractor::Hashes;
  std::optional<Span> span;
};

// ---- Statement records ----

enum class SetOperator : std::uint8_t { union_, intersect, except };
std::string_view set_operator_name(SetOperator op);

struct SetOpStmt {
  SetOperator op = SetOperator::union_;
  std::vector<CalStatement> operands;
};
struct ExistsStmt {
  GrainTypePlural grain_type;
  std::optional<WhereClause> where_clause;
  std::optional<AboutClause> about;
};
struct AssembleStmt {
  std::string topic;
  Source from;
  std::optional<WhereClause> where_clause;
  std::optional<std::string> context_name;
  std::optional<std::vector<NamedSource>> sources;
  std::optional<BudgetSpec> budget;
  std::optional<std::vector<PrioritySpec>> priority;
  std::optional<FormatClause> format;
  std::optional<std::string> for_whom;
  std::vector<AssembleWithOption> assemble_with;
  std::vector<WithOption> with_options;
  bool streaming = false;
  std::optional<Span> span;
};
struct HistoryStmt {
  std::string hash;
  std::optional<WhereClause> where_clause;
  std::optional<std::string> diff_target;
};
struct ExplainStmt {
  Box<CalStatement> inner;
};
struct DescribeStmt {
  DescribeTarget target;
};
struct BatchStmt {
  std::vector<BatchEntry> statements;
  std::optional<std::vector<std::pair<std::string, BatchEntry>>> labeled;
};
struct CoalesceStmt {
  GrainTypePlural grain_type;
  std::optional<WhereClause> where_clause;
  std::vector<CoalesceBranch> branches;
  Box<CalStatement> else_branch;
};
struct AddStmt {
  GrainTypeSingular grain_type;
  std::vector<FieldAssignment> fields;
  std::string reason;
  std::vector<AddWithOption> with_options;
};
struct AddWorkflowStmt {
  std::string name;
  std::vector<std::string> nodes;
  std::vector<GraphEdge> edges;
  std::vector<BindClause> bindings;
  std::string reason;
  std::vector<AddWithOption> with_options;
};
struct SupersedeStmt {
  std::string hash;
  std::vector<FieldAssignment> set_clauses;
  std::string reason;
};
struct SupersedeWorkflowStmt {
  std::string hash;
  std::vector<std::string> nodes;
  std::vector<GraphEdge> edges;
  std::vector<BindClause> bindings;
  std::string reason;
};
struct AccumulateStmt {
  GrainTypeSingular grain_type;
  AccumulateTarget target;
  std::vector<DeltaOp> add_ops;
  std::vector<FieldAssignment> set_ops;
  std::string reason;
};
struct RevertStmt {
  std::string hash;
  std::string reason;
};
struct ReportSubjectStmt {
  std::string subject_id;
  bool text_mentions = false;
};
struct ForgetStmt {
  ForgetTarget target;
  std::optional<std::string> reason;
  bool text_mentions = false;
  bool override_hold = false;
};
struct PurgeStmt {
  std::optional<double> min_age_days;
  std::optional<std::string> namespace_;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> grain_type;
  std::optional<std::string> reason;
};
struct GrantStmt {  // grant and revoke
  std::vector<std::string> verbs;
  std::vector<std::string> namespaces;
  std::string principal;
  std::optional<std::string> reason;
};
struct ShowGrantsStmt {
  std::optional<std::string> principal;
};
struct GovernanceStmt {  // approve, reject, apply_rec, rollback_rec
  std::string hash;
  std::string reason;
};
struct RunLoopStmt {
  bool full_sweep = false;
  std::optional<std::uint64_t> min_new;
  std::optional<std::int64_t> if_stale_ms;
};
struct RememberStmt {
  std::string content;
  std::optional<std::string> session_id;
  std::optional<std::string> role;
  std::optional<std::string> run_id;
};
struct EntityAtStmt {
  std::string subject;
  std::string relation;
  std::int64_t at_ms = 0;
  std::optional<std::string> axis;
  std::vector<std::string> namespaces;
};
struct RunTraceStmt {
  std::string run_id;
  std::optional<std::uint64_t> limit;
};
struct RunsTouchingStmt {
  std::string hash;
  std::optional<std::uint64_t> depth;
};
struct DerivedFromStmt {
  std::string hash;
};
struct ShowForksStmt {};
struct MergeStmt {
  std::string subject;
  std::string relation;
  std::string object;
  std::optional<double> confidence;
  std::string reason;
};
struct RelatedStmt {
  std::string start;
  std::string relations;
  std::optional<std::string> direction;
  std::optional<std::uint64_t> depth;
  std::optional<std::uint64_t> limit;
  std::vector<std::string> namespaces;
};
struct NoveltyStmt {
  std::string text;
  std::optional<std::string> subject;
  std::optional<std::string> relation;
  std::optional<std::uint64_t> limit;
};
struct DefineTemplateStmt {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> parent;
  std::vector<std::string> grain_types;
  std::string source;
  std::optional<TemplateSectionSources> sections;
};
struct DropStmt {  // drop_template and drop_query
  std::string name;
};
struct DefineQueryStmt {
  std::string name;
  std::optional<std::string> description;
  std::vector<QueryParam> params;
  std::string body;
};
struct RunQueryStmt {
  std::string name;
  std::vector<std::pair<std::string, Value>> bindings;
};

// X(kind, JSON tag, record). Declaration order is the kinds' order.
// clang-format off
#define OMBRY_CAL_STATEMENTS(X)                             \
  X(recall, "recall", RecallStmt)                           \
  X(set_op, "set_op", SetOpStmt)                            \
  X(exists, "exists", ExistsStmt)                           \
  X(assemble, "assemble", AssembleStmt)                     \
  X(history, "history", HistoryStmt)                        \
  X(explain, "explain", ExplainStmt)                        \
  X(describe, "describe", DescribeStmt)                     \
  X(batch, "batch", BatchStmt)                              \
  X(coalesce, "coalesce", CoalesceStmt)                     \
  X(add, "add", AddStmt)                                    \
  X(add_workflow, "add_workflow", AddWorkflowStmt)          \
  X(supersede, "supersede", SupersedeStmt)                  \
  X(supersede_workflow, "supersede_workflow", SupersedeWorkflowStmt) \
  X(accumulate, "accumulate", AccumulateStmt)               \
  X(revert, "revert", RevertStmt)                           \
  X(report_subject, "report_subject", ReportSubjectStmt)    \
  X(forget, "forget", ForgetStmt)                           \
  X(purge, "purge", PurgeStmt)                              \
  X(grant, "grant", GrantStmt)                              \
  X(revoke, "revoke", GrantStmt)                            \
  X(show_grants, "show_grants", ShowGrantsStmt)             \
  X(approve, "approve", GovernanceStmt)                     \
  X(reject, "reject", GovernanceStmt)                       \
  X(apply_rec, "apply_rec", GovernanceStmt)                 \
  X(rollback_rec, "rollback_rec", GovernanceStmt)           \
  X(run_loop, "run_loop", RunLoopStmt)                      \
  X(remember, "remember", RememberStmt)                     \
  X(entity_at, "entity_at", EntityAtStmt)                   \
  X(run_trace, "run_trace", RunTraceStmt)                   \
  X(runs_touching, "runs_touching", RunsTouchingStmt)       \
  X(derived_from, "derived_from", DerivedFromStmt)          \
  X(show_forks, "show_forks", ShowForksStmt)                \
  X(merge, "merge", MergeStmt)                              \
  X(related, "related", RelatedStmt)                        \
  X(novelty, "novelty", NoveltyStmt)                        \
  X(define_template, "define_template", DefineTemplateStmt) \
  X(drop_template, "drop_template", DropStmt)               \
  X(define_query, "define_query", DefineQueryStmt)          \
  X(drop_query, "drop_query", DropStmt)                     \
  X(run_query, "run_query", RunQueryStmt)
// clang-format on

enum class StatementKind : std::uint8_t {
#define OMBRY_CAL_SK(kind, tag, record) kind,
  OMBRY_CAL_STATEMENTS(OMBRY_CAL_SK)
#undef OMBRY_CAL_SK
};
inline constexpr int kStatementKindCount = 40;
std::string_view statement_tag(StatementKind k);

struct CalStatement {
  using Body =
      std::variant<RecallStmt, SetOpStmt, ExistsStmt, AssembleStmt, HistoryStmt, ExplainStmt,
                   DescribeStmt, BatchStmt, CoalesceStmt, AddStmt, AddWorkflowStmt, SupersedeStmt,
                   SupersedeWorkflowStmt, AccumulateStmt, RevertStmt, ReportSubjectStmt, ForgetStmt,
                   PurgeStmt, GrantStmt, ShowGrantsStmt, GovernanceStmt, RunLoopStmt, RememberStmt,
                   EntityAtStmt, RunTraceStmt, RunsTouchingStmt, DerivedFromStmt, ShowForksStmt,
                   MergeStmt, RelatedStmt, NoveltyStmt, DefineTemplateStmt, DropStmt,
                   DefineQueryStmt, RunQueryStmt>;

  // Out of line: the body variant's copy, move and destruction would
  // otherwise be generated again in every file that handles a statement.
  CalStatement();
  CalStatement(const CalStatement&);
  CalStatement(CalStatement&&) noexcept;
  CalStatement& operator=(const CalStatement&);
  CalStatement& operator=(CalStatement&&) noexcept;
  ~CalStatement();

  StatementKind kind = StatementKind::show_forks;
  // First keyword's start, line and column; end of the last token consumed.
  std::optional<Span> span;
  Body body = ShowForksStmt{};

  // The record; the kind must be one that holds it.
  template <class T>
  T& as() {
    return std::get<T>(body);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(body);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&body);
  }

  // Builds a statement; `record` must be the record of `kind`.
  template <class T>
  static CalStatement make(StatementKind kind, T record, std::optional<Span> span = {}) {
    CalStatement s;
    s.kind = kind;
    s.span = span;
    s.body = std::move(record);
    return s;
  }
};

// What the parser returns for one CAL text.
struct CalQuery {
  CalStatement statement;
  std::vector<PipelineStage> pipeline;
  std::vector<WithOption> with_options;
  std::optional<FormatClause> format;
  std::vector<LetBinding> let_bindings;
  std::map<std::string, std::string> vars;
  // Filled by the executor after evaluating LET bindings; empty from the parser.
  std::map<std::string, std::vector<std::string>> let_values;
  std::vector<CalWarning> warnings;
  std::uint32_t version = 1;
};

}  // namespace ombry_cal

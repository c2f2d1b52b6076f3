// The template language: the parsed tree of a user template (plain, or in
// six sections), its parser, and the two tree utilities result shaping needs.
// A broken template is refused when parsed, before any grain is rendered:
// block structure, nesting depth (five blocks), filter names, six filters'
// arguments and every variable name are checked here. Trees are plain values,
// copied deeply. Pure functions; any thread (the match check shares only the
// pattern cache).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cal/ast.h"
#include "cal/errors.h"
#include "common/result.h"

namespace ombry_cal::templates {

inline constexpr std::size_t kMaxTemplateBytes = 4096;
inline constexpr std::size_t kMaxBlockDepth = 5;
// The comment text that marks an "{{else}}" while an if block is parsed.
inline constexpr std::string_view kElseMarker = "__else__";

struct Filter {
  std::string name;
  std::vector<std::string> args;       // split at top-level commas, unquoted
  std::optional<std::string> raw_arg;  // the whole argument, unquoted; absent when none was written
  friend bool operator==(const Filter&, const Filter&) = default;
};

struct TemplateNode;
using NodeList = std::vector<TemplateNode>;

struct TextNode {
  std::string text;
};
struct VariableNode {
  std::string name;
  std::vector<Filter> filters;
};
struct EachNode {
  std::string collection = "grains";
  NodeList body;
};
struct IfNode {
  std::string field;
  NodeList then_nodes;
  NodeList else_nodes;
};
struct InvertedNode {
  std::string field;
  NodeList body;
};
struct GrainTypeBlockNode {
  std::string type_name;
  NodeList body;
};
struct CommentNode {
  std::string text;
};

struct TemplateNode {
  std::variant<TextNode, VariableNode, EachNode, IfNode, InvertedNode, GrainTypeBlockNode,
               CommentNode>
      node;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&node);
  }
  template <class T>
  T* as() {
    return std::get_if<T>(&node);
  }
};

bool operator==(const TemplateNode& a, const TemplateNode& b);

// The six sections, each absent or a node list (a present empty list still
// renders an empty piece).
struct TemplateSections {
  std::optional<NodeList> header, element, element_summary, element_omit, source_break, footer;
};

struct Template {
  std::string source;
  NodeList nodes;                              // plain templates
  std::shared_ptr<TemplateSections> sections;  // sectioned templates; null when plain

  bool sectioned() const { return sections != nullptr; }
  // A deep copy: the sections are not shared with the original.
  Template clone() const;
};

template <class T>
using TplResult = ombry::Result<T, CalError>;

// A plain template: at most 4096 bytes, parsed and every name checked.
TplResult<Template> parse_template(std::string_view text);
// Every Variable name and If/Inverted field through validate_variable_name,
// depth first; the first failure.
std::optional<CalError> validate_variables(const NodeList& nodes);
// One of the seventeen filter names, compared exactly.
bool is_filter_name(std::string_view name);
std::vector<std::string> split_filter_args(std::string_view text);
std::optional<std::string> unquote(std::string_view text);

// Sections: recognising a sectioned text, parsing its bodies, the entry point
// for stored templates, and inheritance.
std::optional<TemplateSectionSources> parse_sectioned_source(std::string_view text);
TplResult<NodeList> parse_section(std::string_view text);
TplResult<TemplateSections> parse_sections(const TemplateSectionSources& sources);
TplResult<Template> parse_template_any(std::string_view text);
Template merge_templates(const Template& parent, const Template& child);

bool nodes_contain_each(const TemplateNode& node);
// The N of "key.0" .. "key.3"; nothing for any other name.
std::optional<std::size_t> group_key_index(std::string_view name);

}  // namespace ombry_cal::templates

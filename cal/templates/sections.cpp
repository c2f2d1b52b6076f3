#include <algorithm>

#include "cal/lexer.h"
#include "cal/templates/render.h"

namespace ombry_cal::templates {

namespace {

// The section slot of a section keyword token.
std::optional<std::string>* source_slot(TemplateSectionSources& s, TokenKind k) {
  switch (k) {
    case TokenKind::Header:
      return &s.header;
    case TokenKind::Element:
      return &s.element;
    case TokenKind::ElementSummary:
      return &s.element_summary;
    case TokenKind::ElementOmit:
      return &s.element_omit;
    case TokenKind::SourceBreak:
      return &s.source_break;
    case TokenKind::Footer:
      return &s.footer;
    default:
      return nullptr;
  }
}

bool any_each(const NodeList& nodes) {
  return std::any_of(nodes.begin(), nodes.end(),
                     [](const auto& n) { return nodes_contain_each(n); });
}

bool sections_contain_each(const TemplateSections& s) {
  for (const auto* sec :
       {&s.header, &s.element, &s.element_summary, &s.element_omit, &s.source_break, &s.footer})
    if (*sec && any_each(**sec)) return true;
  return false;
}

// The first top-level grain-type block of `type`, or one among the direct
// children of a top-level each block.
GrainTypeBlockNode* find_type_block(NodeList& nodes, const std::string& type) {
  for (auto& n : nodes) {
    if (auto* g = n.as<GrainTypeBlockNode>(); g && g->type_name == type) return g;
    if (auto* e = n.as<EachNode>()) {
      for (auto& c : e->body)
        if (auto* g = c.as<GrainTypeBlockNode>(); g && g->type_name == type) return g;
    }
  }
  return nullptr;
}

TplResult<std::string> render_piece(const NodeList& nodes, const std::vector<CalGrainResult>& all,
                                    const CalGrainResult* grain, std::size_t index,
                                    const TemplateContext& ctx, const SectionScope& scope,
                                    std::size_t limit) {
  std::string out;
  TRY(render_nodes(nodes, all, grain, index, ctx, scope, out, limit));
  return out;
}

ombry::Err<CalError> too_large(std::size_t size, std::size_t limit) {
  return ombry::err(cal_error(CalErrorKind::RenderedTooLarge, size, limit));
}

}  // namespace

std::optional<TemplateSectionSources> parse_sectioned_source(std::string_view text) {
  auto tokens = Lexer::tokenize(text);
  if (!tokens.ok()) return std::nullopt;
  TemplateSectionSources out;
  bool any = false;
  for (const auto& t : tokens.value()) {
    auto* slot = source_slot(out, t.token.kind);
    if (!slot || !t.token.has_body) return std::nullopt;
    *slot = t.token.text;
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

TplResult<TemplateSections> parse_sections(const TemplateSectionSources& src) {
  TemplateSections s;
  auto one = [](const std::optional<std::string>& body,
                std::optional<NodeList>& slot) -> TplResult<void> {
    if (body) slot = TRY(parse_section(*body));
    return {};
  };
  TRY(one(src.header, s.header));
  TRY(one(src.element, s.element));
  TRY(one(src.element_summary, s.element_summary));
  TRY(one(src.element_omit, s.element_omit));
  TRY(one(src.source_break, s.source_break));
  TRY(one(src.footer, s.footer));
  return s;
}

TplResult<Template> parse_template_any(std::string_view text) {
  auto sources = parse_sectioned_source(text);
  if (!sources) return parse_template(text);
  Template t;
  t.sections = std::make_shared<TemplateSections>(TRY(parse_sections(*sources)));
  t.source = std::string(text);
  return t;
}

Template merge_templates(const Template& parent, const Template& child) {
  Template out;
  out.source = child.source;
  if (child.sectioned()) {
    auto merged = std::make_shared<TemplateSections>(*child.sections);
    if (parent.sectioned()) {
      const TemplateSections& p = *parent.sections;
      auto fill = [](std::optional<NodeList>& mine, const std::optional<NodeList>& theirs) {
        if (!mine) mine = theirs;
      };
      fill(merged->header, p.header);
      fill(merged->element, p.element);
      fill(merged->element_summary, p.element_summary);
      fill(merged->element_omit, p.element_omit);
      fill(merged->source_break, p.source_break);
      fill(merged->footer, p.footer);
    }
    out.sections = std::move(merged);
    return out;
  }
  out.nodes = parent.sectioned() ? NodeList{} : parent.nodes;
  for (const auto& n : child.nodes) {
    const auto* block = n.as<GrainTypeBlockNode>();
    if (!block) continue;
    if (auto* hit = find_type_block(out.nodes, block->type_name)) {
      hit->body = block->body;
    } else {
      out.nodes.push_back(n);
    }
  }
  return out;
}

TplResult<std::string> render_sectioned(const TemplateSections& s,
                                        const std::vector<SourceSection>& sources,
                                        const TemplateContext& ctx, const AssemblyContext* assembly,
                                        std::size_t limit) {
  const std::optional<NodeList>* element = nullptr;
  if (ctx.disclosure == DisclosureLevel::Full) {
    element = s.element ? &s.element : &s.element_summary;
  } else {
    element = s.element_summary ? &s.element_summary : &s.element;
  }
  const bool has_element = element->has_value();

  std::vector<CalGrainResult> all;
  if (sections_contain_each(s)) {
    for (const auto& src : sources) all.insert(all.end(), src.grains.begin(), src.grains.end());
  }

  std::vector<std::string> pieces;
  std::size_t total = 0;
  std::size_t j = 0;
  const SectionScope outer{nullptr, 0, assembly};
  if (s.header) {
    pieces.push_back(TRY(render_piece(*s.header, all, nullptr, 0, ctx, outer, limit)));
    total = pieces.back().size();
  }
  for (std::size_t m = 0; m < sources.size(); ++m) {
    const SourceSection& src = sources[m];
    if (m > 0 && s.source_break) {
      pieces.push_back(TRY(render_piece(*s.source_break, all, nullptr, 0, ctx, outer, limit)));
      total += pieces.back().size();
    }
    const SectionScope scope{&src, m, assembly};
    auto elements = [&](const NodeList& nodes,
                        const std::vector<CalGrainResult>& grains) -> TplResult<void> {
      for (const auto& g : grains) {
        pieces.push_back(TRY(render_piece(nodes, all, &g, j, ctx, scope, limit)));
        total += pieces.back().size();
        if (total > limit) return too_large(total, limit);
        ++j;
      }
      return {};
    };
    if (has_element) TRY(elements(**element, src.grains));
    if (s.element_omit) TRY(elements(*s.element_omit, src.omitted));
  }
  if (s.footer) pieces.push_back(TRY(render_piece(*s.footer, all, nullptr, 0, ctx, outer, limit)));

  std::size_t joined = pieces.empty() ? 0 : pieces.size() - 1;
  for (const auto& p : pieces) joined += p.size();
  if (joined > limit) return too_large(joined, limit);
  std::string out;
  out.reserve(joined);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out.push_back('\n');
    out += pieces[i];
  }
  return out;
}

TplResult<std::string> render_with_limit(const Template& tpl,
                                         const std::vector<CalGrainResult>& grains,
                                         const TemplateContext& ctx, std::size_t limit) {
  if (tpl.sectioned()) {
    std::vector<SourceSection> one(1);
    one[0].grains = grains;
    return render_sectioned(*tpl.sections, one, ctx, nullptr, limit);
  }
  std::string out;
  out.reserve(std::min<std::size_t>(grains.size(), 1024) * 128);
  TRY(render_nodes(tpl.nodes, grains, nullptr, 0, ctx, SectionScope{}, out, limit));
  return out;
}

bool nodes_contain_each(const TemplateNode& node) {
  if (node.as<EachNode>()) return true;
  if (const auto* i = node.as<IfNode>()) return any_each(i->then_nodes) || any_each(i->else_nodes);
  if (const auto* i = node.as<InvertedNode>()) return any_each(i->body);
  if (const auto* g = node.as<GrainTypeBlockNode>()) return any_each(g->body);
  return false;
}

std::optional<std::size_t> group_key_index(std::string_view name) {
  if (!name.starts_with("key.")) return std::nullopt;
  std::string_view digits = name.substr(4);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  if (digits.size() > 1) return std::nullopt;  // a leading zero, or 10 and above
  std::size_t n = static_cast<std::size_t>(digits[0] - '0');
  if (n >= 4) return std::nullopt;
  return n;
}

}  // namespace ombry_cal::templates

#include <gtest/gtest.h>

#include "run-core/plan.h"

namespace ombry_run {
namespace {

using ombry_core::types::Workflow;
using ombry_core::types::WorkflowEdge;

WorkflowEdge edge(std::string src, std::string dst, std::optional<std::string> cond = std::nullopt,
                  std::optional<std::uint32_t> max_cycles = std::nullopt) {
  return WorkflowEdge{std::move(src), std::move(dst), std::move(cond), max_cycles};
}

Workflow workflow(std::vector<std::string> nodes, std::vector<WorkflowEdge> edges) {
  Workflow w(std::move(nodes));
  w.edges = std::move(edges);
  return w;
}

std::string build_error(const Workflow& w) {
  auto built = PlanGraph::build(w);
  return built.ok() ? std::string("built") : built.error().text();
}

TEST(PlanBuild, RefusalsCarryTheirTexts) {
  const std::string ctrl = "\" is empty, oversized, or has control chars";
  struct Case {
    Workflow w;
    std::string text;
  };
  const Case cases[] = {
      {workflow({}, {}), "RUN-E019: invalid workflow: workflow has no nodes"},
      {workflow({"a", "  "}, {}), "RUN-E019: invalid workflow: node id \"  " + ctrl},
      {workflow({"a\tb"}, {}), "RUN-E019: invalid workflow: node id \"a\\tb" + ctrl},
      {workflow({"a\"\\\n"}, {}), "RUN-E019: invalid workflow: node id \"a\\\"\\\\\\n" + ctrl},
      {workflow({"x\x7f"}, {}), "RUN-E019: invalid workflow: node id \"x\\u{7f}" + ctrl},
      {workflow({"x\xc2\x85"}, {}), "RUN-E019: invalid workflow: node id \"x\\u{85}" + ctrl},
      {workflow({std::string(257, 'n')}, {}),
       "RUN-E019: invalid workflow: node id \"" + std::string(257, 'n') + ctrl},
      {workflow({"a", "b", "a"}, {}), "RUN-E019: invalid workflow: duplicate node id 'a'"},
      {workflow({"a", "b"}, {edge("a", "zz")}),
       "RUN-E019: invalid workflow: edge a -> zz references an unknown node"},
      {workflow({"a", "b"}, {edge("q", "zz")}),
       "RUN-E019: invalid workflow: edge q -> zz references an unknown node"},
      {workflow({"a", "b"}, {edge("a", "b", "x ==")}),
       "RUN-E005: condition on edge a -> b is invalid: '==' needs a JSON literal on the right"},
      // Each edge is checked whole before the next.
      {workflow({"a", "b"}, {edge("a", "b", ""), edge("a", "zz")}),
       "RUN-E005: condition on edge a -> b is invalid: empty condition"},
      {workflow({"a", "b"}, {edge("a", "zz"), edge("a", "b", "")}),
       "RUN-E019: invalid workflow: edge a -> zz references an unknown node"},
      {workflow({"a", "b"}, {edge("a", "b")}).bind("c", "h"),
       "RUN-E019: invalid workflow: bindings names unknown node 'c'"},
      {workflow({"a", "b"}, {edge("a", "b")}).retry("c", 2),
       "RUN-E019: invalid workflow: retries names unknown node 'c'"},
      // An unknown binding is reported only once nodes and edges are valid.
      {workflow({"a", "b"}, {edge("a", "zz")}).bind("c", "h"),
       "RUN-E019: invalid workflow: edge a -> zz references an unknown node"},
      {workflow({"a", "b", "c"}, {edge("a", "b")}),
       "RUN-E003: node(s) unreachable from the entry: [c]"},
      {workflow({"a", "b", "c", "d"}, {edge("a", "c")}),
       "RUN-E003: node(s) unreachable from the entry: [b, d]"},
      {workflow({"a", "b"}, {edge("a", "b"), edge("b", "a")}),
       "RUN-E002: unbounded cycle through [a, b] — every cycle must carry at least one edge with "
       "max_cycles"},
      {workflow({"a"}, {edge("a", "a")}),
       "RUN-E002: unbounded cycle through [a] — every cycle must carry at least one edge with "
       "max_cycles"},
      // The bound must lie on an edge inside the cycle.
      {workflow({"a", "b", "c"}, {edge("a", "b", std::nullopt, 3), edge("b", "c"), edge("c", "b")}),
       "RUN-E002: unbounded cycle through [b, c] — every cycle must carry at least one edge with "
       "max_cycles"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_error(c.w), c.text);
}

TEST(PlanBuild, AcceptedIds) {
  EXPECT_EQ(build_error(workflow({std::string(256, 'n')}, {})), "built");
  auto built = PlanGraph::build(workflow({"a", " a "}, {edge("a", " a ")}));
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->nodes[1], " a ");
}

TEST(PlanBuild, SingleNode) {
  auto g = PlanGraph::build(workflow({"only"}, {}));
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->terminals(), std::vector<std::size_t>{0});
  EXPECT_EQ(g->scc, std::vector<std::size_t>{0});
  EXPECT_TRUE(g->back_edge.empty());
}

TEST(PlanBuild, BoundedCycles) {
  auto pair =
      PlanGraph::build(workflow({"a", "b"}, {edge("a", "b"), edge("b", "a", std::nullopt, 0)}));
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->back_edge, (std::vector<bool>{false, true}));
  EXPECT_EQ(pair->scc[0], pair->scc[1]);
  auto self = PlanGraph::build(workflow({"a"}, {edge("a", "a", "x", 2)}));
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(self->back_edge, std::vector<bool>{true});
  ASSERT_TRUE(self->edges[0].cond.has_value());
  EXPECT_EQ(self->edges[0].cond_text, "x");
  EXPECT_EQ(self->edges[0].max_cycles, 2u);
}

TEST(PlanBuild, DiamondIndexes) {
  Workflow w = workflow({"a", "b", "c", "d"},
                        {edge("a", "b"), edge("a", "c"), edge("b", "d"), edge("c", "d", " ok ")})
                   .retry("b", 3)
                   .bind("d", "hash-d");
  auto g = PlanGraph::build(w);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->out_edges[0], (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(g->in_edges[3], (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(g->terminals(), std::vector<std::size_t>{3});
  // Components are numbered as they complete: d, b, c, then a.
  EXPECT_EQ(g->scc, (std::vector<std::size_t>{3, 1, 2, 0}));
  EXPECT_EQ(g->back_edge, (std::vector<bool>(4, false)));
  EXPECT_EQ(g->retries, (std::vector<std::uint32_t>{0, 3, 0, 0}));
  EXPECT_EQ(g->bindings[3], "hash-d");
  EXPECT_FALSE(g->bindings[0].has_value());
  EXPECT_EQ(g->edges[3].cond_text, " ok ");
}

TEST(PlanBuild, LongChainStaysOffTheCallStack) {
  std::vector<std::string> nodes;
  std::vector<WorkflowEdge> edges;
  for (int i = 0; i < 20000; ++i) {
    nodes.push_back("n" + std::to_string(i));
    if (i > 0) edges.push_back(edge(nodes[i - 1], nodes[i]));
  }
  edges.push_back(edge(nodes.back(), nodes.front(), std::nullopt, 1));
  auto g = PlanGraph::build(workflow(nodes, edges));
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(g->back_edge.back());
  EXPECT_TRUE(g->terminals().empty());
}

}  // namespace
}  // namespace ombry_run

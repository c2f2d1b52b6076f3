// Iterative traversals of Value arrays and Condition trees, shared by the
// text renderings and the JSON writers. Internal to cal/.
#pragma once

#include <vector>

#include "cal/ast.h"

namespace ombry_cal::walk {

// Visits `root` depth first: leaf(v) for a non-array value, open(v) and
// close(v) around an array, sep() between two elements of one array.
template <class Leaf, class Open, class Sep, class Close>
void value(const Value& root, Leaf&& leaf, Open&& open, Sep&& sep, Close&& close) {
  if (root.kind != Value::Kind::array) {
    leaf(root);
    return;
  }
  struct Frame {
    const Value* v;
    std::size_t next;
  };
  std::vector<Frame> stack;
  open(root);
  stack.push_back({&root, 0});
  while (!stack.empty()) {
    const Value* v = stack.back().v;
    std::size_t i = stack.back().next;
    if (i == v->items.size()) {
      close(*v);
      stack.pop_back();
      continue;
    }
    stack.back().next = i + 1;
    if (i > 0) sep();
    const Value& c = v->items[i];
    if (c.kind == Value::Kind::array) {
      open(c);
      stack.push_back({&c, 0});
    } else {
      leaf(c);
    }
  }
}

// Visits a condition tree depth first, left before right: leaf(c) for a
// field test; for and/or: open(c), then the left tree, between(c), the right
// tree, close(c); for not: open(c), the inner tree, close(c).
template <class Leaf, class Open, class Between, class Close>
void condition(const Condition& root, Leaf&& leaf, Open&& open, Between&& between, Close&& close) {
  struct Frame {
    const Condition* c;
    int stage;  // 0: not entered, 1: left done, 2: right done
  };
  std::vector<Frame> stack;
  stack.push_back({&root, 0});
  while (!stack.empty()) {
    Frame f = stack.back();
    const Condition& c = *f.c;
    bool binary = c.kind == Condition::Kind::and_ || c.kind == Condition::Kind::or_;
    bool unary = c.kind == Condition::Kind::not_;
    if (!binary && !unary) {
      leaf(c);
      stack.pop_back();
      continue;
    }
    if (f.stage == 0) {
      open(c);
      stack.back().stage = 1;
      if (c.left) stack.push_back({c.left.get(), 0});
    } else if (f.stage == 1 && binary) {
      between(c);
      stack.back().stage = 2;
      if (c.right) stack.push_back({c.right.get(), 0});
    } else {
      close(c);
      stack.pop_back();
    }
  }
}

}  // namespace ombry_cal::walk

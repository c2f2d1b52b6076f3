// Box<T>: an owned heap node with value semantics.
//
// Copying a box copies the node; comparing two boxes compares the nodes. A box
// is never empty except after it has been moved from. Dropping a box never
// recurses without bound: while one box is being torn down, the boxes freed by
// that teardown are queued and freed one after another by the outermost
// destructor, so a chain of any length is freed in constant stack depth.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace qorda_parser::ast {

namespace detail {

using Deleter = void (*)(void*);

// Frees p now, or queues it when a teardown is already running on this thread.
void release_node(void* p, Deleter d) noexcept;

// Tree node types are the ones that carry a debug name.
template <class U, class = void>
struct IsNode : std::false_type {};
template <class U>
struct IsNode<U, std::void_t<decltype(U::kDebugName)>> : std::true_type {};

template <class T>
void delete_node(void* p) {
  delete static_cast<T*>(p);
}

}  // namespace detail

template <class T>
class Box {
 public:
  // Boxes anything a T can be made from: Box<Expr> b = Expr::Id{name};
  // Only tree nodes take part, and the conjunction asks about T only for them,
  // so a box of a type that is still incomplete can be declared and copied.
  template <class U, std::enable_if_t<std::conjunction_v<detail::IsNode<std::decay_t<U>>,
                                                         std::is_constructible<T, U&&>>,
                                      int> = 0>
  Box(U&& value) : p_(new T(std::forward<U>(value))) {}  // NOLINT: implicit by design
  Box(const Box& o) : p_(o.p_ ? new T(*o.p_) : nullptr) {}
  Box(Box&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Box& operator=(const Box& o) {
    if (this != &o) {
      Box copy(o);
      swap(copy);
    }
    return *this;
  }
  Box& operator=(Box&& o) noexcept {
    if (this != &o) {
      Box old(std::move(*this));
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~Box() {
    if (p_) detail::release_node(p_, &detail::delete_node<T>);
  }

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_; }
  const T* operator->() const { return p_; }
  T* get() { return p_; }
  const T* get() const { return p_; }

  // Takes the node out, leaving the box empty.
  std::unique_ptr<T> take() {
    std::unique_ptr<T> r(p_);
    p_ = nullptr;
    return r;
  }
  static Box adopt(std::unique_ptr<T> p) {
    Box b(Tag{});
    b.p_ = p.release();
    return b;
  }

  void swap(Box& o) noexcept { std::swap(p_, o.p_); }

  bool operator==(const Box& o) const {
    if (p_ == nullptr || o.p_ == nullptr) return p_ == o.p_;
    return *p_ == *o.p_;
  }

 private:
  struct Tag {};
  explicit Box(Tag) : p_(nullptr) {}
  T* p_;
};

namespace detail {
template <class U>
struct IsBoxed : std::false_type {};
template <class U>
struct IsBoxed<Box<U>> : std::true_type {};
}  // namespace detail

}  // namespace qorda_parser::ast

// A lock-free ordered map: a skip list whose nodes carry a reference count
// and are reclaimed through the epoch domain (epoch.h). Readers take no lock;
// writers link and unlink nodes with compare-and-swap on tagged pointers,
// and every walker unlinks the deleted nodes it meets.
//
// Invariants: a node is present while the mark bit of its level-0 slot is
// clear; the reference count is the number of levels the node is linked at
// plus the handles (`Entry`, an iterator's ends) that hold it; a count of 0
// is final, and the node is destroyed after the grace period. A value is
// never changed in place: `insert` of an existing key links a new node
// before it marks the old one, so the key is never absent to a reader.
//
// All operations may run on any thread at once. An `Iter` or `Range` is
// stepped by one thread at a time; the entries it yields may be handed on.
// Keys order by `operator<=>` (a query type Q needs `K <=> Q`).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <unordered_set>
#include <utility>

#include "common/alloc.h"
#include "engine/core/error/error.h"
#include "engine/core/mvcc/skiplist/epoch.h"

namespace qorda_core::mvcc {

inline constexpr std::size_t MAX_HEIGHT = 32;

enum class BoundKind : std::uint8_t { Included, Excluded, Unbounded };

// A bound that refers to a key owned elsewhere.
template <class Q>
struct Bound {
  BoundKind kind = BoundKind::Unbounded;
  const Q* key = nullptr;

  static Bound included(const Q& k) { return {BoundKind::Included, &k}; }
  static Bound excluded(const Q& k) { return {BoundKind::Excluded, &k}; }
  static Bound unbounded() { return {}; }
};

// A bound that owns its key (the bounds a Range keeps).
template <class Q>
struct OwnedBound {
  BoundKind kind = BoundKind::Unbounded;
  std::optional<Q> key;

  static OwnedBound included(Q k) { return {BoundKind::Included, std::move(k)}; }
  static OwnedBound excluded(Q k) { return {BoundKind::Excluded, std::move(k)}; }
  static OwnedBound unbounded() { return {}; }
  Bound<Q> view() const { return {kind, key ? &*key : nullptr}; }
};

template <class K, class V>
class SkipList;

namespace skiplist_detail {

using Word = std::uintptr_t;
using Slot = std::atomic<Word>;
inline constexpr Word kMark = 1;
inline constexpr std::uint64_t kRefUnit = 32;
inline constexpr std::uint64_t kHeightMask = 31;

template <class K, class V>
struct alignas(8) Node {
  V value;
  K key;
  // bits 0-4: height - 1; bits 5-63: reference count
  std::atomic<std::uint64_t> refs_height;

  std::size_t height() const {
    return static_cast<std::size_t>(refs_height.load(std::memory_order_relaxed) & kHeightMask) + 1;
  }
  // The tower lives inline after the node: one allocation per entry.
  Slot* tower() { return reinterpret_cast<Slot*>(this + 1); }

  static std::size_t size_for(std::size_t height) { return sizeof(Node) + height * sizeof(Slot); }

  template <class KK, class VV>
  static Node* make(std::size_t height, KK&& k, VV&& v) {
    if (height < 1 || height > MAX_HEIGHT) fatal("SkipList tower height out of range");
    void* mem = ombry::mem::allocate_aligned(size_for(height), alignof(Node));
    if (mem == nullptr) throw std::bad_alloc();
    auto* n = new (mem) Node{std::forward<VV>(v), std::forward<KK>(k), {}};
    n->refs_height.store((height - 1) + 2 * kRefUnit, std::memory_order_relaxed);
    Slot* t = n->tower();
    for (std::size_t i = 0; i < height; ++i) new (&t[i]) Slot(0);
    return n;
  }

  // Drops key and value and frees the node.
  static void finalize(void* p) {
    auto* n = static_cast<Node*>(p);
    const std::size_t h = n->height();
    Slot* t = n->tower();
    for (std::size_t i = 0; i < h; ++i) t[i].~Slot();
    n->~Node();
    ombry::mem::deallocate(n);
  }

  bool try_add_ref() {
    std::uint64_t w = refs_height.load(std::memory_order_seq_cst);
    for (;;) {
      if (w < kRefUnit) return false;
      if (w > UINT64_MAX - kRefUnit) fatal("SkipList reference count overflow");
      if (refs_height.compare_exchange_weak(w, w + kRefUnit, std::memory_order_seq_cst)) {
        return true;
      }
    }
  }

  // Releases one reference; the last one hands the node to the epoch domain.
  void release(const epoch::Guard& g) {
    if ((refs_height.fetch_sub(kRefUnit, std::memory_order_seq_cst) >> 5) == 1) {
      g.defer(epoch::Deferred{&Node::finalize, this});
    }
  }
  // The same outside any pinned step: pins only for the last reference.
  void decrement_with_pin() {
    if ((refs_height.fetch_sub(kRefUnit, std::memory_order_seq_cst) >> 5) == 1) {
      epoch::Guard g = epoch::pin();
      if (g.collector() != &epoch::default_collector()) fatal("SkipList guard of another domain");
      g.defer(epoch::Deferred{&Node::finalize, this});
    }
  }

  // Marks every level, top first; true when this call set the level-0 mark.
  bool mark_deleted() {
    const std::size_t h = height();
    Slot* t = tower();
    for (std::size_t l = h; l-- > 1;) t[l].fetch_or(kMark, std::memory_order_seq_cst);
    return (t[0].fetch_or(kMark, std::memory_order_seq_cst) & kMark) == 0;
  }
  bool is_removed() { return (tower()[0].load(std::memory_order_acquire) & kMark) != 0; }
};

template <class K, class V>
inline Node<K, V>* ptr(Word w) {
  return reinterpret_cast<Node<K, V>*>(w & ~kMark);
}
inline bool marked(Word w) { return (w & kMark) != 0; }
template <class K, class V>
inline Word word(Node<K, V>* n) {
  return reinterpret_cast<Word>(n);
}

}  // namespace skiplist_detail

// A counted handle on one entry; key and value stay readable while it is
// held, also after the entry was removed from the map.
template <class K, class V>
class Entry {
  using Node = skiplist_detail::Node<K, V>;

 public:
  Entry() = default;
  Entry(Entry&& o) noexcept : node_(std::exchange(o.node_, nullptr)) {}
  Entry& operator=(Entry&& o) noexcept {
    if (this != &o) {
      reset();
      node_ = std::exchange(o.node_, nullptr);
    }
    return *this;
  }
  Entry(const Entry& o) : node_(o.node_) {
    if (node_ != nullptr) node_->refs_height.fetch_add(skiplist_detail::kRefUnit);
  }
  Entry& operator=(const Entry& o) {
    if (this != &o) *this = Entry(o);
    return *this;
  }
  ~Entry() { reset(); }

  const K& key() const { return node_->key; }
  const V& value() const { return node_->value; }
  // Removed from the map (or replaced) since it was found.
  bool is_removed() const { return node_->is_removed(); }
  explicit operator bool() const { return node_ != nullptr; }

 private:
  friend class SkipList<K, V>;
  explicit Entry(Node* n) : node_(n) {}
  void reset() {
    if (node_ != nullptr) std::exchange(node_, nullptr)->decrement_with_pin();
  }
  Node* node_ = nullptr;
};

template <class K, class V>
class SkipList {
  using Node = skiplist_detail::Node<K, V>;
  using Slot = skiplist_detail::Slot;
  using Word = skiplist_detail::Word;

 public:
  using EntryT = Entry<K, V>;

  SkipList() {
    for (auto& s : head_) s.store(0, std::memory_order_relaxed);
  }
  SkipList(const SkipList&) = delete;
  SkipList& operator=(const SkipList&) = delete;
  // No handle may outlive the list; remaining nodes are destroyed at once.
  ~SkipList() {
    std::unordered_set<Node*> nodes;
    for (std::size_t l = 0; l < MAX_HEIGHT; ++l) {
      for (Node* n = skiplist_detail::ptr<K, V>(head_[l].load()); n != nullptr;
           n = skiplist_detail::ptr<K, V>(n->tower()[l].load())) {
        nodes.insert(n);
      }
    }
    for (Node* n : nodes) Node::finalize(n);
  }

  // Approximate while writers run.
  std::uint64_t len() const { return len_.load(std::memory_order_relaxed); }
  bool is_empty() const { return front_any() == nullptr; }
  std::uint64_t max_height() const { return max_height_.load(std::memory_order_relaxed); }
  // Seeds the height generator (tests draw towers of chosen heights).
  void set_seed(std::uint64_t s) { seed_.store(s, std::memory_order_relaxed); }
  // The height one generator value gives in the list as it is now.
  std::size_t height_for_draw(std::uint64_t x) const {
    std::size_t h = static_cast<std::size_t>(std::countr_zero(x | (std::uint64_t{1} << 31))) + 1;
    while (h >= 4 && head_[h - 2].load(std::memory_order_acquire) == 0) --h;
    return h;
  }

  template <class Q>
  std::optional<EntryT> get(const Q& key) const {
    epoch::Guard g = pin_checked();
    for (;;) {
      Node* n = search_bound(Bound<Q>::included(key), false, g);
      if (n == nullptr || compare(n->key, key) != 0) return std::nullopt;
      if (n->try_add_ref()) return EntryT(n);
    }
  }

  template <class KK, class VV>
  EntryT insert(KK&& key, VV&& value) {
    epoch::Guard g = pin_checked();
    Node* node = Node::make(choose_height(), std::forward<KK>(key), std::forward<VV>(value));
    SearchPosition pos = search_position(node->key, g);
    len_.fetch_add(1, std::memory_order_relaxed);
    link_level0(node, pos, g);
    if (pos.found != nullptr && pos.found->mark_deleted()) len_.fetch_sub(1);
    build_upper(node, pos, g);
    return EntryT(node);
  }

  // The existing entry of `key`, or a new one whose value `make()` gives; a
  // value made while another thread inserted the key first is dropped.
  template <class KK, class F>
  EntryT get_or_insert_with(KK&& key, F&& make) {
    epoch::Guard g = pin_checked();
    SearchPosition pos = search_position(key, g);
    if (pos.found != nullptr && pos.found->try_add_ref()) return EntryT(pos.found);
    Node* node = Node::make(choose_height(), std::forward<KK>(key), make());
    len_.fetch_add(1, std::memory_order_relaxed);
    for (;;) {
      Word succ = skiplist_detail::word(pos.succs[0]);
      node->tower()[0].store(succ, std::memory_order_relaxed);
      if (pos.preds[0]->compare_exchange_strong(succ, skiplist_detail::word(node))) break;
      pos = search_position(node->key, g);
      if (pos.found != nullptr && pos.found->try_add_ref()) {
        Node::finalize(node);  // never linked: nobody else saw it
        len_.fetch_sub(1, std::memory_order_relaxed);
        return EntryT(pos.found);
      }
    }
    // A dying node of the key was treated as absent; it goes now.
    if (pos.found != nullptr && pos.found->mark_deleted()) len_.fetch_sub(1);
    build_upper(node, pos, g);
    return EntryT(node);
  }

  template <class Q>
  std::optional<EntryT> remove(const Q& key) {
    epoch::Guard g = pin_checked();
    for (;;) {
      SearchPosition pos = search_position(key, g);
      Node* n = pos.found;
      if (n == nullptr) return std::nullopt;
      if (!n->try_add_ref()) continue;
      if (!n->mark_deleted()) {
        n->release(g);
        return std::nullopt;
      }
      len_.fetch_sub(1, std::memory_order_relaxed);
      for (std::size_t l = n->height(); l-- > 0;) {
        Word succ = n->tower()[l].load() & ~skiplist_detail::kMark;
        Word expect = skiplist_detail::word(n);
        if (pos.preds[l]->compare_exchange_strong(expect, succ)) {
          n->release(g);
        } else {
          // Its walk unlinks the node wherever it is still linked.
          search_bound(Bound<Q>::included(key), false, g);
          break;
        }
      }
      return EntryT(n);
    }
  }

  // The first and the last live entry.
  std::optional<EntryT> front() const {
    epoch::Guard g = pin_checked();
    for (;;) {
      Node* n = next_node(head_tower(), Bound<K>::unbounded(), g);
      if (n == nullptr) return std::nullopt;
      if (n->try_add_ref()) return EntryT(n);
    }
  }
  std::optional<EntryT> back() const {
    epoch::Guard g = pin_checked();
    for (;;) {
      Node* n = search_bound(Bound<K>::unbounded(), true, g);
      if (n == nullptr) return std::nullopt;
      if (n->try_add_ref()) return EntryT(n);
    }
  }

  // Whole-map and bounded walks in both directions (no snapshot: keys
  // inserted ahead of the walk are seen, removed ones skipped).
  template <class Q>
  class RangeT {
   public:
    RangeT(const SkipList* list, OwnedBound<Q> lower, OwnedBound<Q> upper)
        : list_(list), lower_(std::move(lower)), upper_(std::move(upper)) {}
    RangeT(RangeT&&) noexcept = default;
    RangeT(const RangeT&) = delete;
    RangeT& operator=(const RangeT&) = delete;
    RangeT& operator=(RangeT&&) = delete;
    ~RangeT() = default;

    std::optional<EntryT> next() {
      epoch::Guard g = list_->pin_checked();
      Node* cand = nullptr;
      if (head_) {
        cand = list_->next_after(head_.node_, g);
      } else {
        for (;;) {
          cand = list_->search_bound(lower_.view(), false, g);
          if (cand == nullptr || cand->try_add_ref()) break;
        }
      }
      if (cand == nullptr) return std::nullopt;
      const bool within = tail_ ? list_->compare(cand->key, tail_.key()) < 0
                                : below_upper_bound(upper_.view(), cand->key);
      if (!within) {
        cand->release(g);
        return std::nullopt;
      }
      cand->refs_height.fetch_add(skiplist_detail::kRefUnit);
      head_ = EntryT(cand);
      return EntryT(cand);
    }

    std::optional<EntryT> next_back() {
      epoch::Guard g = list_->pin_checked();
      Node* cand = nullptr;
      if (tail_) {
        const K* below = &tail_.key();
        for (;;) {
          cand = list_->search_bound(Bound<K>::excluded(*below), true, g);
          if (cand == nullptr || cand->try_add_ref()) break;
          below = &cand->key;  // pinned: the dying node stays readable
        }
      } else {
        for (;;) {
          cand = list_->search_bound(upper_.view(), true, g);
          if (cand == nullptr || cand->try_add_ref()) break;
        }
      }
      if (cand == nullptr) return std::nullopt;
      const bool within = head_ ? list_->compare(cand->key, head_.key()) > 0
                                : above_lower_bound(lower_.view(), cand->key);
      if (!within) {
        cand->release(g);
        return std::nullopt;
      }
      cand->refs_height.fetch_add(skiplist_detail::kRefUnit);
      tail_ = EntryT(cand);
      return EntryT(cand);
    }

   private:
    const SkipList* list_;
    OwnedBound<Q> lower_;
    OwnedBound<Q> upper_;
    EntryT head_;
    EntryT tail_;
  };
  using Iter = RangeT<K>;

  Iter iter() const { return Iter(this, OwnedBound<K>::unbounded(), OwnedBound<K>::unbounded()); }
  template <class Q>
  RangeT<Q> range(OwnedBound<Q> lower, OwnedBound<Q> upper) const {
    return RangeT<Q>(this, std::move(lower), std::move(upper));
  }

  // The live entry after `e` in key order (e itself may have been removed).
  std::optional<EntryT> next_entry(const EntryT& e) const {
    epoch::Guard g = pin_checked();
    Node* n = next_after(e.node_, g);
    if (n == nullptr) return std::nullopt;
    return EntryT(n);
  }

  // True when `key` lies below the bound.
  template <class Q, class KK>
  static bool below_upper_bound(const Bound<Q>& b, const KK& key) {
    switch (b.kind) {
      case BoundKind::Unbounded:
        return true;
      case BoundKind::Included:
        return compare(key, *b.key) <= 0;
      case BoundKind::Excluded:
        return compare(key, *b.key) < 0;
    }
    return true;
  }
  // True when `key` lies at or above the bound.
  template <class Q, class KK>
  static bool above_lower_bound(const Bound<Q>& b, const KK& key) {
    switch (b.kind) {
      case BoundKind::Unbounded:
        return true;
      case BoundKind::Included:
        return compare(key, *b.key) >= 0;
      case BoundKind::Excluded:
        return compare(key, *b.key) > 0;
    }
    return true;
  }

 private:
  struct SearchPosition {
    Node* found = nullptr;
    std::array<Slot*, MAX_HEIGHT> preds{};
    std::array<Node*, MAX_HEIGHT> succs{};
  };

  template <class A, class B>
  static int compare(const A& a, const B& b) {
    const auto c = a <=> b;
    if (c < 0) return -1;
    if (c > 0) return 1;
    return 0;
  }

  epoch::Guard pin_checked() const {
    epoch::Guard g = epoch::pin();
    if (g.collector() != &epoch::default_collector()) fatal("SkipList guard of another domain");
    return g;
  }

  Slot* head_tower() const { return const_cast<Slot*>(head_.data()); }

  std::size_t start_level() const {
    std::size_t level = max_height_.load(std::memory_order_acquire);
    while (level >= 1 && head_[level - 1].load(std::memory_order_acquire) == 0) --level;
    return level;
  }

  std::size_t choose_height() {
    std::uint64_t x = seed_.load(std::memory_order_relaxed);
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    seed_.store(x, std::memory_order_relaxed);
    const std::size_t h = height_for_draw(x);
    std::uint64_t m = max_height_.load(std::memory_order_relaxed);
    while (m < h && !max_height_.compare_exchange_weak(m, h)) {
    }
    return h;
  }

  // Unlinks the marked `curr` from `slot`; its successor, or null when the
  // slot changed meanwhile (the caller searches again from the top).
  static std::optional<Node*> help_unlink(Slot* slot, Node* curr, Word succ,
                                          const epoch::Guard& g) {
    Word expect = skiplist_detail::word(curr);
    const Word clean = succ & ~skiplist_detail::kMark;
    if (slot->compare_exchange_strong(expect, clean)) {
      curr->release(g);
      return skiplist_detail::ptr<K, V>(clean);
    }
    return std::nullopt;
  }

  // Walks down from the top level, unlinking deleted nodes on the way; at
  // each level moves right while `stop(curr)` is false, then tells
  // `at_level(level, pred, curr)` where the level ended. A predecessor
  // deleted under the walk restarts it from the top, after `reset()`.
  template <class Reset, class Stop, class AtLevel>
  void descend(const epoch::Guard& g, Reset&& reset, Stop&& stop, AtLevel&& at_level) const {
  restart:
    reset();
    Slot* pred = head_tower();
    for (std::size_t level = start_level(); level-- > 0;) {
      Word c = pred[level].load(std::memory_order_acquire);
      if (skiplist_detail::marked(c)) goto restart;
      Node* curr = skiplist_detail::ptr<K, V>(c);
      while (curr != nullptr) {
        const Word succ = curr->tower()[level].load(std::memory_order_acquire);
        if (skiplist_detail::marked(succ)) {
          auto next = help_unlink(&pred[level], curr, succ, g);
          if (!next) goto restart;
          curr = *next;
          continue;
        }
        if (stop(curr)) break;
        pred = curr->tower();
        curr = skiplist_detail::ptr<K, V>(succ);
      }
      at_level(level, pred, curr);
    }
  }

  template <class Q>
  SearchPosition search_position(const Q& key, const epoch::Guard& g) const {
    SearchPosition pos;
    descend(
        g,
        [&] {
          pos = SearchPosition{};
          pos.preds.fill(nullptr);
          for (std::size_t l = 0; l < MAX_HEIGHT; ++l) pos.preds[l] = &head_tower()[l];
        },
        [&](Node* curr) {
          const int cmp = compare(curr->key, key);
          if (cmp == 0) pos.found = curr;
          return cmp >= 0;
        },
        [&](std::size_t level, Slot* pred, Node* curr) {
          pos.preds[level] = &pred[level];
          pos.succs[level] = curr;
        });
    return pos;
  }

  // Lower search: the first node at or after the bound. Upper search: the
  // last node below it.
  template <class Q>
  Node* search_bound(const Bound<Q>& bound, bool upper, const epoch::Guard& g) const {
    Node* result = nullptr;
    descend(
        g, [&] { result = nullptr; },
        [&](Node* curr) {
          if (upper) {
            if (!below_upper_bound(bound, curr->key)) return true;
            result = curr;
            return false;
          }
          return above_lower_bound(bound, curr->key);
        },
        [&](std::size_t, Slot*, Node* curr) {
          if (!upper) result = curr;
        });
    return result;
  }

  // The first live node after the tower `pred` at level 0; a deleted `pred`
  // sends the walk to a search strictly after the previous key.
  template <class Q>
  Node* next_node(Slot* pred, const Bound<Q>& lower, const epoch::Guard& g) const {
    Word c = pred[0].load(std::memory_order_acquire);
    if (skiplist_detail::marked(c)) return search_bound(lower, false, g);
    Node* curr = skiplist_detail::ptr<K, V>(c);
    while (curr != nullptr) {
      const Word succ = curr->tower()[0].load(std::memory_order_acquire);
      if (!skiplist_detail::marked(succ)) return curr;
      auto next = help_unlink(&pred[0], curr, succ, g);
      if (!next) return search_bound(lower, false, g);
      curr = *next;
    }
    return nullptr;
  }

  // RefEntry::next: a counted node after `n`, or null. Between linking a
  // replacement and marking the node it replaces, two nodes of one key sit
  // side by side; the second is passed over so that no key comes twice.
  Node* next_after(Node* n, const epoch::Guard& g) const {
    const Node* const from = n;
    for (;;) {
      Node* next = next_node(n->tower(), Bound<K>::excluded(n->key), g);
      if (next == nullptr) return nullptr;
      if (compare(next->key, from->key) > 0 && next->try_add_ref()) return next;
      n = next;
    }
  }

  Node* front_any() const {
    epoch::Guard g = epoch::pin();
    return next_node(head_tower(), Bound<K>::unbounded(), g);
  }

  void link_level0(Node* node, SearchPosition& pos, const epoch::Guard& g) {
    for (;;) {
      Word succ = skiplist_detail::word(pos.succs[0]);
      node->tower()[0].store(succ, std::memory_order_relaxed);
      if (pos.preds[0]->compare_exchange_strong(succ, skiplist_detail::word(node))) return;
      pos = search_position(node->key, g);
    }
  }

  // Links levels 1 and up; a stop leaves a correct list (upper levels only
  // speed searches).
  void build_upper(Node* node, SearchPosition& pos, const epoch::Guard& g) {
    const std::size_t h = node->height();
    Slot* t = node->tower();
    for (std::size_t l = 1; l < h; ++l) {
      for (;;) {
        Slot* pred = pos.preds[l];
        Node* succ = pos.succs[l];
        Word next = t[l].load(std::memory_order_acquire);
        if (skiplist_detail::marked(next)) goto built;
        if (succ != nullptr && succ != node && compare(succ->key, node->key) == 0) {
          pos = search_position(node->key, g);
          continue;
        }
        if (succ == node) break;  // already linked here by an earlier try
        if (!t[l].compare_exchange_strong(next, skiplist_detail::word(succ))) goto built;
        node->refs_height.fetch_add(skiplist_detail::kRefUnit);
        Word expect = skiplist_detail::word(succ);
        if (pred->compare_exchange_strong(expect, skiplist_detail::word(node))) break;
        node->refs_height.fetch_sub(skiplist_detail::kRefUnit);
        pos = search_position(node->key, g);
      }
    }
  built:
    if (skiplist_detail::marked(t[h - 1].load(std::memory_order_acquire))) {
      search_bound(Bound<K>::included(node->key), false, g);
    }
  }

  std::array<Slot, MAX_HEIGHT> head_;
  // Written by every insert: kept apart from the head tower.
  alignas(64) std::atomic<std::uint64_t> seed_{1};
  std::atomic<std::uint64_t> len_{0};
  std::atomic<std::uint64_t> max_height_{1};
};

// The ordered map over the list (the store's `SkipMap`).
template <class K, class V>
using SkipMap = SkipList<K, V>;

}  // namespace qorda_core::mvcc

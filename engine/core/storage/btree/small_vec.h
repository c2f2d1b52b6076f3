// A short list that keeps its first N elements inside the object and moves
// to the heap only when it grows beyond them. For small, hot lists (peer
// cursors, unpacked key values) whose usual size is known.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>
#include <vector>

namespace qorda_core::storage::btree {

template <class T, std::size_t N>
class SmallVec {
  static_assert(std::is_trivially_copyable_v<T>, "SmallVec holds plain values");

 public:
  SmallVec() = default;

  void push_back(const T& v) {
    if (!heap_.empty()) {
      heap_.push_back(v);
    } else if (size_ < N) {
      inline_[size_] = v;
    } else {
      heap_.reserve(2 * N);
      heap_.assign(inline_.begin(), inline_.end());
      heap_.push_back(v);
    }
    ++size_;
  }
  void clear() {
    heap_.clear();
    size_ = 0;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool spilled() const { return !heap_.empty(); }
  T* data() { return heap_.empty() ? inline_.data() : heap_.data(); }
  const T* data() const { return heap_.empty() ? inline_.data() : heap_.data(); }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }

 private:
  std::array<T, N> inline_{};
  std::vector<T> heap_;
  std::size_t size_ = 0;
};

}  // namespace qorda_core::storage::btree

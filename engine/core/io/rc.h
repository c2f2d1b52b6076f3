// Intrusive, atomically reference-counted handles. Completions and buffers
// use them because the kernel ring and extension callbacks carry a raw
// address of the object; `into_raw` / `from_raw` turn one counted
// reference into that address and back without touching the count.
//
// A type opts in by deriving from RefCounted<T>. Rc<T> is nullable, copyable
// and safe to copy and drop from any thread; the object itself is not made
// thread-safe by this.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace qorda_core::io {

template <class T>
class RefCounted {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  void rc_retain() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void rc_release() const noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete static_cast<const T*>(this);
  }
  std::uint32_t rc_count() const noexcept { return refs_.load(std::memory_order_acquire); }

 protected:
  ~RefCounted() = default;

 private:
  mutable std::atomic<std::uint32_t> refs_{0};
};

template <class T>
class Rc {
 public:
  Rc() noexcept = default;
  Rc(std::nullptr_t) noexcept {}
  // Takes a new reference to p (which may be null).
  explicit Rc(T* p) noexcept : p_(p) {
    if (p_) p_->rc_retain();
  }
  Rc(const Rc& o) noexcept : p_(o.p_) {
    if (p_) p_->rc_retain();
  }
  Rc(Rc&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Rc(const Rc<U>& o) noexcept : Rc(o.get()) {}
  ~Rc() {
    if (p_) p_->rc_release();
  }
  Rc& operator=(Rc o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  template <class... Args>
  static Rc make(Args&&... args) {
    return Rc(new T(std::forward<Args>(args)...));
  }

  // Gives up this handle's reference as a raw address (null stays null).
  T* into_raw() noexcept { return std::exchange(p_, nullptr); }
  // Adopts a reference previously given up by into_raw.
  static Rc from_raw(T* p) noexcept {
    Rc r;
    r.p_ = p;
    return r;
  }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  bool operator==(const Rc& o) const noexcept { return p_ == o.p_; }
  bool operator==(std::nullptr_t) const noexcept { return p_ == nullptr; }
  void reset() noexcept { Rc().swap(*this); }
  void swap(Rc& o) noexcept { std::swap(p_, o.p_); }

 private:
  T* p_ = nullptr;
};

}  // namespace qorda_core::io

// Result<T, E>: a value or an error, the return shape of every call that can
// fail. No exception crosses a module boundary; errors travel as values.
//
//   Result<int, MyError> parse(std::string_view s);
//   int n = TRY(parse(text));          // returns the error to the caller
//   TRY(write_all(buf));               // for Result<void, E>
//
// An error converts into any Result whose error type is constructible from
// it, so TRY works across layers that wrap errors.
#pragma once

#include <cassert>
#include <cstdlib>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>  // kept: callers take std::variant from here

namespace ombry {

template <class E>
struct Err {
  E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

namespace detail {

// Copying a Result is possible exactly when both sides can be copied; the
// storage below spells the copy out, so this base deletes it otherwise.
template <class T, class E>
inline constexpr bool kResultCopyable =
    std::conjunction_v<std::is_copy_constructible<T>, std::is_copy_constructible<E>>;
template <bool Copyable>
struct ResultCopyGate {};
template <>
struct ResultCopyGate<false> {
  ResultCopyGate() = default;
  ResultCopyGate(const ResultCopyGate&) = delete;
  ResultCopyGate(ResultCopyGate&&) = default;
  ResultCopyGate& operator=(const ResultCopyGate&) = delete;
  ResultCopyGate& operator=(ResultCopyGate&&) = default;
  ~ResultCopyGate() = default;
};

// The value or the error in one union with a flag. Every call of the
// engine returns one of these, so the common case (a value) must cost no
// more than the value: destroying and moving a held value is inline, and
// the error's destructor, which owns strings, stays out of line.
template <class T, class E>
class ResultStorage {
  static constexpr bool kNothrowMove =
      std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_constructible_v<E>;
  static constexpr bool kNothrowMoveAssign =
      std::is_nothrow_move_assignable_v<T> && std::is_nothrow_move_assignable_v<E>;

 public:
  template <class... A>
  explicit ResultStorage(std::in_place_index_t<0>, A&&... a) : ok_(true) {
    ::new (static_cast<void*>(&val_)) T(std::forward<A>(a)...);
  }
  template <class... A>
  explicit ResultStorage(std::in_place_index_t<1>, A&&... a) : ok_(false) {
    ::new (static_cast<void*>(&err_)) E(std::forward<A>(a)...);
  }
  ResultStorage(const ResultStorage& o) : ok_(o.ok_) {
    if (ok_) {
      ::new (static_cast<void*>(&val_)) T(o.val_);
    } else {
      ::new (static_cast<void*>(&err_)) E(o.err_);
    }
  }
  ResultStorage(ResultStorage&& o) noexcept(kNothrowMove) : ok_(o.ok_) {
    if (ok_) {
      ::new (static_cast<void*>(&val_)) T(std::move(o.val_));
    } else {
      ::new (static_cast<void*>(&err_)) E(std::move(o.err_));
    }
  }
  ResultStorage& operator=(const ResultStorage& o) {
    if (this == &o) return *this;
    if (ok_ && o.ok_) {
      val_ = o.val_;
    } else if (!ok_ && !o.ok_) {
      err_ = o.err_;
    } else {
      destroy();
      ok_ = o.ok_;
      if (ok_) {
        ::new (static_cast<void*>(&val_)) T(o.val_);
      } else {
        ::new (static_cast<void*>(&err_)) E(o.err_);
      }
    }
    return *this;
  }
  ResultStorage& operator=(ResultStorage&& o) noexcept(kNothrowMove&& kNothrowMoveAssign) {
    if (this == &o) return *this;
    if (ok_ && o.ok_) {
      val_ = std::move(o.val_);
    } else if (!ok_ && !o.ok_) {
      err_ = std::move(o.err_);
    } else {
      destroy();
      ok_ = o.ok_;
      if (ok_) {
        ::new (static_cast<void*>(&val_)) T(std::move(o.val_));
      } else {
        ::new (static_cast<void*>(&err_)) E(std::move(o.err_));
      }
    }
    return *this;
  }
  ~ResultStorage() { destroy(); }

 protected:
  void destroy() noexcept {
    if (ok_) [[likely]] {
      val_.~T();
    } else {
      destroy_error();
    }
  }
  [[gnu::noinline]] void destroy_error() noexcept { err_.~E(); }

  union {
    T val_;
    E err_;
  };
  bool ok_;
};

}  // namespace detail

template <class T, class E>
class [[nodiscard]] Result : private detail::ResultStorage<T, E>,
                             private detail::ResultCopyGate<detail::kResultCopyable<T, E>> {
  using Storage = detail::ResultStorage<T, E>;

 public:
  using value_type = T;
  using error_type = E;

  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result>,
                                          int> = 0>
  Result(U&& v) : Storage(std::in_place_index<0>, std::forward<U>(v)) {}

  template <class F, std::enable_if_t<std::is_constructible_v<E, F&&>, int> = 0>
  Result(Err<F>&& e) : Storage(std::in_place_index<1>, std::move(e.error)) {}

  template <class F, std::enable_if_t<std::is_constructible_v<E, const F&>, int> = 0>
  Result(const Err<F>& e) : Storage(std::in_place_index<1>, e.error) {}

  bool ok() const noexcept { return this->ok_; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    check_ok();
    return this->val_;
  }
  const T& value() const& {
    check_ok();
    return this->val_;
  }
  T&& value() && {
    check_ok();
    return std::move(this->val_);
  }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & {
    check_err();
    return this->err_;
  }
  const E& error() const& {
    check_err();
    return this->err_;
  }
  E&& error() && {
    check_err();
    return std::move(this->err_);
  }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? this->val_ : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check_ok() const {
    if (!ok()) [[unlikely]]
      std::abort();  // reading the value of an error is a bug
  }
  void check_err() const {
    if (ok()) std::abort();
  }
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class F, std::enable_if_t<std::is_constructible_v<E, F&&>, int> = 0>
  Result(Err<F>&& e) : err_(std::in_place, std::move(e.error)) {}
  template <class F, std::enable_if_t<std::is_constructible_v<E, const F&>, int> = 0>
  Result(const Err<F>& e) : err_(std::in_place, e.error) {}

  bool ok() const noexcept { return !err_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  void value() const {
    if (!ok()) std::abort();
  }
  E& error() & {
    check_err();
    return *err_;
  }
  const E& error() const& {
    check_err();
    return *err_;
  }
  E&& error() && {
    check_err();
    return std::move(*err_);
  }

 private:
  void check_err() const {
    if (ok()) std::abort();
  }
  std::optional<E> err_;
};

}  // namespace ombry

// Evaluates a Result; on error returns it from the enclosing function,
// otherwise yields the value (nothing for Result<void, E>).
#define OMBRY_TRY(expr)                                                           \
  ({                                                                              \
    auto&& ombry_try_r_ = (expr);                                                 \
    if (!ombry_try_r_.ok()) return ::ombry::err(std::move(ombry_try_r_).error()); \
    std::move(ombry_try_r_).value();                                              \
  })

#ifndef TRY
#define TRY(expr) OMBRY_TRY(expr)
#endif

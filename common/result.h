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
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace ombry {

template <class E>
struct Err {
  E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result>,
                                          int> = 0>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}

  template <class F, std::enable_if_t<std::is_constructible_v<E, F&&>, int> = 0>
  Result(Err<F>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  template <class F, std::enable_if_t<std::is_constructible_v<E, const F&>, int> = 0>
  Result(const Err<F>& e) : v_(std::in_place_index<1>, e.error) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    check_ok();
    return std::get<0>(v_);
  }
  const T& value() const& {
    check_ok();
    return std::get<0>(v_);
  }
  T&& value() && {
    check_ok();
    return std::get<0>(std::move(v_));
  }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & {
    check_err();
    return std::get<1>(v_);
  }
  const E& error() const& {
    check_err();
    return std::get<1>(v_);
  }
  E&& error() && {
    check_err();
    return std::get<1>(std::move(v_));
  }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check_ok() const {
    if (!ok()) std::abort();  // reading the value of an error is a bug
  }
  void check_err() const {
    if (ok()) std::abort();
  }
  std::variant<T, E> v_;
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

// A non-owning reference to a callable, for parameters that are called
// during the call and never kept. Unlike std::function it never allocates:
// a lambda with many captures costs one pointer. The referenced callable
// must outlive every call through the reference (a temporary lambda passed
// as an argument lives until the end of the calling statement).
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace ombry {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  // Implicit: it stands in for the callable it is given. The constraint
  // excludes FunctionRef itself, so copies still use the copy constructor.
  // NOLINTBEGIN(bugprone-forwarding-reference-overload)
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
           std::is_invocable_r_v<R, F&, Args...>) FunctionRef(F&& f)
  noexcept
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
        }) {}
  // NOLINTEND(bugprone-forwarding-reference-overload)

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

}  // namespace ombry

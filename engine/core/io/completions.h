// Completions and resumable results.
//
// A file operation never waits: it takes a Completion, starts the work and
// returns the completion at once, finished or not. The completion receives
// the outcome (a byte count or a CompletionError), runs its callback once,
// and wakes whoever awaits it. `Completion` is a nullable, intrusively
// ref-counted handle; the null handle means "nothing to wait for" and counts
// as finished and succeeded. Callbacks run on the thread that finishes the
// operation (inside the call for the syscall and in-memory back-ends, inside
// `step` for io_uring and deferred simulated I/O) and must not assume which.
//
// Resumable operations return VResult<IOResult<T>>: an error, Done(value),
// or IO(completions) meaning "call me again once these have finished".
// Propagate IO with TRY_IO / RETURN_IF_IO; drive to the end with
// `block(io, op)` (io.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/io/buffer.h"
#include "engine/core/io/rc.h"

namespace qorda_core::io {

class IO;

// A byte count (or 0 for sync/truncate) or the operation's error.
using CompletionResult = ombry::Result<std::int32_t, CompletionError>;

struct ReadDone {
  BufferRef buf;
  std::int32_t bytes = 0;
};
using ReadResult = ombry::Result<ReadDone, CompletionError>;

// A read callback may turn a successful read into a failure by returning an
// error; that error becomes the completion's outcome.
using ReadComplete = std::function<std::optional<CompletionError>(ReadResult)>;
using WriteComplete = std::function<void(CompletionResult)>;
using SyncComplete = WriteComplete;
using TruncateComplete = WriteComplete;

enum class CompletionType : std::uint8_t { Read, Write, Sync, Truncate, Group, Yield };
const char* completion_type_name(CompletionType t);

// How an asynchronous executor is told to poll a task again. Two wakers
// wake the same task when both their data and function agree.
struct Waker {
  const void* data = nullptr;
  void (*wake_fn)(const void* data) = nullptr;

  void wake() const {
    if (wake_fn) wake_fn(data);
  }
  bool will_wake(const Waker& o) const { return data == o.data && wake_fn == o.wake_fn; }
};

// A cell written once; concurrent writers race and exactly one wins.
template <class T>
class OnceCell {
 public:
  bool is_set() const { return state_.load(std::memory_order_acquire) == kSet; }
  // Claims the cell for writing; false when someone else did first.
  bool try_claim() {
    std::uint8_t expected = kEmpty;
    return state_.compare_exchange_strong(expected, kBusy, std::memory_order_acq_rel);
  }
  void publish(T v) {
    value_ = std::move(v);
    state_.store(kSet, std::memory_order_release);
  }
  bool try_set(T v) {
    if (!try_claim()) return false;
    publish(std::move(v));
    return true;
  }
  // Only valid once is_set().
  const T& get() const { return value_; }

 private:
  static constexpr std::uint8_t kEmpty = 0, kBusy = 1, kSet = 2;
  std::atomic<std::uint8_t> state_{kEmpty};
  T value_{};
};

using Outcome = std::optional<CompletionError>;  // nullopt = success

class GroupCompletionInner : public RefCounted<GroupCompletionInner> {
 public:
  explicit GroupCompletionInner(WriteComplete cb, std::size_t members)
      : callback(std::move(cb)), outstanding(members) {}

  WriteComplete callback;
  std::atomic<std::size_t> outstanding;
  OnceCell<Outcome> result;
};

class CompletionInner : public RefCounted<CompletionInner> {
 public:
  explicit CompletionInner(CompletionType t) : type(t) {}
  ~CompletionInner();
  // From a per-thread free list: every page read makes one.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;

  CompletionType type;
  BufferRef read_buf;    // Read
  ReadComplete read_cb;  // Read
  // Read: what the callback works on, kept alive by the completion so the
  // callback can name it by address and stay small enough for std::function
  // to hold without an allocation.
  std::shared_ptr<const void> read_target;
  WriteComplete cb;                // Write, Sync, Truncate
  Rc<GroupCompletionInner> group;  // Group

  // Context: the waker of the task awaiting this completion.
  std::mutex ctx_mu;
  std::optional<Waker> waker;

  OnceCell<Outcome> result;
  // The group completion this one is linked into (a counted reference), or
  // kSealed once this completion has started finishing unlinked.
  std::atomic<CompletionInner*> parent{nullptr};
  std::atomic<Buffer*> write_buf{nullptr};  // counted reference

  static CompletionInner* sealed() { return reinterpret_cast<CompletionInner*>(std::uintptr_t{1}); }
};

class Completion {
 public:
  Completion() = default;  // the null completion
  Completion(std::nullptr_t) {}
  explicit Completion(Rc<CompletionInner> inner) : inner_(std::move(inner)) {}

  static Completion new_read(BufferRef buf, ReadComplete cb);
  // The same, keeping `target` alive until the completion is dropped.
  static Completion new_read(BufferRef buf, ReadComplete cb, std::shared_ptr<const void> target);
  static Completion new_write(WriteComplete cb);
  static Completion new_sync(SyncComplete cb);
  static Completion new_trunc(TruncateComplete cb);
  static Completion new_yield();

  bool is_null() const { return !inner_; }
  explicit operator bool() const { return bool(inner_); }
  // Type of a non-null completion.
  CompletionType type() const;

  // Finishes the completion; only the first call has an effect besides
  // waking the stored waker.
  void callback(CompletionResult result) const;
  void complete(std::int32_t bytes) const { callback(bytes); }
  void error(CompletionError e) const { callback(ombry::err(std::move(e))); }
  void abort() const { error(CompletionError::aborted()); }

  bool finished() const;
  bool succeeded() const;
  bool failed() const { return finished() && !succeeded(); }
  std::optional<CompletionError> get_error() const;

  void set_waker(const Waker& w) const;
  void wake_progress() const;
  // Keeps `buf` alive as long as this completion; at most once.
  void keep_write_buffer_alive(BufferRef buf) const;

  // The destination buffer of a Read completion (programming error for any
  // other type).
  const BufferRef& read_buffer() const;

  // Polls the completion as a future: nullopt while pending (the waker is
  // registered), else its outcome.
  std::optional<VResult<void>> poll(const Waker& w) const;

  CompletionInner* inner() const { return inner_.get(); }
  // One counted reference as a raw address, for a kernel ring or an
  // extension; `from_raw` takes it back.
  CompletionInner* into_raw() && { return inner_.into_raw(); }
  static Completion from_raw(CompletionInner* p) {
    return Completion(Rc<CompletionInner>::from_raw(p));
  }
  // The same completion (same inner record).
  bool operator==(const Completion& o) const { return inner_ == o.inner_; }

 private:
  CompletionInner* need() const;
  Rc<CompletionInner> inner_;
};

// Builds one completion that finishes when all its members have, with the
// first error; the group callback runs exactly once.
class CompletionGroup {
 public:
  explicit CompletionGroup(WriteComplete callback) : callback_(std::move(callback)) {}
  void add(const Completion& c) { members_.push_back(c); }
  std::size_t size() const { return members_.size(); }
  Completion build() &&;

 private:
  std::vector<Completion> members_;
  WriteComplete callback_;
};

// The completions a resumable operation waits for.
struct IOCompletions {
  Completion single;

  static IOCompletions Single(Completion c) { return IOCompletions{std::move(c)}; }
  // Waits for the completion on `io` (its `wait_for_completion`).
  VResult<void> wait(IO& io) const;
  // Polls once: nullopt while pending, after one `step` of `io`.
  std::optional<VResult<void>> poll_async(IO& io, const Waker& w) const;
};

template <class T>
class [[nodiscard]] IOResult {
 public:
  IOResult(IOCompletions io) : v_(std::in_place_index<1>, std::move(io)) {}
  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, IOResult> &&
                                              !std::is_same_v<std::decay_t<U>, IOCompletions>,
                                          int> = 0>
  IOResult(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}

  static IOResult Done(T v) { return IOResult(std::in_place_index<0>, std::move(v)); }
  static IOResult IO(Completion c) { return IOResult(IOCompletions::Single(std::move(c))); }

  bool is_done() const { return v_.index() == 0; }
  bool is_io() const { return v_.index() == 1; }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  IOCompletions& io() & { return std::get<1>(v_); }
  IOCompletions&& io() && { return std::get<1>(std::move(v_)); }

 private:
  template <std::size_t I, class V>
  IOResult(std::in_place_index_t<I> i, V&& v) : v_(i, std::forward<V>(v)) {}
  std::variant<T, IOCompletions> v_;
};

template <>
class [[nodiscard]] IOResult<void> {
 public:
  IOResult() = default;  // Done
  IOResult(IOCompletions io) : io_(std::move(io)) {}
  static IOResult Done() { return IOResult(); }
  static IOResult IO(Completion c) { return IOResult(IOCompletions::Single(std::move(c))); }
  bool is_done() const { return !io_.has_value(); }
  bool is_io() const { return io_.has_value(); }
  void value() const {}
  IOCompletions& io() & { return *io_; }
  IOCompletions&& io() && { return std::move(*io_); }

 private:
  std::optional<IOCompletions> io_;
};

}  // namespace qorda_core::io

// For an IOResult<T>: returns its completions from the enclosing resumable
// operation when it is IO, else yields the value.
#define RETURN_IF_IO(expr)                                       \
  ({                                                             \
    auto&& qorda_io_r_ = (expr);                                 \
    if (qorda_io_r_.is_io()) return std::move(qorda_io_r_).io(); \
    std::move(qorda_io_r_).value();                              \
  })

// For a VResult<IOResult<T>>: returns an error or the completions from the
// enclosing resumable operation, else yields the finished value.
#define TRY_IO(expr)                                                                     \
  ({                                                                                     \
    auto&& qorda_try_io_r_ = (expr);                                                     \
    if (!qorda_try_io_r_.ok()) return ::ombry::err(std::move(qorda_try_io_r_).error());  \
    if (qorda_try_io_r_.value().is_io()) return std::move(qorda_try_io_r_.value()).io(); \
    std::move(qorda_try_io_r_.value()).value();                                          \
  })

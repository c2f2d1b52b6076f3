// Runs one function over a list of items, on the calling thread or on a
// pool of named worker threads, and returns the results in item order.
// Copies of a pool executor share the pool; its threads end with the last
// copy. On the pool, `f` runs on several threads at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "fulltext/error.h"

namespace ombry::fulltext {

class ThreadPool {
 public:
  ~ThreadPool();
  static Result<std::shared_ptr<ThreadPool>, TindrelError> create(size_t n,
                                                                  const std::string& prefix);
  void spawn(std::function<void()> task);
  size_t num_threads() const { return threads_.size(); }
  // The names the threads were given (the platform may cut them to 15 bytes).
  const std::vector<std::string>& thread_names() const { return names_; }

 private:
  ThreadPool() = default;
  void run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
  std::vector<std::string> names_;
};

class Executor {
 public:
  Executor() = default;  // single thread
  static Result<Executor, TindrelError> multi_thread(size_t n, const std::string& prefix) {
    auto pool = TRY(ThreadPool::create(n, prefix));
    Executor e;
    e.pool_ = std::move(pool);
    return e;
  }
  bool is_single_thread() const { return pool_ == nullptr; }
  const std::shared_ptr<ThreadPool>& pool() const { return pool_; }

  template <class R, class T, class F>
  Result<std::vector<R>, TindrelError> map(F&& f, std::vector<T> items) const {
    std::vector<R> out;
    if (!pool_) {
      for (auto& it : items) out.push_back(TRY(f(std::move(it))));
      return out;
    }
    const size_t n = items.size();
    struct Shared {
      std::mutex mu;
      std::condition_variable cv;
      size_t done = 0;
      std::vector<std::pair<size_t, Result<R, TindrelError>>> results;  // completion order
    };
    auto shared = std::make_shared<Shared>();
    for (size_t i = 0; i < n; ++i) {
      pool_->spawn([shared, i, &f, item = std::move(items[i])]() mutable {
        auto r = f(std::move(item));
        std::lock_guard g(shared->mu);
        shared->results.emplace_back(i, std::move(r));
        ++shared->done;
        shared->cv.notify_all();
      });
    }
    std::unique_lock lk(shared->mu);
    shared->cv.wait(lk, [&] { return shared->done == n; });
    std::vector<std::optional<R>> slots(n);
    for (auto& [i, r] : shared->results) {
      if (!r.ok()) return err(std::move(r).error());
      slots[i] = std::move(r).value();
    }
    for (auto& s : slots) {
      if (!s) return err(TindrelError::internal_error("One of the mapped execution failed."));
      out.push_back(std::move(*s));
    }
    return out;
  }

 private:
  std::shared_ptr<ThreadPool> pool_;
};

}  // namespace ombry::fulltext

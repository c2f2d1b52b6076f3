#include "fulltext/executor.h"

#include <pthread.h>

namespace ombry::fulltext {

Result<std::shared_ptr<ThreadPool>, TindrelError> ThreadPool::create(size_t n,
                                                                     const std::string& prefix) {
  auto pool = std::shared_ptr<ThreadPool>(new ThreadPool());
  for (size_t i = 0; i < n; ++i) {
    std::string name = prefix + std::to_string(i);
    try {
      pool->threads_.emplace_back([p = pool.get()] { p->run(); });
    } catch (const std::system_error& e) {
      return err(TindrelError::system_error(e.what()));
    }
    // Thread names are cut to 15 bytes by the platform.
    pthread_setname_np(pool->threads_.back().native_handle(), name.substr(0, 15).c_str());
    pool->names_.push_back(std::move(name));
  }
  return pool;
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::spawn(std::function<void()> task) {
  {
    std::lock_guard g(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void ThreadPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace ombry::fulltext

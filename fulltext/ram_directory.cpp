#include "fulltext/ram_directory.h"

#include <cstdio>

namespace ombry::fulltext {

struct RamDirectory::State {
  Mode mode;
  mutable std::mutex mu;
  std::map<std::string, OwnedBytes> files;
  std::vector<std::weak_ptr<const std::function<void()>>> watchers;
};

namespace {

// Writes into a private buffer and publishes it under the name on flush.
class RamWriter final : public TerminatingWrite {
 public:
  RamWriter(std::shared_ptr<RamDirectory::State> state, std::string path)
      : state_(std::move(state)), path_(std::move(path)) {}
  Result<size_t, IoError> write(std::span<const uint8_t> buf) override {
    data_.insert(data_.end(), buf.begin(), buf.end());
    return buf.size();
  }
  Result<void, IoError> flush() override {
    std::lock_guard g(state_->mu);
    state_->files[path_] = OwnedBytes::copy_of(data_);
    return {};
  }
  Result<void, IoError> terminate_ref(TerminateToken) override { return flush(); }

 private:
  std::shared_ptr<RamDirectory::State> state_;
  std::string path_;
  std::vector<uint8_t> data_;
};

}  // namespace

RamDirectory::RamDirectory(Mode mode) : state_(std::make_shared<State>()) { state_->mode = mode; }

std::unique_ptr<Directory> RamDirectory::box_clone() const {
  return std::unique_ptr<Directory>(new RamDirectory(state_));
}

std::string RamDirectory::debug() const {
  std::lock_guard g(state_->mu);
  return "RamDirectory { files: " + std::to_string(state_->files.size()) + " }";
}

std::string RamDirectory::identity() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "ram:%p", static_cast<const void*>(state_.get()));
  return buf;
}

Result<std::shared_ptr<const FileHandle>, OpenReadError> RamDirectory::get_file_handle(
    const std::string& path) const {
  std::lock_guard g(state_->mu);
  auto it = state_->files.find(path);
  if (it == state_->files.end()) return err(OpenReadError::does_not_exist(path));
  return std::shared_ptr<const FileHandle>(std::make_shared<const BytesFileHandle>(it->second));
}

Result<void, DeleteError> RamDirectory::delete_file(const std::string& path) const {
  std::lock_guard g(state_->mu);
  if (state_->files.erase(path) == 0) return err(DeleteError::does_not_exist(path));
  return {};
}

Result<bool, OpenReadError> RamDirectory::exists(const std::string& path) const {
  std::lock_guard g(state_->mu);
  return state_->files.count(path) != 0;
}

Result<std::unique_ptr<WriteHandle>, OpenWriteError> RamDirectory::open_write(
    const std::string& path) const {
  {
    std::lock_guard g(state_->mu);
    auto [it, inserted] = state_->files.try_emplace(path);
    if (!inserted) {
      if (state_->mode == Mode::RefuseExisting) return err(OpenWriteError::already_exists(path));
      it->second = OwnedBytes::empty();
    }
  }
  return std::make_unique<WriteHandle>(std::make_unique<RamWriter>(state_, path), 8192);
}

Result<std::vector<uint8_t>, OpenReadError> RamDirectory::atomic_read(
    const std::string& path) const {
  std::lock_guard g(state_->mu);
  auto it = state_->files.find(path);
  if (it == state_->files.end()) return err(OpenReadError::does_not_exist(path));
  return it->second.to_vec();
}

Result<void, IoError> RamDirectory::atomic_write(const std::string& path,
                                                 std::span<const uint8_t> data) const {
  std::vector<std::shared_ptr<const std::function<void()>>> to_run;
  {
    std::lock_guard g(state_->mu);
    state_->files[path] = OwnedBytes::copy_of(data);
    if (path == "meta.json") {
      for (auto& w : state_->watchers)
        if (auto cb = w.lock()) to_run.push_back(std::move(cb));
    }
  }
  for (auto& cb : to_run) (*cb)();
  return {};
}

Result<WatchHandle, TindrelError> RamDirectory::watch(WatchCallback callback) const {
  std::lock_guard g(state_->mu);
  state_->watchers.push_back(callback);
  return WatchHandle(std::move(callback));
}

std::vector<std::string> RamDirectory::list() const {
  std::lock_guard g(state_->mu);
  std::vector<std::string> out;
  for (const auto& [name, _] : state_->files) out.push_back(name);
  return out;
}

size_t RamDirectory::total_mem_usage() const {
  std::lock_guard g(state_->mu);
  size_t n = 0;
  for (const auto& [_, b] : state_->files) n += b.len();
  return n;
}

}  // namespace ombry::fulltext

#include "fulltext/managed_directory.h"

#include <mutex>

#include "common/log.h"
#include "fulltext/footer.h"
#include "fulltext/json_util.h"

namespace ombry::fulltext {

namespace {

constexpr const char* kManagedFile = ".managed.json";
constexpr const char* kManagedDirectoryTarget = "tindrel::directory::managed_directory";

bool is_unmanaged(const std::string& path) {
  return json_util::is_valid_utf8(path) && !path.empty() && path[0] == '.';
}

// A footed slice as a file handle: reads land in the body.
class SliceHandle final : public FileHandle {
 public:
  explicit SliceHandle(FileSlice s) : s_(std::move(s)) {}
  size_t len() const override { return s_.len(); }
  Result<OwnedBytes, IoError> read_bytes(ByteRange r) const override {
    return s_.read_bytes_slice(r);
  }
  std::string debug() const override { return s_.debug(); }

 private:
  FileSlice s_;
};

}  // namespace

Result<ManagedDirectory, TindrelError> ManagedDirectory::wrap(
    std::unique_ptr<Directory> directory) {
  auto meta = std::make_shared<MetaInformation>();
  auto content = directory->atomic_read(kManagedFile);
  if (content.ok()) {
    std::string text = json_util::utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(content->data()), content->size()));
    auto parsed = json_util::parse_strict(text);
    auto fail = [&](const std::string& why) {
      return TindrelError(DataCorruption::in_file(
          kManagedFile, "Managed file cannot be deserialized: " + debug_quote(why) + ". "));
    };
    if (!parsed.ok()) return err(fail(parsed.error().message));
    if (!parsed->is_array()) return err(fail(json_util::type_error(*parsed, "a sequence").message));
    for (const auto& v : *parsed) {
      if (!v.is_string()) return err(fail(json_util::type_error(v, "a string").message));
      meta->managed_paths.insert(v.get<std::string>());
    }
  } else if (content.error().kind == OpenReadError::Kind::IncompatibleIndex) {
    return err(TindrelError(*content.error().incompatibility));
  } else if (content.error().kind != OpenReadError::Kind::FileDoesNotExist) {
    return err(TindrelError(content.error()));
  }
  return ManagedDirectory(std::move(directory), std::move(meta));
}

std::unique_ptr<Directory> ManagedDirectory::box_clone() const {
  return std::unique_ptr<Directory>(new ManagedDirectory(directory_->box_clone(), meta_));
}

std::string ManagedDirectory::debug() const {
  std::shared_lock g(meta_->mu);
  return "ManagedDirectory { directory: " + directory_->debug() +
         ", meta_informations: MetaInformation { managed_paths: " +
         std::to_string(meta_->managed_paths.size()) + " } }";
}

std::set<std::string> ManagedDirectory::managed_paths() const {
  std::shared_lock g(meta_->mu);
  return meta_->managed_paths;
}

Result<void, IoError> ManagedDirectory::save_managed_paths() const {
  std::string buf;
  buf.reserve(128);
  buf += '[';
  bool first = true;
  for (const auto& p : meta_->managed_paths) {
    if (!json_util::is_valid_utf8(p)) {
      return err(IoError{IoErrorKind::InvalidData, "path contains invalid UTF-8 characters"});
    }
    if (!first) buf += ',';
    first = false;
    buf += json_util::Json(p).dump();
  }
  buf += "]\n";
  return directory_->atomic_write(
      kManagedFile,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
}

Result<void, IoError> ManagedDirectory::register_file_as_managed(const std::string& path) const {
  if (is_unmanaged(path)) return {};
  std::unique_lock g(meta_->mu);
  if (!meta_->managed_paths.insert(path).second) return {};
  TRY(save_managed_paths());
  if (meta_->managed_paths.size() == 1) TRY(directory_->sync_directory());
  return {};
}

Result<std::unique_ptr<WriteHandle>, OpenWriteError> ManagedDirectory::open_write(
    const std::string& path) const {
  auto reg = register_file_as_managed(path);
  if (!reg.ok()) return err(OpenWriteError::io(reg.error(), path));
  // The wrapped writer goes under the footer writer; its own buffer is empty
  // and is drained before its file is finished.
  auto inner = TRY(directory_->open_write(path));
  auto proxy = std::make_unique<FooterProxy>(std::move(inner));
  return std::make_unique<WriteHandle>(std::move(proxy), 8192);
}

Result<void, IoError> ManagedDirectory::atomic_write(const std::string& path,
                                                     std::span<const uint8_t> data) const {
  TRY(register_file_as_managed(path));
  return directory_->atomic_write(path, data);
}

Result<FileSlice, OpenReadError> ManagedDirectory::open_read(const std::string& path) const {
  FileSlice slice = TRY(directory_->open_read(path));
  auto split = Footer::extract_footer(slice);
  if (!split.ok()) return err(OpenReadError::io(split.error(), path));
  TRY(split->first.is_compatible());
  return split->second;
}

Result<std::shared_ptr<const FileHandle>, OpenReadError> ManagedDirectory::get_file_handle(
    const std::string& path) const {
  FileSlice s = TRY(open_read(path));
  return std::shared_ptr<const FileHandle>(std::make_shared<const SliceHandle>(std::move(s)));
}

Result<GarbageCollectionResult, TindrelError> ManagedDirectory::garbage_collect(
    const std::function<std::set<std::string>()>& living_files) const {
  OMBRY_LOG(info, kManagedDirectoryTarget, "Garbage collect");
  std::vector<std::string> to_delete;
  {
    std::shared_lock rg(meta_->mu);
    auto lock = acquire_lock(meta_lock());
    if (!lock.ok()) {
      OMBRY_LOG(error, kManagedDirectoryTarget, "Failed to acquire lock for GC");
      return err(TindrelError::lock_failure(lock.error(), std::nullopt));
    }
    const std::set<std::string> living = living_files();
    for (const auto& p : meta_->managed_paths)
      if (!living.count(p)) to_delete.push_back(p);
    // Leaving the scope releases the meta lock first, then the read lock.
  }
  GarbageCollectionResult result;
  for (const auto& p : to_delete) {
    auto r = directory_->delete_file(p);
    if (r.ok()) {
      OMBRY_LOG(info, kManagedDirectoryTarget, "Deleted " + debug_quote(p));
      result.deleted_files.push_back(p);
    } else if (r.error().kind == DeleteError::Kind::FileDoesNotExist) {
      result.deleted_files.push_back(p);
    } else {
      OMBRY_LOG(error, kManagedDirectoryTarget, "Failed to delete " + debug_quote(p));
      result.failed_to_delete_files.push_back(p);
    }
  }
  if (result.deleted_files.empty()) return result;
  std::unique_lock wg(meta_->mu);
  for (const auto& p : result.deleted_files) meta_->managed_paths.erase(p);
  auto s = directory_->sync_directory();
  if (!s.ok()) return err(TindrelError(s.error()));
  auto w = save_managed_paths();
  if (!w.ok()) return err(TindrelError(w.error()));
  return result;
}

}  // namespace ombry::fulltext

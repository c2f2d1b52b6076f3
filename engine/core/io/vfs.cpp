#include "engine/core/io/vfs.h"

#include <string>

namespace qorda_core::io {

extern "C" void vfs_callback_fn(std::int32_t result, void* ctx) {
  Completion c = Completion::from_raw(static_cast<CompletionInner*>(ctx));
  c.callback(CompletionResult(result));
}

namespace {

VarloError ext(std::string text) { return VarloError::extension(std::move(text)); }

// Hands one counted reference to the extension as its context.
void* context_for(const Completion& c) { return Completion(c).into_raw(); }
// Takes back a reference the extension was given but will not return.
void reclaim(void* ctx) { (void)Completion::from_raw(static_cast<CompletionInner*>(ctx)); }

}  // namespace

VfsFileImpl::~VfsFileImpl() {
  if (file_ && vfs_ && vfs_->close) vfs_->close(file_);
}

VResult<void> VfsFileImpl::lock_file(bool exclusive) {
  std::int32_t rc = vfs_->lock(file_, exclusive);
  if (rc != 0) return ombry::err(ext(std::string(result_code_text(rc))));
  return {};
}

VResult<void> VfsFileImpl::unlock_file() {
  if (!vfs_) return ombry::err(ext("VFS is null"));
  std::int32_t rc = vfs_->unlock(file_);
  if (rc != 0) return ombry::err(ext(std::string(result_code_text(rc))));
  return {};
}

VResult<Completion> VfsFileImpl::pread(std::uint64_t pos, Completion c) {
  if (!vfs_) {
    c.complete(-1);
    return ombry::err(ext("VFS is null"));
  }
  const BufferRef& buf = c.read_buffer();
  auto out = buf->as_mut_slice();
  void* ctx = context_for(c);
  if (!result_code_ok(vfs_->read(file_, out.data(), out.size(), pos, vfs_callback_fn, ctx))) {
    reclaim(ctx);
    return ombry::err(ext("pread failed"));
  }
  return c;
}

VResult<Completion> VfsFileImpl::pwrite(std::uint64_t pos, BufferRef buf, Completion c) {
  if (c.is_null()) fatal("completion inner should be initialized");
  if (!vfs_) {
    c.complete(-1);
    return ombry::err(ext("VFS is null"));
  }
  void* ctx = context_for(c);
  // `buf` stays alive here until the completion holds it.
  if (!result_code_ok(vfs_->write(file_, buf->data(), buf->len(), pos, vfs_callback_fn, ctx))) {
    reclaim(ctx);
    return ombry::err(ext("pwrite failed"));
  }
  c.keep_write_buffer_alive(std::move(buf));
  return c;
}

VResult<Completion> VfsFileImpl::sync(Completion c, std::uint8_t) {
  if (c.is_null()) fatal("completion inner should be initialized");
  if (!vfs_) {
    c.complete(-1);
    return ombry::err(ext("VFS is null"));
  }
  void* ctx = context_for(c);
  if (!result_code_ok(vfs_->sync(file_, vfs_callback_fn, ctx))) {
    reclaim(ctx);
    return ombry::err(ext("sync failed"));
  }
  return c;
}

VResult<std::uint64_t> VfsFileImpl::size() {
  if (!vfs_) return ombry::err(ext("VFS is null"));
  std::int64_t n = vfs_->size(file_);
  if (n < 0) return ombry::err(ext("size failed"));
  return static_cast<std::uint64_t>(n);
}

VResult<Completion> VfsFileImpl::truncate(std::uint64_t len, Completion c) {
  if (c.is_null()) fatal("completion inner should be initialized");
  if (!vfs_) {
    c.complete(-1);
    return ombry::err(ext("VFS is null"));
  }
  void* ctx = context_for(c);
  if (!result_code_ok(vfs_->truncate(file_, len, vfs_callback_fn, ctx))) {
    reclaim(ctx);
    return ombry::err(ext("truncate failed"));
  }
  return c;
}

VResult<FileRef> VfsMod::open_file(std::string_view path, OpenFlags flags, bool direct) {
  if (path.find('\0') != std::string_view::npos)
    return ombry::err(ext("Failed to convert path to CString"));
  if (!vfs_ || !vfs_->open) return ombry::err(ext("VFS is null"));
  std::string p(path);
  void* f = vfs_->open(vfs_, p.c_str(), static_cast<std::int32_t>(flags), direct);
  if (!f) return ombry::err(ext("File not found"));
  return FileRef(std::make_shared<VfsFileImpl>(f, vfs_));
}

VResult<void> VfsMod::remove_file(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return ombry::err(ext("Failed to convert path to CString"));
  if (!vfs_ || !vfs_->remove) return ombry::err(VarloError::internal("unsupported operation"));
  const std::string p(path);
  const std::int32_t rc = vfs_->remove(vfs_, p.c_str());
  if (rc != 0) return ombry::err(ext(std::string(result_code_text(rc))));
  return {};
}

VResult<void> VfsMod::step() {
  if (!vfs_) return ombry::err(ext("VFS is null"));
  if (!vfs_->run_once) return {};
  std::int32_t rc = vfs_->run_once(vfs_);
  if (rc != 0) return ombry::err(ext(std::string(result_code_text(rc))));
  return {};
}

std::int64_t VfsMod::generate_random_number() {
  if (!vfs_) return -1;
  if (!vfs_->random_number) return IO::generate_random_number();
  return vfs_->random_number(vfs_);
}

}  // namespace qorda_core::io

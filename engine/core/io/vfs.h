// Files of an extension's virtual file system. Each operation forwards to
// the extension's C callback with its own file handle; operations that take
// a completion hand the extension `vfs_callback_fn` and a context standing
// for one counted reference to the completion, which the extension gives
// back by calling the function exactly once (during the call or later, on
// any thread). For read, write, sync and truncate the result codes OK, EOF
// and RowID mean accepted; any other code is a refusal, after which the
// extension must not call back.
//
// VfsMod is the back-end over such a record: it opens files through the
// record and its `step` calls the extension's progress routine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/core/error/result_code.h"
#include "engine/core/io/io.h"

namespace qorda_core::io {

// The 32-bit result code of the extension interface: the engine's one table.
using ResultCode = qorda_core::ResultCode;
using qorda_core::result_code_text;
// Success: OK, EOF and RowID.
inline bool result_code_ok(std::int32_t code) { return code == 0 || code == 15 || code == 17; }

extern "C" {
// Called by the extension once per accepted operation.
typedef void (*VfsCompletionFn)(std::int32_t result, void* ctx);

// The file callbacks of an extension's VFS record.
struct VfsRecord {
  void* (*open)(const VfsRecord* vfs, const char* path, std::int32_t flags, bool direct);
  void (*close)(void* file);
  std::int32_t (*read)(void* file, std::uint8_t* buf, std::size_t len, std::uint64_t offset,
                       VfsCompletionFn cb, void* ctx);
  std::int32_t (*write)(void* file, const std::uint8_t* buf, std::size_t len, std::uint64_t offset,
                        VfsCompletionFn cb, void* ctx);
  std::int32_t (*sync)(void* file, VfsCompletionFn cb, void* ctx);
  std::int32_t (*lock)(void* file, bool exclusive);
  std::int32_t (*unlock)(void* file);
  std::int64_t (*size)(void* file);
  std::int32_t (*truncate)(void* file, std::uint64_t len, VfsCompletionFn cb, void* ctx);
  // Lets the extension finish pending operations; may be null.
  std::int32_t (*run_once)(const VfsRecord* vfs);
  // The module's name (NUL-terminated) and its own context; either may be
  // null.
  const char* name;
  void* ctx;
  // Removes a file; null when the module cannot.
  std::int32_t (*remove)(const VfsRecord* vfs, const char* path);
  // A random number from the module; null leaves the back-end's default.
  std::int64_t (*random_number)(const VfsRecord* vfs);
};

// Finishes the completion behind `ctx` as a success with `result` as its
// count (whatever its sign) and releases the extension's reference.
void vfs_callback_fn(std::int32_t result, void* ctx);
}

class VfsFileImpl : public File {
 public:
  VfsFileImpl(void* file, const VfsRecord* vfs) : file_(file), vfs_(vfs) {}
  ~VfsFileImpl() override;

  VResult<void> lock_file(bool exclusive) override;
  VResult<void> unlock_file() override;
  VResult<Completion> pread(std::uint64_t pos, Completion c) override;
  VResult<Completion> pwrite(std::uint64_t pos, BufferRef buf, Completion c) override;
  VResult<Completion> sync(Completion c, std::uint8_t mode = 0) override;
  VResult<std::uint64_t> size() override;
  VResult<Completion> truncate(std::uint64_t len, Completion c) override;

 private:
  void* file_;
  const VfsRecord* vfs_;
};

class VfsMod : public IO {
 public:
  explicit VfsMod(const VfsRecord* vfs) : vfs_(vfs) {}

  VResult<FileRef> open_file(std::string_view path, OpenFlags flags, bool direct) override;
  // Through the record's remove: a refusal shows the code's text ("Not
  // Found" for 6); a record without one cannot remove.
  VResult<void> remove_file(std::string_view path) override;
  bool supports_shared_wal_coordination() const override { return false; }
  // "VFS is null" without a record; the progress routine's refusal as the
  // code's text.
  VResult<void> step() override;
  // -1 without a record; the record's random_number when it has one.
  std::int64_t generate_random_number() override;

 private:
  const VfsRecord* vfs_;
};

}  // namespace qorda_core::io

#include "engine/core/io/temp_file.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "engine/core/io/memory.h"
#include "engine/core/io/unix.h"

namespace qorda_core::io {

VResult<TempFile> TempFile::create(IO& io) {
  const char* env = std::getenv("TMPDIR");
  std::string base = env && *env ? env : "/tmp";
  std::string tmpl = base + "/.tmpXXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr)
    return ombry::err(VarloError::completion(CompletionError::io_from_errno(errno, "tempdir")));
  std::string dir = tmpl;
  auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  std::string path = dir + "/" + kTempFileName;
  if (!unix_detail::valid_utf8(path)) {
    cleanup();
    return ombry::err(VarloError::internal("temp file path is not valid UTF-8"));
  }
  auto file = io.open_file(path, OpenFlags::Create, false);
  if (!file.ok()) {
    cleanup();
    return ombry::err(std::move(file).error());
  }
  return TempFile(std::move(dir), std::move(file).value());
}

VResult<TempFile> TempFile::with_temp_store(IO& io, TempStore store) {
  if (store == TempStore::Memory) {
    MemoryIO mem;
    FileRef f = TRY(mem.open_file(kTempFileName, OpenFlags::Create, false));
    return TempFile(std::nullopt, std::move(f));  // the file outlives its back-end's table
  }
  return create(io);
}

TempFile::TempFile(TempFile&& o) noexcept : dir_(std::move(o.dir_)), file_(std::move(o.file_)) {
  o.dir_.reset();
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    release();
    dir_ = std::move(o.dir_);
    file_ = std::move(o.file_);
    o.dir_.reset();
  }
  return *this;
}

TempFile::~TempFile() { release(); }

void TempFile::release() {
  file_.reset();  // close (and unlock) before the directory goes
  if (dir_) {
    std::error_code ec;
    std::filesystem::remove_all(*dir_, ec);
    dir_.reset();
  }
}

}  // namespace qorda_core::io

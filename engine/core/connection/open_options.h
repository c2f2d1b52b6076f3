// Database file names as ATTACH takes them: a plain path, or a URI filename
// "file:[//authority]path[?key=value&...][#fragment]" whose query chooses
// the open mode, the I/O back-end, page encryption and the permissions of a
// new file. Parsing does no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error/error.h"

namespace qorda_core {

enum class OpenMode : std::uint8_t { ReadOnly = 0, ReadWrite = 1, Memory = 2, ReadWriteCreate = 3 };
enum class CacheMode : std::uint8_t { Private = 0, Shared = 1 };

struct OpenOptions {
  std::string path;
  std::optional<std::string> vfs;
  OpenMode mode = OpenMode::ReadWriteCreate;
  CacheMode cache = CacheMode::Private;
  bool immutable = false;
  std::optional<std::string> modeof;
  std::optional<std::string> cipher;
  std::optional<std::string> hexkey;

  // A name that is not a URI is the path itself with every default. Fails
  // with InvalidArgument for an unknown mode or an authority other than ""
  // and "localhost".
  static VResult<OpenOptions> parse(std::string_view name);
};

}  // namespace qorda_core

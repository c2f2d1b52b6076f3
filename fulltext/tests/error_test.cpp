#include <gtest/gtest.h>

#include "fulltext/error.h"

namespace ombry::fulltext {
namespace {

TEST(TindrelError, DisplayTexts) {
  Incompatibility fmt{Incompatibility::FormatMismatch{{0, 26, 1, 7}, {0, 20, 4, 3}}};
  const std::string fmt_text =
      "Library version: 7, index version: 3. Change tindrel to a version compatible with index "
      "format 3 (e.g. 0.20.x) and rebuild your project.";
  struct Case {
    TindrelError error;
    std::string display;
  } cases[] = {
      {TindrelError::lock_failure(LockError::busy(), std::nullopt),
       "Failed to acquire Lockfile: LockBusy. None"},
      {TindrelError::lock_failure(LockError::busy(), "why"),
       "Failed to acquire Lockfile: LockBusy. Some(\"why\")"},
      {OpenReadError::does_not_exist("x.idx"),
       "Failed to open file for read: 'FileDoesNotExist(\"x.idx\")'"},
      {fmt, fmt_text},
      {OpenReadError::incompatible(fmt),
       "Failed to open file for read: 'IncompatibleIndex(" + fmt_text + ")'"},
      {DataCorruption::comment_only("description"),
       "Data corrupted: 'Data corruption: description.'"},
      {DataCorruption::in_file("meta.json", "description"),
       "Data corrupted: 'Data corruption (in file `\"meta.json\"`): description.'"},
      {TindrelError::system_error("x"), "System error.'x'"},
      {TindrelError::index_already_exists(), "Index already exists"},
      {TindrelError::poisoned(), "A thread holding the locked panicked and poisoned the lock"},
      {TindrelError::field_not_found("title"), "The field does not exist: 'title'"},
      {TindrelError::invalid_argument("a"), "An invalid argument was passed: 'a'"},
      {TindrelError::error_in_thread("t"), "An error occurred in a thread: 't'"},
      {TindrelError::index_builder_missing_argument("schema"),
       "Missing required index builder argument when open/create index: 'schema'"},
      {TindrelError::schema_error("s"), "Schema error: 's'"},
      {TindrelError::internal_error("i"), "Internal error: 'i'"},
      {IoError::other("disk gone"), "An IO error occurred: 'disk gone'"},
      {OpenWriteError::already_exists("a"),
       "Failed to open file for write: 'FileAlreadyExists(\"a\")'"},
      {OpenDirectoryError{OpenDirectoryError::Kind::DoesNotExist, "/d", nullptr},
       "Failed to open the directory: 'DoesNotExist(\"/d\")'"},
      {DeserializeError{DeserializeError::Kind::Custom, {}, {}, nullptr, "bare", 0, 0},
       "Deserialize error: bare"},
      {DeserializeError{DeserializeError::Kind::TypeMismatch,
                        ValueType::U64,
                        ValueType::Bool,
                        nullptr,
                        {},
                        0,
                        0},
       "Deserialize error: Type Mismatch: Expected U64 but found Bool"},
      {DeserializeError{
           DeserializeError::Kind::UnsupportedType, ValueType::JSONObject, {}, nullptr, {}, 0, 0},
       "Deserialize error: Unsupported Type: JSONObject cannot be deserialized from the given "
       "visitor"},
      {DeserializeError{DeserializeError::Kind::UnsupportedVersion, {}, {}, nullptr, {}, 3, 2},
       "Deserialize error: Version 3, Max version supported: 2"},
      {AggregationError{AggregationError::Kind::MemoryExceeded, {}, 10, 20},
       "Aborting aggregation because memory limit was exceeded. Limit: 10, Current: 20"},
      {AggregationError{AggregationError::Kind::InvalidRequest, "bad", 0, 0},
       "InvalidRequest: bad"},
      {Incompatibility{Incompatibility::CompressorMismatch{"lz4", "zstd"}},
       "Library was compiled with \"lz4\" compression, index was compressed with \"zstd\". "
       "Change the feature flag to \"zstd\" and rebuild the library"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

TEST(TindrelError, DebugForms) {
  EXPECT_EQ(TindrelError::field_not_found("title").debug(), "FieldNotFound(\"title\")");
  EXPECT_EQ(TindrelError::lock_failure(LockError::busy(), std::nullopt).debug(),
            "LockFailure(LockBusy, None)");
  EXPECT_EQ(TindrelError::poisoned().debug(), "Poisoned");
  EXPECT_EQ(TindrelError(OpenReadError::io(IoError::other("m"), "x.idx")).debug(),
            "OpenReadError(IoError { io_error: IoError { kind: Other, message: \"m\" }, "
            "filepath: \"x.idx\" })");
  EXPECT_EQ(debug_quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

}  // namespace
}  // namespace ombry::fulltext

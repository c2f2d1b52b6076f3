// Errors crossing between the SQL engine and the full-text engine keep
// their kind: an engine error that travelled through the full-text engine
// (inside the directory's I/O error, however the full-text engine wrapped
// it) comes back as itself; the full-text engine's own damaged-data errors
// come back as a corrupt database, everything else as an internal error.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/index_method/fts_error.h"

namespace qorda_core::index_method {
namespace {

namespace ft = ombry::fulltext;

TEST(FtsErrorBoundary, AnEngineErrorComesBackAsItself) {
  struct Case {
    VarloError error;
    ft::IoErrorKind seen_as;
    const char* text;
  };
  const std::vector<Case> cases = {
      {VarloError::corrupt("page 7 is not a B-tree page"), ft::IoErrorKind::InvalidData,
       "Corrupt database: page 7 is not a B-tree page"},
      {VarloError::not_a_db(), ft::IoErrorKind::InvalidData, "File is not a database"},
      {VarloError::completion(CompletionError::io(IoErrorKind::PermissionDenied, "pread")),
       ft::IoErrorKind::Other, "I/O error (pread): permission denied"},
      {VarloError::completion(CompletionError::short_read(9, 4096, 100)), ft::IoErrorKind::Other,
       nullptr},
      {VarloError::busy(), ft::IoErrorKind::Other, "Database is busy"},
      {VarloError::internal("cursor not initialized"), ft::IoErrorKind::Other,
       "Internal error: cursor not initialized"},
  };
  for (const auto& c : cases) {
    const std::string text = c.error.to_string();
    if (c.text) {
      EXPECT_EQ(text, c.text);
    }
    const ft::IoError io = fts_io_error_from_engine(c.error);
    EXPECT_EQ(io.kind, c.seen_as) << text;
    // The full-text engine shows the engine's own text.
    EXPECT_EQ(io.message, text);
    // However it comes back: the I/O error alone, as the full-text engine's
    // I/O error, or inside a failed open of a file; a step prefix is not
    // put in front of a text that is not the full-text engine's.
    EXPECT_EQ(fts_engine_error("FTS: failed to preload metadata file meta.json: ", io), c.error)
        << text;
    EXPECT_EQ(fts_engine_error("FTS search error: ", ft::TindrelError(io)), c.error) << text;
    EXPECT_EQ(fts_engine_error("", ft::TindrelError(ft::OpenReadError::io(io, "meta.json"))),
              c.error)
        << text;
  }
}

TEST(FtsErrorBoundary, TheFullTextEnginesOwnErrorsTakeTheKindOfWhatHappened) {
  struct Case {
    ft::TindrelError error;
    VarloError::Kind kind;
    const char* text;  // after "<kind's prefix>FTS search error: "
  };
  const std::vector<Case> cases = {
      {ft::TindrelError(ft::DataCorruption::in_file("meta.json",
                                                    "Meta file does not contain "
                                                    "valid utf8 file")),
       VarloError::Kind::Corrupt,
       "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Meta file does not contain "
       "valid utf8 file.'"},
      {ft::TindrelError(ft::IoError(ft::IoErrorKind::UnexpectedEof, "range exceeds file length")),
       VarloError::Kind::Corrupt, "An IO error occurred: 'range exceeds file length'"},
      {ft::TindrelError(ft::IoError(ft::IoErrorKind::InvalidData, "malformed chunk record")),
       VarloError::Kind::Corrupt, "An IO error occurred: 'malformed chunk record'"},
      {ft::TindrelError(ft::OpenReadError::io(
           ft::IoError(ft::IoErrorKind::InvalidData, "malformed chunk record"), "a.idx")),
       VarloError::Kind::Corrupt, nullptr},
      {ft::TindrelError(ft::IoError(ft::IoErrorKind::NotFound, "file not in catalog: a.idx")),
       VarloError::Kind::InternalError, "An IO error occurred: 'file not in catalog: a.idx'"},
      {ft::TindrelError::invalid_argument("bad"), VarloError::Kind::InternalError,
       "An invalid argument was passed: 'bad'"},
      {ft::TindrelError::lock_failure(ft::LockError::busy(), std::nullopt),
       VarloError::Kind::InternalError, nullptr},
  };
  for (const auto& c : cases) {
    const VarloError got = fts_engine_error("FTS search error: ", c.error);
    EXPECT_EQ(got.kind(), c.kind) << c.error.display();
    const std::string prefix =
        c.kind == VarloError::Kind::Corrupt ? "Corrupt database: " : "Internal error: ";
    EXPECT_EQ(got.to_string(), prefix + "FTS search error: " + c.error.display());
    if (c.text) {
      EXPECT_EQ(c.error.display(), c.text);
    }
  }
  // The directory's own I/O errors, with no engine error inside.
  EXPECT_EQ(
      fts_engine_error("FTS: failed to preload metadata file meta.json: ",
                       ft::IoError(ft::IoErrorKind::UnexpectedEof, "range exceeds file length"))
          .to_string(),
      "Corrupt database: FTS: failed to preload metadata file meta.json: range exceeds file "
      "length");
  EXPECT_EQ(fts_engine_error("FTS: failed to preload metadata file meta.json: ",
                             ft::IoError(ft::IoErrorKind::Other, "no record at cursor"))
                .to_string(),
            "Internal error: FTS: failed to preload metadata file meta.json: no record at cursor");
}

}  // namespace
}  // namespace qorda_core::index_method

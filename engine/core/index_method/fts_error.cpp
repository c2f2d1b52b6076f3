#include "engine/core/index_method/fts_error.h"

#include <memory>

namespace qorda_core::index_method {

namespace ft = ombry::fulltext;

namespace {

struct EngineCause final : ft::ForeignCause {
  explicit EngineCause(VarloError e) : error(std::move(e)) {}
  VarloError error;
};

// The I/O error a full-text error carries, directly or inside a failed open.
const ft::IoError* fts_carried_io_error(const ft::TindrelError& e) {
  if (const ft::IoError* io = e.io_error()) return io;
  if (const ft::OpenReadError* open = e.open_read_error()) return open->io_error.get();
  return nullptr;
}

const VarloError* fts_engine_cause(const ft::IoError& io) {
  const auto* engine = dynamic_cast<const EngineCause*>(io.cause.get());
  return engine ? &engine->error : nullptr;
}

bool fts_damaged_data(const ft::IoError& io) {
  return io.kind == ft::IoErrorKind::InvalidData || io.kind == ft::IoErrorKind::UnexpectedEof;
}

}  // namespace

ft::IoError fts_io_error_from_engine(const VarloError& e) {
  const bool damaged =
      e.kind() == VarloError::Kind::Corrupt || e.kind() == VarloError::Kind::NotADB;
  return ft::IoError(damaged ? ft::IoErrorKind::InvalidData : ft::IoErrorKind::Other, e.to_string(),
                     std::make_shared<const EngineCause>(e));
}

VarloError fts_engine_error(const std::string& prefix, const ft::TindrelError& e) {
  const ft::IoError* io = fts_carried_io_error(e);
  if (io) {
    if (const VarloError* engine = fts_engine_cause(*io)) return *engine;
  }
  if (e.kind() == ft::TindrelError::Kind::DataCorruption || (io && fts_damaged_data(*io))) {
    return VarloError::corrupt(prefix + e.display());
  }
  return VarloError::internal(prefix + e.display());
}

VarloError fts_engine_error(const std::string& prefix, const ft::IoError& e) {
  if (const VarloError* engine = fts_engine_cause(e)) return *engine;
  if (fts_damaged_data(e)) return VarloError::corrupt(prefix + e.message);
  return VarloError::internal(prefix + e.message);
}

VarloError fts_query_error(const ft::QueryParserError& e) {
  if (e.offset) {
    return VarloError::parse("full-text query does not parse at offset " +
                             std::to_string(*e.offset) + ": " + e.display());
  }
  return VarloError::parse("full-text query: " + e.display());
}

}  // namespace qorda_core::index_method

#include "fulltext/error.h"

#include <cstdio>
#include <cstdlib>

#include "common/quote.h"

namespace ombry::fulltext {

void fatal(std::string_view message) {
  std::fprintf(stderr, "fulltext: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

std::string debug_quote(std::string_view text) {
  return ombry::quote::backslashed(text, ombry::quote::Escapes::DebugHexNul);
}

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::AlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::Unsupported:
      return "Unsupported";
    case IoErrorKind::Other:
      return "Other";
  }
  return "Other";
}

std::string IoError::debug() const {
  return "IoError { kind: " + std::string(io_error_kind_name(kind)) +
         ", message: " + debug_quote(message) + " }";
}

namespace {

std::string io_debug(const SharedIoError& e) { return e ? e->debug() : "None"; }

}  // namespace

std::string DataCorruption::message() const {
  std::string out = "Data corruption";
  if (filepath) out += " (in file `" + debug_quote(*filepath) + "`)";
  out += ": " + description + ".";
  return out;
}

std::string Incompatibility::message() const {
  if (auto* c = std::get_if<CompressorMismatch>(&value)) {
    return "Library was compiled with " + debug_quote(c->engine_compressor) +
           " compression, index was compressed with " + debug_quote(c->found_compressor) +
           ". Change the feature flag to " + debug_quote(c->found_compressor) +
           " and rebuild the library";
  }
  const auto& f = std::get<FormatMismatch>(value);
  return "Library version: " + std::to_string(f.engine_version.index_format_version) +
         ", index version: " + std::to_string(f.found_version.index_format_version) +
         ". Change tindrel to a version compatible with index format " +
         std::to_string(f.found_version.index_format_version) + " (e.g. " +
         std::to_string(f.found_version.major) + "." + std::to_string(f.found_version.minor) +
         ".x) and rebuild your project.";
}

std::string OpenDirectoryError::debug() const {
  switch (kind) {
    case Kind::DoesNotExist:
      return "DoesNotExist(" + debug_quote(path) + ")";
    case Kind::NotADirectory:
      return "NotADirectory(" + debug_quote(path) + ")";
    case Kind::FailedToCreateTempDir:
      return "FailedToCreateTempDir(" + io_debug(io_error) + ")";
    case Kind::IoError:
      return "IoError { io_error: " + io_debug(io_error) +
             ", directory_path: " + debug_quote(path) + " }";
  }
  return {};
}

std::string OpenReadError::debug() const {
  switch (kind) {
    case Kind::FileDoesNotExist:
      return "FileDoesNotExist(" + debug_quote(filepath) + ")";
    case Kind::IoError:
      return "IoError { io_error: " + io_debug(io_error) + ", filepath: " + debug_quote(filepath) +
             " }";
    case Kind::IncompatibleIndex:
      return "IncompatibleIndex(" + (incompatibility ? incompatibility->message() : "") + ")";
  }
  return {};
}

std::string OpenWriteError::debug() const {
  if (kind == Kind::FileAlreadyExists) return "FileAlreadyExists(" + debug_quote(filepath) + ")";
  return "IoError { io_error: " + io_debug(io_error) + ", filepath: " + debug_quote(filepath) +
         " }";
}

std::string DeleteError::debug() const {
  if (kind == Kind::FileDoesNotExist) return "FileDoesNotExist(" + debug_quote(filepath) + ")";
  return "IoError { io_error: " + io_debug(io_error) + ", filepath: " + debug_quote(filepath) +
         " }";
}

std::string LockError::debug() const {
  if (kind == Kind::LockBusy) return "LockBusy";
  return "IoError(" + io_debug(io_error) + ")";
}

std::string_view value_type_name(ValueType t) {
  static constexpr std::string_view kNames[] = {
      "Null",  "String", "U64",  "I64",       "F64",   "DateTime", "Facet",
      "Bytes", "IpAddr", "Bool", "PreTokStr", "Array", "Object",   "JSONObject"};
  return kNames[static_cast<size_t>(t)];
}

std::string DeserializeError::display() const {
  switch (kind) {
    case Kind::UnsupportedType:
      return "Unsupported Type: " + std::string(value_type_name(expected)) +
             " cannot be deserialized from the given visitor";
    case Kind::TypeMismatch:
      return "Type Mismatch: Expected " + std::string(value_type_name(expected)) + " but found " +
             std::string(value_type_name(actual));
    case Kind::CorruptedValue:
      return "The value could not be read: " + (io_error ? io_error->message : std::string());
    case Kind::Custom:
      return text;
    case Kind::UnsupportedVersion:
      return "Version " + std::to_string(found_version) +
             ", Max version supported: " + std::to_string(max_version);
  }
  return {};
}

std::string DeserializeError::debug() const {
  switch (kind) {
    case Kind::UnsupportedType:
      return "UnsupportedType(" + std::string(value_type_name(expected)) + ")";
    case Kind::TypeMismatch:
      return "TypeMismatch { expected: " + std::string(value_type_name(expected)) +
             ", actual: " + std::string(value_type_name(actual)) + " }";
    case Kind::CorruptedValue:
      return "CorruptedValue(" + io_debug(io_error) + ")";
    case Kind::Custom:
      return "Custom(" + debug_quote(text) + ")";
    case Kind::UnsupportedVersion:
      return "UnsupportedVersion(" + std::to_string(found_version) + ", " +
             std::to_string(max_version) + ")";
  }
  return {};
}

std::string AggregationError::display() const {
  switch (kind) {
    case Kind::InternalError:
      return "InternalError: " + text;
    case Kind::InvalidRequest:
      return "InvalidRequest: " + text;
    case Kind::DateHistogramParseError:
      return "Date histogram parse error: " + text;
    case Kind::MemoryExceeded:
      return "Aborting aggregation because memory limit was exceeded. Limit: " +
             std::to_string(limit) + ", Current: " + std::to_string(current);
    case Kind::BucketLimitExceeded:
      return "Aborting aggregation because bucket limit was exceeded. Limit: " +
             std::to_string(limit) + ", Current: " + std::to_string(current);
  }
  return {};
}

std::string AggregationError::debug() const {
  switch (kind) {
    case Kind::InternalError:
      return "InternalError(" + debug_quote(text) + ")";
    case Kind::InvalidRequest:
      return "InvalidRequest(" + debug_quote(text) + ")";
    case Kind::DateHistogramParseError:
      return "DateHistogramParseError(" + debug_quote(text) + ")";
    case Kind::MemoryExceeded:
      return "MemoryLimitExceeded { limit: " + std::to_string(limit) +
             ", current: " + std::to_string(current) + " }";
    case Kind::BucketLimitExceeded:
      return "BucketLimitExceeded { limit: " + std::to_string(limit) +
             ", current: " + std::to_string(current) + " }";
  }
  return {};
}

std::string TindrelError::display() const {
  switch (kind_) {
    case Kind::AggregationError:
      return std::get<AggregationError>(payload_).display();
    case Kind::OpenDirectoryError:
      return "Failed to open the directory: '" + std::get<OpenDirectoryError>(payload_).debug() +
             "'";
    case Kind::OpenReadError:
      return "Failed to open file for read: '" + std::get<OpenReadError>(payload_).debug() + "'";
    case Kind::OpenWriteError:
      return "Failed to open file for write: '" + std::get<OpenWriteError>(payload_).debug() + "'";
    case Kind::IndexAlreadyExists:
      return "Index already exists";
    case Kind::LockFailure: {
      const auto& l = std::get<LockFailure>(payload_);
      return "Failed to acquire Lockfile: " + l.error.debug() + ". " +
             (l.why ? "Some(" + debug_quote(*l.why) + ")" : std::string("None"));
    }
    case Kind::IoError: {
      const auto& e = std::get<SharedIoError>(payload_);
      return "An IO error occurred: '" + (e ? e->message : std::string()) + "'";
    }
    case Kind::DataCorruption:
      return "Data corrupted: '" + std::get<DataCorruption>(payload_).message() + "'";
    case Kind::Poisoned:
      return "A thread holding the locked panicked and poisoned the lock";
    case Kind::FieldNotFound:
      return "The field does not exist: '" + std::get<std::string>(payload_) + "'";
    case Kind::InvalidArgument:
      return "An invalid argument was passed: '" + std::get<std::string>(payload_) + "'";
    case Kind::ErrorInThread:
      return "An error occurred in a thread: '" + std::get<std::string>(payload_) + "'";
    case Kind::IndexBuilderMissingArgument:
      return "Missing required index builder argument when open/create index: '" +
             std::get<std::string>(payload_) + "'";
    case Kind::SchemaError:
      return "Schema error: '" + std::get<std::string>(payload_) + "'";
    case Kind::SystemError:
      return "System error.'" + std::get<std::string>(payload_) + "'";
    case Kind::IncompatibleIndex:
      return std::get<Incompatibility>(payload_).message();
    case Kind::InternalError:
      return "Internal error: '" + std::get<std::string>(payload_) + "'";
    case Kind::DeserializeError:
      return "Deserialize error: " + std::get<DeserializeError>(payload_).display();
  }
  return {};
}

std::string TindrelError::debug() const {
  auto text = [&] { return "(" + debug_quote(std::get<std::string>(payload_)) + ")"; };
  switch (kind_) {
    case Kind::AggregationError:
      return "AggregationError(" + std::get<AggregationError>(payload_).debug() + ")";
    case Kind::OpenDirectoryError:
      return "OpenDirectoryError(" + std::get<OpenDirectoryError>(payload_).debug() + ")";
    case Kind::OpenReadError:
      return "OpenReadError(" + std::get<OpenReadError>(payload_).debug() + ")";
    case Kind::OpenWriteError:
      return "OpenWriteError(" + std::get<OpenWriteError>(payload_).debug() + ")";
    case Kind::IndexAlreadyExists:
      return "IndexAlreadyExists";
    case Kind::LockFailure: {
      const auto& l = std::get<LockFailure>(payload_);
      return "LockFailure(" + l.error.debug() + ", " +
             (l.why ? "Some(" + debug_quote(*l.why) + ")" : std::string("None")) + ")";
    }
    case Kind::IoError:
      return "IoError(" + io_debug(std::get<SharedIoError>(payload_)) + ")";
    case Kind::DataCorruption:
      return "DataCorruption(" + std::get<DataCorruption>(payload_).message() + ")";
    case Kind::Poisoned:
      return "Poisoned";
    case Kind::FieldNotFound:
      return "FieldNotFound" + text();
    case Kind::InvalidArgument:
      return "InvalidArgument" + text();
    case Kind::ErrorInThread:
      return "ErrorInThread" + text();
    case Kind::IndexBuilderMissingArgument:
      return "IndexBuilderMissingArgument" + text();
    case Kind::SchemaError:
      return "SchemaError" + text();
    case Kind::SystemError:
      return "SystemError" + text();
    case Kind::IncompatibleIndex:
      return "IncompatibleIndex(" + std::get<Incompatibility>(payload_).message() + ")";
    case Kind::InternalError:
      return "InternalError" + text();
    case Kind::DeserializeError:
      return "DeserializeError(" + std::get<DeserializeError>(payload_).debug() + ")";
  }
  return {};
}

const IoError* TindrelError::io_error() const {
  auto* p = std::get_if<SharedIoError>(&payload_);
  return p ? p->get() : nullptr;
}
const OpenReadError* TindrelError::open_read_error() const {
  return std::get_if<OpenReadError>(&payload_);
}
const LockError* TindrelError::lock_error() const {
  auto* p = std::get_if<LockFailure>(&payload_);
  return p ? &p->error : nullptr;
}
const DataCorruption* TindrelError::data_corruption() const {
  return std::get_if<DataCorruption>(&payload_);
}

}  // namespace ombry::fulltext

#include "engine/sdk/client/error.h"

namespace qorda_sdk::client {

Error Error::from_native(const rsapi::QordaError& e) {
  // The native kinds are numbered as the client's from Busy on.
  Error out(static_cast<Kind>(static_cast<std::uint8_t>(e.kind()) + 3), e.message());
  out.io_kind_ = e.io_kind();
  out.io_detail_ = e.io_detail();
  return out;
}

std::string Error::display() const {
  switch (kind_) {
    case Kind::SqlConversionFailure:
      return "SQL conversion failure: " + message_;
    case Kind::QueryReturnedNoRows:
      return "Query returned no rows";
    case Kind::ConversionFailure:
      return "Conversion failure: " + message_;
    case Kind::IoError:
      return "I/O error (" + message_ +
             "): " + std::string(qorda_core::io_error_kind_description(io_kind_)) + io_detail_;
    default:
      return message_;
  }
}

}  // namespace qorda_sdk::client

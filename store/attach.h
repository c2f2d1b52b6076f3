// The free functions of attachments: reference hex parts of a grain, the
// sidecar path of an attachment, and the read that needs no open memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/text.h"

namespace ombry_store {

// The hex parts of the grain's "cas://sha256:" references, in order; only
// remainders of exactly 64 hexadecimal digits, so no reference names a path
// outside the sidecar's two-level layout.
std::vector<std::string> cas_hexes(const DeserializedGrain& grain);
// dir / first two digits / the other 62.
std::string fs_blob_path(std::string_view dir, std::string_view hex);
// The plaintext, none when the stored body is sealed.
StoreResult<std::optional<std::vector<std::uint8_t>>> read_blob_offline(std::string_view location,
                                                                        std::string_view uri);

}  // namespace ombry_store

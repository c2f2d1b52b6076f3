// The features a connection's temp or attached database takes from its main
// database: what its schema and file may hold, not the connection-wide ones.
#pragma once

#include "engine/core/connection/database.h"

namespace qorda_core {

inline DatabaseFeatures derived_database_features(const DatabaseFeatures& main) {
  DatabaseFeatures features;
  features.views = main.views;
  features.custom_types = main.custom_types;
  features.index_method = main.index_method;
  features.vacuum = main.vacuum;
  features.generated_columns = main.generated_columns;
  features.without_rowid = main.without_rowid;
  features.encryption = main.encryption;  // an attached file may be keyed
  return features;
}

}  // namespace qorda_core

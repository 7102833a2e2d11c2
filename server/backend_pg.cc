/*
 * Defines OpenPostgres for a build without PostgreSQL: it refuses every call with ArgumentError.
 */
#include "server/backend.h"

namespace kdx::server {
std::unique_ptr<Connection> OpenPostgres(const std::string&, const std::string&, const std::string&) {
  throw ArgumentError("PostgreSQL is not built in");
}
}  // namespace kdx::server

/*
 * Picks the level by comparing the class name's characters with the known constants; a name that
 * matches none falls through to err.
 */
#include "server/errors.h"

namespace kdx::server {

spdlog::level::level_enum LogLevelOf(std::string_view class_name) {
  if (class_name == kArgumentErrorClass || class_name == kDatabaseErrorClass)
    return spdlog::level::off;
  if (class_name == kLimitErrorClass || class_name == kMessageErrorClass)
    return spdlog::level::warn;
  return spdlog::level::err;
}

}  // namespace kdx::server

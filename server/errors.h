// Failures of the service that are answered as server exceptions: a class name the client
// sees next to a clear text. Every text is safe to show to the caller: it never carries a
// key text or a password.
//
// The service raises its failures through the functions below, and only through them
// (ServerError for its own: a file, the state database, the system, a setting); the level
// a failed call is logged at follows from its class alone (LogLevelOf). The backends' own
// exceptions, and anything else that is not a ServiceError, are answered and logged as
// kServerErrorClass.
#ifndef KDX_SERVER_ERRORS_H_
#define KDX_SERVER_ERRORS_H_

#include <spdlog/common.h>

#include <string>
#include <string_view>

#include "kdx/exception.h"

namespace kdx::server {

inline constexpr const char* kArgumentErrorClass = "EKDXArgumentError";
inline constexpr const char* kDatabaseErrorClass = "EDatabaseError";
inline constexpr const char* kLimitErrorClass = "EKDXLimitError";
inline constexpr const char* kMessageErrorClass = "EROInvalidMessage";
inline constexpr const char* kServerErrorClass = "EKDXServerError";

class ServiceError : public kdx::Exception {
 public:
  ServiceError(std::string class_name, std::string text, std::string sql_state = {})
      : kdx::Exception(std::move(text)), class_name_(std::move(class_name)),
        sql_state_(std::move(sql_state)) {}
  const std::string& class_name() const noexcept { return class_name_; }
  // The five-character SQLSTATE of a backend's failure ("23505"); empty when none.
  const std::string& sql_state() const noexcept { return sql_state_; }

 private:
  std::string class_name_;
  std::string sql_state_;
};

// The caller named something that does not exist or is not allowed (data name, table,
// field, identifier, job class, job id, parameter).
inline ServiceError ArgumentError(std::string text) {
  return ServiceError(kArgumentErrorClass, std::move(text));
}
// The text of a data name that does not exist, which a key's call also gets for a data
// name outside its grants (the two cannot be told apart).
inline std::string UnknownDataNameText(std::string_view name) {
  return "Unknown data name \"" + std::string(name) + "\"";
}
// The backend refused a statement or a connection; the text is the backend's, the
// SQLSTATE PostgreSQL's own or the one SQLite's result code maps to (SqliteSqlState).
inline ServiceError DatabaseError(std::string text, std::string sql_state = {}) {
  return ServiceError(kDatabaseErrorClass, std::move(text), std::move(sql_state));
}
// A size or count limit of the service was reached.
inline ServiceError LimitError(std::string text) {
  return ServiceError(kLimitErrorClass, std::move(text));
}
// The service itself failed: a file, the state database, the system, a setting it was
// started with.
inline ServiceError ServerError(std::string text) {
  return ServiceError(kServerErrorClass, std::move(text));
}

// The level at which a call that failed with `class_name` is logged (besides its call
// line, which every call has): off for the caller's mistakes and the backend's refusals,
// warning for limits and malformed messages, error for the service's own failures and
// any class not named here.
spdlog::level::level_enum LogLevelOf(std::string_view class_name);

}  // namespace kdx::server

#endif  // KDX_SERVER_ERRORS_H_

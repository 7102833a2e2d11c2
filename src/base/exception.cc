/*
 * Builds the library's exceptions on one base that owns the message text and hands it out through
 * what(). The derived classes add details a handler can use without parsing that text, such as an
 * HTTP status, a cause or the server's class name.
 */
#include "kdx/exception.h"

#include <utility>

namespace kdx {

namespace {
constexpr const char* kCancelledMessage = "The call was cancelled";
}  // namespace

Exception::Exception(std::string message) : message_(std::move(message)) {}
Exception::~Exception() = default;
// The pointer refers to this object's own string, so it must not outlive the exception.
const char* Exception::what() const noexcept { return message_.c_str(); }

TransportException::TransportException(std::string message, int http_status)
    : Exception(std::move(message)), http_status_(http_status) {}
TransportException::~TransportException() = default;

// This is also a TransportException, so a handler that treats cancellation differently has to come
// before the one for transport errors.
CancelledException::CancelledException() : TransportException(kCancelledMessage) {}
CancelledException::~CancelledException() = default;

ConnectionException::ConnectionException(std::string message, std::string cause_class,
                                         std::string cause_text, int http_status)
    : Exception(std::move(message)),
      cause_class_(std::move(cause_class)),
      cause_text_(std::move(cause_text)),
      http_status_(http_status) {}
ConnectionException::~ConnectionException() = default;

ServerException::ServerException(std::string class_name, const std::string& server_message)
    : Exception("An exception was raised on the server: " + server_message),
      class_name_(std::move(class_name)),
      server_message_(server_message) {}
ServerException::ServerException(std::string class_name, const std::string& server_message,
                                 std::string sql_state)
    : ServerException(std::move(class_name), server_message) {
  // Assigned in the body because a delegating constructor cannot have member initialisers of its
  // own.
  sql_state_ = std::move(sql_state);
}
ServerException::~ServerException() = default;

FileException::~FileException() = default;
DecodeException::~DecodeException() = default;

}  // namespace kdx

// Exceptions raised by the library. Every public function may throw kdx::Exception or a
// class derived from it; what() is the exact message text. The types are immutable and
// may be copied and read from any thread.
#ifndef KDX_EXCEPTION_H_
#define KDX_EXCEPTION_H_

#include <exception>
#include <string>

#include "kdx/export.h"

namespace kdx {

// The general exception type: the library's own failures carry one of its fixed texts.
class KDX_EXPORT Exception : public std::exception {
 public:
  explicit Exception(std::string message);
  ~Exception() override;
  const char* what() const noexcept override;
  const std::string& Message() const noexcept { return message_; }

 private:
  std::string message_;
};

// HTTP status other than 200, a refused or dropped connection, a time-out, an answer
// that is not a valid envelope. HttpStatus() is 0 when no HTTP answer arrived.
class KDX_EXPORT TransportException : public Exception {
 public:
  TransportException(std::string message, int http_status = 0);
  ~TransportException() override;
  int HttpStatus() const noexcept { return http_status_; }

 private:
  int http_status_;
};

// The call in flight was abandoned because Session::Cancel (or kdx::Cancel) was called
// from another thread: its transfer was cut, which the service takes as a cancelled call.
// The text is "The call was cancelled"; HttpStatus() is 0. The session serves the next
// call as usual.
class KDX_EXPORT CancelledException : public TransportException {
 public:
  CancelledException();
  ~CancelledException() override;
};

// The first contact with the service failed (Connect's probe). what() is the fixed
// "Unable to connect to server. ..." text; the failure that caused it is kept beside it:
// CauseClass() names its class ("TransportException", "ServerException",
// "DecodeException", "FileException", "Exception", or "std::exception" for any other
// standard exception; empty when unknown), CauseText() is its what() text, and
// HttpStatus() its HTTP status (0 when no HTTP answer arrived or the cause is not a
// TransportException). The cause text comes from the transport or the peer and may hold
// any bytes.
class KDX_EXPORT ConnectionException : public Exception {
 public:
  ConnectionException(std::string message, std::string cause_class, std::string cause_text,
                      int http_status = 0);
  ~ConnectionException() override;
  const std::string& CauseClass() const noexcept { return cause_class_; }
  const std::string& CauseText() const noexcept { return cause_text_; }
  int HttpStatus() const noexcept { return http_status_; }

 private:
  std::string cause_class_;
  std::string cause_text_;
  int http_status_;
};

// An exception that the service reported in its answer. The text reads
// "An exception was raised on the server: <the server's text>". SqlState() is the
// five-character SQLSTATE of a database error when the service sent one, "" otherwise.
class KDX_EXPORT ServerException : public Exception {
 public:
  ServerException(std::string class_name, const std::string& server_message);
  ServerException(std::string class_name, const std::string& server_message, std::string sql_state);
  ~ServerException() override;
  const std::string& ClassName() const noexcept { return class_name_; }
  const std::string& ServerMessage() const noexcept { return server_message_; }
  const std::string& SqlState() const noexcept { return sql_state_; }

 private:
  std::string class_name_;
  std::string server_message_;
  std::string sql_state_;
};

// A local file could not be created, opened, read or written.
class KDX_EXPORT FileException : public Exception {
 public:
  using Exception::Exception;
  ~FileException() override;
};

// Malformed bytes from the peer: a message, envelope or dataset stream that does not decode.
class KDX_EXPORT DecodeException : public Exception {
 public:
  using Exception::Exception;
  ~DecodeException() override;
};

}  // namespace kdx

#endif  // KDX_EXCEPTION_H_

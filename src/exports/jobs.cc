// The server-side job exports: the not-connected check, then the client module's routine
// (client/job_routines.h). A poll empties its message output before the check, so that a
// poll that fails leaves it empty. The free functions act on the library-wide session.
#include <string>

#include "client/job_routines.h"
#include "exports/session_internal.h"
#include "kdx/KDXServiceIF.h"

namespace kdx {

using exports::RequireModule;

// Starts, polls and cancels two families of server jobs, External and Bespoke, through the client
// routines. Starting returns an int32_t, while polling and cancelling identify the job by id
// alone, without the data name. No job state is kept here, so a caller must hold on to the id and
// use it with the same family's functions. Each free function delegates to the Session member of
// the same name, which does the check.
int32_t Session::ExternalDataInit(const std::string& data_name, const std::string& alias,
                                  const std::string& login, const std::string& password,
                                  const std::string& data_request) {
  return client::ExternalDataInit(RequireModule(*this), data_name, alias, login, password,
                                  data_request);
}

int32_t Session::ExternalDataStatus(int32_t id, WideString& message) {
  // Callers may reuse one WideString across polls; text from an earlier poll does not carry over
  // into this one.
  message.clear();
  return client::ExternalDataStatus(RequireModule(*this), id, message);
}

void Session::ExternalDataCancel(int32_t id) {
  client::ExternalDataCancel(RequireModule(*this), id);
}

// The order differs from ExternalDataInit: the class name leads and `data_name` comes third, after
// `alias`. All five are strings, so a mix-up would compile.
int32_t Session::BespokeDataInit(const std::string& class_name, const std::string& alias,
                                 const std::string& data_name, const std::string& connection_string,
                                 const std::string& data_request) {
  return client::BespokeDataInit(RequireModule(*this), class_name, alias, data_name,
                                 connection_string, data_request);
}

int32_t Session::BespokeDataStatus(int32_t id, WideString& message) {
  message.clear();
  return client::BespokeDataStatus(RequireModule(*this), id, message);
}

void Session::BespokeDataCancel(int32_t id) { client::BespokeDataCancel(RequireModule(*this), id); }

// The library-wide session.

int32_t ExternalDataInit(const std::string& data_name, const std::string& alias,
                         const std::string& login, const std::string& password,
                         const std::string& data_request) {
  return exports::LibrarySession().ExternalDataInit(data_name, alias, login, password,
                                                    data_request);
}

// Needs no clearing of its own, because the member empties `message` before it checks the session.
int32_t ExternalDataStatus(int32_t id, WideString& message) {
  return exports::LibrarySession().ExternalDataStatus(id, message);
}

void ExternalDataCancel(int32_t id) { exports::LibrarySession().ExternalDataCancel(id); }

int32_t BespokeDataInit(const std::string& class_name, const std::string& alias,
                        const std::string& data_name, const std::string& connection_string,
                        const std::string& data_request) {
  return exports::LibrarySession().BespokeDataInit(class_name, alias, data_name, connection_string,
                                                   data_request);
}

// Passes the caller's own `message` by reference, so the member's clearing and the client
// routine's text both land in it directly.
int32_t BespokeDataStatus(int32_t id, WideString& message) {
  return exports::LibrarySession().BespokeDataStatus(id, message);
}

void BespokeDataCancel(int32_t id) { exports::LibrarySession().BespokeDataCancel(id); }

}  // namespace kdx

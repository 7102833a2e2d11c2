// Server-side data jobs: start, poll and cancel external and bespoke jobs on the service.
//
// The library keeps no job state: identifiers, statuses and messages are the service's and
// are passed through unchanged. Every export runs the not-connected check first (a poll
// empties its message output before that) and makes one remote call. Exceptions of the
// ensure-service step, the transport and the service reach the caller unchanged; a poll that
// fails leaves its message output empty.
#include <memory>
#include <string>

#include "contract/KDXDataServerLib_Intf.h"
#include "exports/session_internal.h"
#include "kdx/KDXServiceIF.h"

namespace kdx {
namespace {

std::shared_ptr<contract::IKDXDataservice> ServiceLink(const Session& session) {
  return exports::RequireModule(session).GetService();
}

}  // namespace

int32_t Session::ExternalDataInit(const std::string& data_name, const std::string& alias,
                                  const std::string& login, const std::string& password,
                                  const std::string& data_request) {
  return ServiceLink(*this)->ExternalDataInit(data_name, alias, login, password, data_request);
}

int32_t Session::ExternalDataStatus(int32_t id, WideString& message) {
  message.clear();
  std::shared_ptr<contract::IKDXDataservice> service = ServiceLink(*this);
  WideString answer;
  const int32_t status = service->ExternalDataStatus(id, answer);
  message = std::move(answer);  // only a complete answer reaches the host
  return status;
}

void Session::ExternalDataCancel(int32_t id) { ServiceLink(*this)->ExternalDataCancel(id); }

int32_t Session::BespokeDataInit(const std::string& class_name, const std::string& alias,
                                 const std::string& data_name, const std::string& connection_string,
                                 const std::string& data_request) {
  return ServiceLink(*this)->BespokeDataInit(class_name, alias, data_name, connection_string,
                                             data_request);
}

int32_t Session::BespokeDataStatus(int32_t id, WideString& message) {
  message.clear();
  std::shared_ptr<contract::IKDXDataservice> service = ServiceLink(*this);
  WideString answer;
  const int32_t status = service->BespokeDataStatus(id, answer);
  message = std::move(answer);
  return status;
}

void Session::BespokeDataCancel(int32_t id) { ServiceLink(*this)->BespokeDataCancel(id); }

// The library-wide session.

int32_t ExternalDataInit(const std::string& data_name, const std::string& alias,
                         const std::string& login, const std::string& password,
                         const std::string& data_request) {
  return exports::LibrarySession().ExternalDataInit(data_name, alias, login, password,
                                                    data_request);
}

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

int32_t BespokeDataStatus(int32_t id, WideString& message) {
  return exports::LibrarySession().BespokeDataStatus(id, message);
}

void BespokeDataCancel(int32_t id) { exports::LibrarySession().BespokeDataCancel(id); }

}  // namespace kdx

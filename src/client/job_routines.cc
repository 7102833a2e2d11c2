/*
 * Starts, polls and cancels external and bespoke jobs by forwarding each call to the remote
 * service of a client module. An Init call answers an integer that the caller keeps and hands to
 * the Status and Cancel calls of the same job family. Both status calls run through one template,
 * so their messages are handled alike.
 */
#include "client/job_routines.h"

#include <utility>

#include "contract/KDXDataServerLib_Intf.h"

namespace kdx::client {

namespace {

// A status poll: `call` answers the status and fills its message, which reaches `message`
// only when the call completes.
template <typename Call>
int32_t Poll(TClientDataModule& module, std::u16string& message, const Call& call) {
  contract::IKDXDataservice& service = module.GetService();
  // The call writes into this local string. If it throws, the move below is skipped and the
  // caller's earlier text survives.
  std::u16string answer;
  const int32_t status = call(service, answer);
  message = std::move(answer);
  return status;
}

}  // namespace

int32_t ExternalDataInit(TClientDataModule& module, const std::string& data_name,
                         const std::string& alias, const std::string& login,
                         const std::string& password, const std::string& data_request) {
  return module.GetService().ExternalDataInit(data_name, alias, login, password, data_request);
}

int32_t ExternalDataStatus(TClientDataModule& module, int32_t id, std::u16string& message) {
  // The lambda adds only the identifier and the choice of operation; Poll supplies the service and
  // the string to fill, and calls it before returning.
  return Poll(module, message, [id](contract::IKDXDataservice& service, std::u16string& answer) {
    return service.ExternalDataStatus(id, answer);
  });
}

void ExternalDataCancel(TClientDataModule& module, int32_t id) {
  module.GetService().ExternalDataCancel(id);
}

int32_t BespokeDataInit(TClientDataModule& module, const std::string& class_name,
                        const std::string& alias, const std::string& data_name,
                        const std::string& connection_string, const std::string& data_request) {
  return module.GetService().BespokeDataInit(class_name, alias, data_name, connection_string,
                                             data_request);
}

int32_t BespokeDataStatus(TClientDataModule& module, int32_t id, std::u16string& message) {
  return Poll(module, message, [id](contract::IKDXDataservice& service, std::u16string& answer) {
    return service.BespokeDataStatus(id, answer);
  });
}

void BespokeDataCancel(TClientDataModule& module, int32_t id) {
  module.GetService().BespokeDataCancel(id);
}

}  // namespace kdx::client

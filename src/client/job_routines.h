// The server-side job routines of a client module: start, poll and cancel external and
// bespoke jobs. The module keeps no job state: identifiers, statuses and messages are the
// service's and are passed through unchanged. Each takes the service link through the
// ensure-service step and makes one remote call; exceptions of the ensure-service step, the
// transport and the service pass on unchanged.
#ifndef KDX_CLIENT_JOB_ROUTINES_H_
#define KDX_CLIENT_JOB_ROUTINES_H_

#include <cstdint>
#include <string>

#include "client/fClientDataModule.h"

namespace kdx::client {

// ExternalDataInit: the new job's identifier.
int32_t ExternalDataInit(TClientDataModule& module, const std::string& data_name,
                         const std::string& alias, const std::string& login,
                         const std::string& password, const std::string& data_request);
// ExternalDataStatus: the job's status. `message` is assigned only from a complete answer;
// on failure it is left as it was.
int32_t ExternalDataStatus(TClientDataModule& module, int32_t id, std::u16string& message);
void ExternalDataCancel(TClientDataModule& module, int32_t id);

// BespokeDataInit: the new job's identifier.
int32_t BespokeDataInit(TClientDataModule& module, const std::string& class_name,
                        const std::string& alias, const std::string& data_name,
                        const std::string& connection_string, const std::string& data_request);
// BespokeDataStatus: as ExternalDataStatus.
int32_t BespokeDataStatus(TClientDataModule& module, int32_t id, std::u16string& message);
void BespokeDataCancel(TClientDataModule& module, int32_t id);

}  // namespace kdx::client

#endif  // KDX_CLIENT_JOB_ROUTINES_H_

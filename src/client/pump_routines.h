// The data pump routine of a client module.
#ifndef KDX_CLIENT_PUMP_ROUTINES_H_
#define KDX_CLIENT_PUMP_ROUTINES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "client/fClientDataModule.h"

namespace kdx::client {

// PumpData: the service copies rows from one data name into a table of another in one
// remote call. Every value is sent unchanged (lists of any lengths, any record limit). Both
// field lists travel as string arrays owned by this call, built before the service link is
// taken: empty arrays (never null) for empty lists; the lists are only read. Returns true
// once the service has answered; its integer is not passed on. Exceptions of the
// ensure-service step, the transport and the service pass on unchanged.
bool PumpData(TClientDataModule& module, const std::string& source_data_name,
              const std::string& dest_data_name, const std::string& source_sql,
              const std::string& dest_table, const std::vector<std::string>& source_fields,
              const std::vector<std::string>& dest_fields, int32_t limit_records);

}  // namespace kdx::client

#endif  // KDX_CLIENT_PUMP_ROUTINES_H_

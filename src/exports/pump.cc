// The data pump: PumpData has the service copy rows from one data name into a table of
// another in one remote call.
#include <memory>
#include <string>

#include "contract/KDXDataServerLib_Intf.h"
#include "contract/types.h"
#include "exports/session_internal.h"
#include "kdx/KDXServiceIF.h"

namespace kdx {

// Sends every value unchanged (lists of any lengths, any record limit). Both field lists
// travel as string arrays owned by this call, empty arrays (never null) for empty lists;
// the host's lists are only read, and not at all when the not-connected check fails.
// Returns true once the service has answered; its integer is not passed on. Exceptions of
// the ensure-service step, the transport and the service reach the caller unchanged.
bool Session::PumpData(const std::string& source_data_name, const std::string& dest_data_name,
                       const std::string& source_sql, const std::string& dest_table,
                       const StringList& source_fields, const StringList& dest_fields,
                       int32_t limit_records) {
  client::TClientDataModule& module = exports::RequireModule(*this);
  std::unique_ptr<contract::TDAStringArray> source = contract::TDAStringArray::From(source_fields);
  std::unique_ptr<contract::TDAStringArray> dest = contract::TDAStringArray::From(dest_fields);
  std::shared_ptr<contract::IKDXDataservice> service = module.GetService();
  service->PumpData(source_data_name, dest_data_name, source_sql, dest_table, source.get(),
                    dest.get(), limit_records);
  return true;
}

bool PumpData(const std::string& source_data_name, const std::string& dest_data_name,
              const std::string& source_sql, const std::string& dest_table,
              const StringList& source_fields, const StringList& dest_fields,
              int32_t limit_records) {
  return exports::LibrarySession().PumpData(source_data_name, dest_data_name, source_sql,
                                            dest_table, source_fields, dest_fields, limit_records);
}

}  // namespace kdx

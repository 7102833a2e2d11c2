/*
 * Wraps two field lists as string arrays and passes them, with the data names, query, table and
 * record limit, to one remote pump call.
 */
#include "client/pump_routines.h"

#include <memory>

#include "contract/KDXDataServerLib_Intf.h"
#include "contract/types.h"

namespace kdx::client {

bool PumpData(TClientDataModule& module, const std::string& source_data_name,
              const std::string& dest_data_name, const std::string& source_sql,
              const std::string& dest_table, const std::vector<std::string>& source_fields,
              const std::vector<std::string>& dest_fields, int32_t limit_records) {
  std::unique_ptr<contract::TDAStringArray> source = contract::TDAStringArray::From(source_fields);
  std::unique_ptr<contract::TDAStringArray> dest = contract::TDAStringArray::From(dest_fields);
  module.GetService().PumpData(source_data_name, dest_data_name, source_sql, dest_table,
                               source.get(), dest.get(), limit_records);
  // False is never returned; a failure leaves as an exception instead.
  return true;
}

}  // namespace kdx::client

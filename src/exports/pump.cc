// The data pump export PumpData: the not-connected check (the host's lists are not read when
// it fails), then the client module's routine (client/pump_routines.h). The free function
// acts on the library-wide session.
#include <string>

#include "client/pump_routines.h"
#include "exports/session_internal.h"
#include "kdx/KDXServiceIF.h"

namespace kdx {

bool Session::PumpData(const std::string& source_data_name, const std::string& dest_data_name,
                       const std::string& source_sql, const std::string& dest_table,
                       const StringList& source_fields, const StringList& dest_fields,
                       int32_t limit_records) {
  return client::PumpData(exports::RequireModule(*this), source_data_name, dest_data_name,
                          source_sql, dest_table, source_fields, dest_fields, limit_records);
}

bool PumpData(const std::string& source_data_name, const std::string& dest_data_name,
              const std::string& source_sql, const std::string& dest_table,
              const StringList& source_fields, const StringList& dest_fields,
              int32_t limit_records) {
  return exports::LibrarySession().PumpData(source_data_name, dest_data_name, source_sql,
                                            dest_table, source_fields, dest_fields, limit_records);
}

}  // namespace kdx

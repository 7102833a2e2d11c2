// The catalogue routines of a client module. Each takes the service link through the
// ensure-service step and makes one call. The list routines append the service's names to
// `names` in the order received (duplicates kept; a null array adds nothing); emptying the
// list is the caller's. Exceptions of the ensure-service step, the transport and the service
// pass on unchanged.
#ifndef KDX_CLIENT_CATALOGUE_ROUTINES_H_
#define KDX_CLIENT_CATALOGUE_ROUTINES_H_

#include <string>
#include <vector>

#include "client/fClientDataModule.h"

namespace kdx::client {

// GetAvailableDatabases().
void GetDBNames(TClientDataModule& module, std::vector<std::string>& names);
// GetTableNames(data_name). `data_name` must not refer into `names`.
void GetTableNames(TClientDataModule& module, const std::string& data_name,
                   std::vector<std::string>& names);
// GetProcedureNames(data_name). `data_name` must not refer into `names`.
void GetProcedureNames(TClientDataModule& module, const std::string& data_name,
                       std::vector<std::string>& names);
// GetViewNames(data_name). `data_name` must not refer into `names`.
void GetViewNames(TClientDataModule& module, const std::string& data_name,
                  std::vector<std::string>& names);
// GetMSCatalogName(data_name), UTF-16 to UTF-8 (an unpaired surrogate becomes U+FFFD).
std::string GetMSCatalogName(TClientDataModule& module, const std::string& data_name);
// GetStoredProcText(data_name, proc_name).
std::string GetStoredProcText(TClientDataModule& module, const std::string& data_name,
                              const std::string& proc_name);

}  // namespace kdx::client

#endif  // KDX_CLIENT_CATALOGUE_ROUTINES_H_

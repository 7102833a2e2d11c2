/*
 * Lets a caller list a data service's databases, tables, procedures and views, and read a
 * catalogue name or a procedure's text. Each routine gets the link from GetService(), which on
 * first use also probes the connection, so a first call can fail before its own request is sent.
 * The list routines hold the returned array and pass it to AppendNames only after the call has
 * succeeded, so a failed request leaves the caller's list untouched.
 */
#include "client/catalogue_routines.h"

#include <memory>

#include "base/utf.h"
#include "contract/KDXDataServerLib_Intf.h"
#include "contract/types.h"

namespace kdx::client {

namespace {

// Appends the array's elements 0 .. Count()-1 to `names`; a null array adds nothing.
void AppendNames(const contract::TDAStringArray* array, std::vector<std::string>& names) {
  if (!array) return;
  // Room is made for old and new names together: 2 present and 3 received reserve 5. This may move
  // the strings, so references into `names` held from before can dangle.
  names.reserve(names.size() + static_cast<size_t>(array->Count()));
  for (int32_t i = 0; i < array->Count(); ++i) names.push_back(array->GetItem(i));
}

}  // namespace

void GetDBNames(TClientDataModule& module, std::vector<std::string>& names) {
  std::unique_ptr<contract::TDAStringArray> array = module.GetService().GetAvailableDatabases();
  // The array stays owned here, so it is released even if appending throws.
  AppendNames(array.get(), names);
}

void GetTableNames(TClientDataModule& module, const std::string& data_name,
                   std::vector<std::string>& names) {
  std::unique_ptr<contract::TDAStringArray> array = module.GetService().GetTableNames(data_name);
  AppendNames(array.get(), names);
}

void GetProcedureNames(TClientDataModule& module, const std::string& data_name,
                       std::vector<std::string>& names) {
  std::unique_ptr<contract::TDAStringArray> array =
      module.GetService().GetProcedureNames(data_name);
  AppendNames(array.get(), names);
}

void GetViewNames(TClientDataModule& module, const std::string& data_name,
                  std::vector<std::string>& names) {
  std::unique_ptr<contract::TDAStringArray> array = module.GetService().GetViewNames(data_name);
  AppendNames(array.get(), names);
}

std::string GetMSCatalogName(TClientDataModule& module, const std::string& data_name) {
  // This reply is UTF-16 and is converted here, whereas GetStoredProcText hands its text back
  // unconverted.
  return base::Utf16ToUtf8(module.GetService().GetMSCatalogName(data_name));
}

std::string GetStoredProcText(TClientDataModule& module, const std::string& data_name,
                              const std::string& proc_name) {
  return module.GetService().GetStoredProcText(data_name, proc_name);
}

}  // namespace kdx::client

// Catalogue queries: GetDBNames, GetTableNames, GetProcedureNames, GetViewNames,
// GetMSCatalogName, GetStoredProcText.
//
// The list exports empty the caller's list before anything else, then append the service's
// names in the order received (duplicates kept); a null array from the service leaves the
// list empty. The data name is copied first: it may be an element of the caller's list
// (GetTableNames(l[0], l)). Without a client module each fails with the not-connected
// message, the list emptied. Exceptions of the ensure-service step, the transport and the
// service reach the caller unchanged.
#include <memory>
#include <string>

#include "base/utf.h"
#include "contract/KDXDataServerLib_Intf.h"
#include "contract/types.h"
#include "exports/session_internal.h"
#include "kdx/KDXServiceIF.h"

namespace kdx {
namespace {

std::shared_ptr<contract::IKDXDataservice> ServiceLink(const Session& session) {
  return exports::RequireModule(session).GetService();
}

// Appends the array's elements 0 .. Count()-1 to `names`; a null array adds nothing.
void AppendNames(const contract::TDAStringArray* array, StringList& names) {
  if (!array) return;
  names.reserve(names.size() + static_cast<size_t>(array->Count()));
  for (int32_t i = 0; i < array->Count(); ++i) names.push_back(array->GetItem(i));
}

}  // namespace

void Session::GetDBNames(StringList& names) {
  names.clear();
  std::unique_ptr<contract::TDAStringArray> array = ServiceLink(*this)->GetAvailableDatabases();
  AppendNames(array.get(), names);
}

void Session::GetTableNames(const std::string& data_name, StringList& names) {
  const std::string name = data_name;  // may be an element of `names`
  names.clear();
  std::unique_ptr<contract::TDAStringArray> array = ServiceLink(*this)->GetTableNames(name);
  AppendNames(array.get(), names);
}

void Session::GetProcedureNames(const std::string& data_name, StringList& names) {
  const std::string name = data_name;  // may be an element of `names`
  names.clear();
  std::unique_ptr<contract::TDAStringArray> array =
      ServiceLink(*this)->GetProcedureNames(name);
  AppendNames(array.get(), names);
}

void Session::GetViewNames(const std::string& data_name, StringList& names) {
  const std::string name = data_name;  // may be an element of `names`
  names.clear();
  std::unique_ptr<contract::TDAStringArray> array = ServiceLink(*this)->GetViewNames(name);
  AppendNames(array.get(), names);
}

std::string Session::GetMSCatalogName(const std::string& data_name) {
  // UTF-16 to the host's UTF-8: lossless, an unpaired surrogate becomes U+FFFD.
  return base::Utf16ToUtf8(ServiceLink(*this)->GetMSCatalogName(data_name));
}

std::string Session::GetStoredProcText(const std::string& data_name, const std::string& proc_name) {
  return ServiceLink(*this)->GetStoredProcText(data_name, proc_name);
}

// The library-wide session.

void GetDBNames(StringList& names) { exports::LibrarySession().GetDBNames(names); }

void GetTableNames(const std::string& data_name, StringList& names) {
  exports::LibrarySession().GetTableNames(data_name, names);
}

void GetProcedureNames(const std::string& data_name, StringList& names) {
  exports::LibrarySession().GetProcedureNames(data_name, names);
}

void GetViewNames(const std::string& data_name, StringList& names) {
  exports::LibrarySession().GetViewNames(data_name, names);
}

std::string GetMSCatalogName(const std::string& data_name) {
  return exports::LibrarySession().GetMSCatalogName(data_name);
}

std::string GetStoredProcText(const std::string& data_name, const std::string& proc_name) {
  return exports::LibrarySession().GetStoredProcText(data_name, proc_name);
}

}  // namespace kdx

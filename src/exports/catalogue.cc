// The catalogue exports GetDBNames, GetTableNames, GetProcedureNames, GetViewNames,
// GetMSCatalogName and GetStoredProcText: the not-connected check, then the client module's
// routine (client/catalogue_routines.h). The free functions act on the library-wide session.
//
// The list exports empty the caller's list before the check, so that a call that fails
// leaves it empty. The data name is copied first: it may be an element of that list
// (GetTableNames(l[0], l)).
#include <string>

#include "client/catalogue_routines.h"
#include "exports/session_internal.h"
#include "kdx/KDXServiceIF.h"

namespace kdx {

using exports::RequireModule;

void Session::GetDBNames(StringList& names) {
  names.clear();
  client::GetDBNames(RequireModule(*this), names);
}

void Session::GetTableNames(const std::string& data_name, StringList& names) {
  const std::string name = data_name;
  names.clear();
  client::GetTableNames(RequireModule(*this), name, names);
}

void Session::GetProcedureNames(const std::string& data_name, StringList& names) {
  const std::string name = data_name;
  names.clear();
  client::GetProcedureNames(RequireModule(*this), name, names);
}

void Session::GetViewNames(const std::string& data_name, StringList& names) {
  const std::string name = data_name;
  names.clear();
  client::GetViewNames(RequireModule(*this), name, names);
}

std::string Session::GetMSCatalogName(const std::string& data_name) {
  return client::GetMSCatalogName(RequireModule(*this), data_name);
}

std::string Session::GetStoredProcText(const std::string& data_name, const std::string& proc_name) {
  return client::GetStoredProcText(RequireModule(*this), data_name, proc_name);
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

/*
 * Answers which data sources a call's key reaches and what a named source holds. The methods that
 * take a data name follow one path: look it up in sources_, lease a connection with Acquire, ask
 * it one question and turn the reply into the contract's type. CheckConnection answers a constant
 * without touching a source.
 */
#include "server/service/service.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <unordered_set>

#include "base/names.h"
#include "base/utf.h"
#include "server/call_key.h"
#include "server/service/job_bodies.h"
#include "server/log_text.h"
#include "server/jobs/shared_jobs.h"
#include "server/uploads/shared_uploads.h"
#include "server/backends/transaction.h"
#include "wire/dataset_stream.h"

namespace kdx::server {

namespace {

using contract::TDAStringArray;

std::unique_ptr<TDAStringArray> ToArray(const std::vector<std::string>& v) {
  return TDAStringArray::From(v);
}

}  // namespace

// ---- connection and catalogue ----

KDXDataservice::R<contract::CT::Integer> KDXDataservice::CheckConnection() { return 1; }

KDXDataservice::R<contract::CT::TDAStringArray> KDXDataservice::GetAvailableDatabases() {
  // The names the call's key reaches (docs/service.md, "Keys and grants").
  std::vector<std::string> names = sources_.Names();
  const CallKey& key = CallKey::Current();
  // Filters a local list and keeps its order: of a, b and c, a key that reaches a and c gets a, c.
  // A key that reaches none gets an empty array, not an error.
  std::erase_if(names, [&key](const std::string& name) { return !key.Reaches(name); });
  return ToArray(names);
}

KDXDataservice::R<contract::CT::TDAStringArray> KDXDataservice::GetTableNames(
    const std::string& vDataname) {
  // The lease is a temporary that lives to the end of this statement, so the array is built before
  // the lease ends.
  return ToArray(sources_.Get(vDataname).Acquire()->TableNames());
}

KDXDataservice::R<contract::CT::TDAStringArray> KDXDataservice::GetProcedureNames(
    const std::string& vDataname) {
  return ToArray(sources_.Get(vDataname).Acquire()->ProcedureNames());
}

KDXDataservice::R<contract::CT::TDAStringArray> KDXDataservice::GetViewNames(
    const std::string& vDataname) {
  return ToArray(sources_.Get(vDataname).Acquire()->ViewNames());
}

KDXDataservice::R<contract::CT::String> KDXDataservice::GetStoredProcText(
    const std::string& vDataname, const std::string& vStoredprocName) {
  return sources_.Get(vDataname).Acquire()->StoredProcText(vStoredprocName);
}

KDXDataservice::R<contract::CT::WideString> KDXDataservice::GetMSCatalogName(
    const std::string& vDataName) {
  // The answer is a WideString, so the UTF-8 name is converted to UTF-16 here.
  return base::Utf8ToUtf16(sources_.Get(vDataName).Acquire()->CatalogName());
}

KDXDataservice::R<contract::CT::Boolean> KDXDataservice::TableExists(
    const std::string& vDataname, const std::string& vTablename) {
  return sources_.Get(vDataname).Acquire()->TableExists(vTablename);
}

}  // namespace kdx::server

#include "server/service/call_values.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <unordered_set>

#include "base/names.h"
#include "server/errors.h"

namespace kdx::server {

using contract::TDAStringArray;

int32_t ClampToInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// The parameters of an Ex call: each definition "NAME=VALUE" as NAME, then AuthorityName,
// AuthorityID and IntDBType. LimitError for more than `max_definitions` definitions (before
// any is read), ArgumentError for a malformed or repeated definition. Linear in the number
// of definitions.
NamedParams ParamsOf(const contract::kdxQueryFuncs* q, int max_definitions) {
  NamedParams out;
  if (!q) return out;
  std::unordered_set<std::string> seen;  // folded names
  if (q->HasDefinitions()) {
    const TDAStringArray& d = q->Definitions();
    if (d.Count() > max_definitions)
      throw LimitError("The call carries " + std::to_string(d.Count()) +
                       " query-function definitions; at most " +
                       std::to_string(max_definitions) + " are taken (max_query_definitions)");
    out.reserve(static_cast<size_t>(d.Count()) + 3);
    seen.reserve(static_cast<size_t>(d.Count()) + 3);
    for (int32_t i = 0; i < d.Count(); ++i) {
      const std::string& def = d[i];
      const size_t eq = def.find('=');
      std::string name = eq == std::string::npos ? std::string() : Trim(def.substr(0, eq));
      bool ok = !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_');
      for (char c : name) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
      if (!ok)
        throw ArgumentError("Definition " + std::to_string(i + 1) +
                            " is not written NAME=VALUE with NAME a plain identifier");
      if (!seen.insert(FoldedName(name)).second)
        throw ArgumentError("The definition of " + name + " is given twice");
      out.emplace_back(std::move(name), Param::Text(def.substr(eq + 1)));
    }
  }
  auto add = [&](const char* name, Param p) {
    if (seen.count(FoldedName(name))) return;  // a definition of that name wins
    out.emplace_back(name, std::move(p));
  };
  add("AuthorityName", Param::Text(q->AuthorityName));
  add("AuthorityID", Param::Int(q->AuthorityID));
  add("IntDBType", Param::Int(q->IntDBType));
  return out;
}

}  // namespace kdx::server

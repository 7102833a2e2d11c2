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
StatementParams ParamsOf(const contract::kdxQueryFuncs* q, int max_definitions) {
  StatementParams out;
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

namespace {

// "-123.4500" from a count of 1/10000 units.
std::string CurrencyText(int64_t units) {
  const bool negative = units < 0;
  // The magnitude as unsigned: INT64_MIN has no positive int64.
  const uint64_t m = negative ? 0 - static_cast<uint64_t>(units) : static_cast<uint64_t>(units);
  const std::string frac = std::to_string(m % 10000);
  // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict, a false positive) on a
  // literal added to a temporary string.
  std::string text = negative ? "-" : "";
  text += std::to_string(m / 10000);
  text += '.';
  text.append(4 - frac.size(), '0');
  text += frac;
  return text;
}

// An optional sign, digits with at most one point among them, and at least one digit.
bool IsDecimalText(std::string_view s) {
  size_t i = s.empty() || (s[0] != '-' && s[0] != '+') ? 0 : 1;
  bool digit = false, point = false;
  for (; i < s.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(s[i]))) digit = true;
    else if (s[i] == '.' && !point) point = true;
    else return false;
  }
  return digit;
}

}  // namespace

StatementParams TypedParamsOf(const std::vector<kdx::Variant>& values, int max_values) {
  if (values.size() > static_cast<size_t>(std::max(max_values, 0)))
    throw LimitError("The call carries " + std::to_string(values.size()) +
                     " parameter values; at most " + std::to_string(max_values) +
                     " are taken (max_query_definitions)");
  StatementParams out;
  out.positional = true;
  out.reserve(values.size());
  for (size_t k = 0; k < values.size(); ++k) {
    const kdx::Variant& v = values[k];
    Param p;
    p.typed = true;
    switch (v.Type()) {
      case kdx::VariantType::Empty:
      case kdx::VariantType::Null: break;
      case kdx::VariantType::Boolean: p.kind = Param::Kind::Bool, p.i = v.ToBool(); break;
      case kdx::VariantType::Int32:
      case kdx::VariantType::Int64: p.kind = Param::Kind::Int, p.i = v.ToInt64(); break;
      case kdx::VariantType::Double: p.kind = Param::Kind::Real, p.d = v.ToDouble(); break;
      case kdx::VariantType::Currency:
        p.kind = Param::Kind::Numeric, p.s = CurrencyText(v.Int64Value());
        break;
      case kdx::VariantType::DateTime: p.kind = Param::Kind::DateTime, p.i = v.Int64Value(); break;
      case kdx::VariantType::String:
      case kdx::VariantType::WideString: p.kind = Param::Kind::Text, p.s = v.ToString(); break;
      case kdx::VariantType::Bytes: p.kind = Param::Kind::Blob, p.s = v.TextValue(); break;
      case kdx::VariantType::Decimal:
        // The value itself stays out of the text: a parameter may carry anything.
        p.kind = Param::Kind::Numeric, p.s = v.TextValue();
        if (!IsDecimalText(p.s))
          throw ArgumentError("Parameter value $" + std::to_string(k + 1) +
                              " is a Decimal that is not a decimal number");
        break;
    }
    out.emplace_back(std::string(), std::move(p));
  }
  return out;
}

}  // namespace kdx::server

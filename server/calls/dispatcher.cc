#include "server/calls/dispatcher.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "contract/values.h"
#include "server/errors.h"
#include "server/log_text.h"
#include "server/state/state_db.h"
#include "wire/frames.h"
#include "wire/message.h"

namespace kdx::server {

struct FramedRoute {
  std::string_view operation;
  bool extended;        // the query carries query functions (the Ex form)
  bool in_transaction;  // the first value names a transaction, not a data name
  bool typed;           // the query carries typed parameter values (KDXParams)
};

namespace {

constexpr FramedRoute kFramedRoutes[] = {
    {"GetDataAndSchema", false, false, false},
    {"GetDataAndSchemaEx", true, false, false},
    {"TxGetDataAndSchema", false, true, false},
    {"GetDataAndSchemaParams", false, false, true},
    {"TxGetDataAndSchemaParams", false, true, true},
};

std::atomic<uint64_t> g_next_dispatcher_id{1};

using Clock = std::chrono::steady_clock;

// Longest interface or method name kept from a request (every valid one is shorter).
constexpr size_t kMaxNameBytes = 64;

// Thrown by the plain-size check of a request envelope when the budget cannot hold its
// message; answered 503.
struct OverBudget {};

// The data names a request names: the values of the In String parameters whose names are
// data names (vDataname, vSourceDataName, ...) and an external job's vAlias that is not a
// URI, read while the parameters before them are Strings. Empty when there is none or the values do not decode (the operation reports
// that).
std::vector<std::string> PeekDataNames(const contract::OperationInfo& op, wire::Reader reader) {
  std::vector<std::string> names;
  try {
    for (const contract::ParamInfo& p : op.params) {
      if (p.direction != contract::Dir::In || p.type != contract::CT::String) break;
      std::string_view value = reader.StringView();
      std::string name(p.name);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      // An external job's vAlias is its source: a data name unless it is a URI.
      const bool alias_data = op.name == "ExternalDataInit" && name == "valias" &&
                              value.rfind("postgresql://", 0) != 0 &&
                              value.rfind("postgres://", 0) != 0;
      if (name.find("dataname") != std::string::npos || alias_data) names.emplace_back(value);
    }
  } catch (const std::exception&) {
  }
  return names;
}

// The family of an operation beyond SQL on its data names, by the "may" word a key needs
// for it (config.h, kMayWords); null: SQL and reading, which the data names' grant covers.
const char* FamilyOf(std::string_view interface_name, std::string_view method) {
  if (interface_name == contract::kTransactionServiceName) return "transactions";
  if (interface_name == contract::kParamServiceName)
    return method.rfind("Tx", 0) == 0 ? "transactions" : nullptr;
  if (method.rfind("ExternalData", 0) == 0 || method.rfind("BespokeData", 0) == 0)
    return "jobs";
  if (method == "SaveBlobField" || method == "SaveTextField" ||
      method.rfind("SaveLargeBlobField", 0) == 0)
    return "blobs";
  if (method == "PumpData") return "pump";
  return nullptr;
}

// Holds one of a key's max_calls slots for the length of a call.
class KeyCallSlot {
 public:
  KeyCallSlot() = default;
  ~KeyCallSlot() {
    if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
  }
  KeyCallSlot(const KeyCallSlot&) = delete;
  KeyCallSlot& operator=(const KeyCallSlot&) = delete;

  // Takes a slot of `key`, or throws LimitError naming the key when all are taken.
  void Take(const HeldKey& key) {
    if (key.max_calls <= 0) return;
    const int before = key.calls->fetch_add(1, std::memory_order_relaxed);
    if (before >= key.max_calls) {
      key.calls->fetch_sub(1, std::memory_order_relaxed);
      throw LimitError("Key \"" + key.name + "\" has " + std::to_string(before) +
                       " calls in progress, the most it may have (max_calls = " +
                       std::to_string(key.max_calls) + "); try again when one has ended");
    }
    count_ = key.calls.get();
  }

 private:
  std::atomic<int>* count_ = nullptr;
};

// The copies of a request's SQL text a backend holds while the call runs, at least (see
// Serve); SqlCopyBytes counts more for a nested text.
constexpr uint64_t kSqlCopies = 2;

// How deep parentheses nest in `sql` (those in literals and comments too, which only
// counts more).
uint64_t NestingOf(std::string_view sql) {
  uint64_t depth = 0, deepest = 0;
  for (const char ch : sql) {
    if (ch == '(') deepest = std::max(deepest, ++depth);
    else if (ch == ')' && depth) --depth;
  }
  return deepest;
}

// Whether a String parameter of the contract holds SQL text: vSQL, vSourceDatasetSQL, a
// job's vDataRequest.
bool HoldsSql(std::string_view param_name) {
  std::string name(param_name);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return name.find("sql") != std::string::npos || name.find("datarequest") != std::string::npos;
}

// The bytes a backend may hold of a request's SQL texts while its call runs: each text
// kSqlCopies times, and once more for each level of parentheses (SQLite copies a result
// column's text again in each sub-select around it). The texts are read as PeekDataName
// reads (the In Strings before any other value; every SQL parameter of the contract is
// among them). Throws LimitError when one is longer than `max_bytes`; 0 when the values do
// not decode (the operation reports that).
uint64_t SqlCopyBytes(const contract::OperationInfo& op, wire::Reader reader, uint64_t max_bytes) {
  uint64_t total = 0;
  try {
    for (const contract::ParamInfo& p : op.params) {
      if (p.direction != contract::Dir::In || p.type != contract::CT::String) break;
      const std::string_view value = reader.StringView();
      if (!HoldsSql(p.name)) continue;
      if (value.size() > max_bytes)
        throw LimitError("The SQL text (" + std::to_string(value.size()) +
                         " bytes) is longer than the service's limit of " +
                         std::to_string(max_bytes) + " bytes (max_sql_bytes)");
      total += value.size() * (kSqlCopies + NestingOf(value));
    }
  } catch (const DecodeException&) {
    return 0;
  }
  return total;
}

// The operations whose answer, for a client that takes frames, is stepped from the
// backend into a spill and sent as frames from it: the answer of any size is never held
// whole. Their request values are read as the contract table lists them (FetchSpilled);
// every other operation answers through DispatchOperation.
const FramedRoute* FramedRouteOf(const contract::OperationInfo& op) {
  for (const FramedRoute& r : kFramedRoutes)
    if (r.operation == op.name) return &r;
  return nullptr;
}

}  // namespace

// At most one warning line a second per reason (the text before any " (", so that sizes
// in the text do not make new reasons); the lines left out are counted and the count goes
// on the next line of that reason.
struct Dispatcher::RefusalLog {
  struct Entry {
    Clock::time_point last;
    uint64_t left_out = 0;
  };
  // Distinct reasons kept; further ones share one entry, so a client cannot grow the map.
  static constexpr size_t kMaxReasons = 32;

  std::mutex mu;
  std::map<std::string, Entry> by_reason;

  void Warn(std::string_view reason, std::string_view client) {
    const auto now = Clock::now();
    std::string key(reason.substr(0, reason.find(" (")));
    uint64_t left_out;
    {
      std::lock_guard l(mu);
      if (by_reason.size() >= kMaxReasons && !by_reason.count(key)) key.clear();
      auto [it, fresh] = by_reason.try_emplace(key);
      Entry& e = it->second;
      if (!fresh && now - e.last < std::chrono::seconds(1)) {
        ++e.left_out;
        return;
      }
      e.last = now;
      left_out = std::exchange(e.left_out, 0);
    }
    if (left_out)
      spdlog::warn("refused a request envelope from {}: {} ({} more left out of the log)",
                   client.empty() ? "-" : client, LogText(reason, kLogErrorChars), left_out);
    else
      spdlog::warn("refused a request envelope from {}: {}", client.empty() ? "-" : client,
                   LogText(reason, kLogErrorChars));
  }
};

Dispatcher::Dispatcher(const ServerConfig& config, std::shared_ptr<const wire::EnvelopeKeys> keys,
                       KDXDataservice& service, ReplayGuard& replay)
    : config_(config),
      id_(g_next_dispatcher_id++),
      ring_(KeyRing::Build(config, std::move(keys), nullptr)),
      service_(service),
      replay_(replay),
      refusals_(std::make_unique<RefusalLog>()) {}

Dispatcher::~Dispatcher() = default;

std::shared_ptr<const KeyRing> Dispatcher::keys() const {
  std::lock_guard l(ring_mu_);
  return ring_;
}

void Dispatcher::SetKeys(std::shared_ptr<const KeyRing> ring) {
  std::lock_guard l(ring_mu_);
  ring_ = std::move(ring);
}

wire::EnvelopeCodec& Dispatcher::Codec() {
  // One codec per worker thread and dispatcher (tests run several services in one process).
  thread_local std::unordered_map<uint64_t, std::unique_ptr<wire::EnvelopeCodec>> codecs;
  auto& slot = codecs[id_];
  if (!slot) {
    wire::EnvelopeOptions opts;
    opts.max_plain_size = config_.max_plain_size;
    opts.accept_version1 = config_.accept_envelope_v1;
    opts.accept_version2 = config_.accept_envelope_v2;
    slot = std::make_unique<wire::EnvelopeCodec>(keys()->Find(0)->keys, opts);
  }
  return *slot;
}

CallAnswer Dispatcher::Serve(std::string& body, std::string_view client, CallBudget* budget,
                             AnswerForm form) {
  CallAnswer result;
  std::string& answer = result.bytes;
  std::unique_ptr<FramedAnswer>* const framed = form.frames ? &result.framed : nullptr;
  const auto start = Clock::now();
  const uint64_t body_bytes = body.size();
  wire::EnvelopeCodec& codec = Codec();
  // The message's plain size, held against the in-memory budget from before its buffer is
  // allocated (the envelope has authenticated by then, so a client without the key holds
  // none of it) until the call has answered. The body's own bytes are held by its request.
  struct PlainCharge {
    CallBudget* http = nullptr;
    uint64_t bytes = 0;
    uint64_t reserved = 0;  // of `bytes`, held for the backend's copy of the SQL text
    ~PlainCharge() {
      if (http && bytes) http->Uncharge(bytes);
    }
    void LowerTo(uint64_t to) {
      if (http && to < bytes) http->Uncharge(bytes - to), bytes = to;
    }
  } charge;
  CallBudget* const http = budget;
  // With the message, what the backend may copy of its SQL text is held: twice the text
  // (SQLite keeps the statement's text and, for a result column without a name, the
  // column's text again; PostgreSQL's driver copies it, and libpq into its send buffer;
  // a nested text needs more, taken once it is read: SqlCopyBytes), the text being at
  // most max_sql_bytes, and the whole charge at most fifteen sixteenths of the budget
  // (such a call runs alone, and may start while small bodies arrive). Taken in the same
  // step as the message, so that calls waiting for the budget never each hold a message
  // and wait for the rest; lowered to what the text needs once it is read.
  const uint64_t max_sql = config_.max_sql_bytes;
  const uint64_t whole_budget =
      config_.max_inflight_request_bytes - config_.max_inflight_request_bytes / 16;
  const wire::PlainSizeCheck reserve = [&charge, http, max_sql, whole_budget](
                                           uint32_t plain_size, bool new_buffer) {
    if (!http || !new_buffer) return;
    const uint64_t reserved =
        std::min(kSqlCopies * std::min<uint64_t>(plain_size, max_sql),
                 whole_budget > plain_size ? whole_budget - plain_size : 0);
    if (!http->ChargeMessage(plain_size + reserved)) throw OverBudget{};
    charge.http = http;
    charge.bytes = plain_size + reserved;
    charge.reserved = reserved;
  };
  std::string plain;
  // The key the request names, from the ring of the moment: the call keeps both until it
  // ends, whatever a reload does meanwhile.
  const std::shared_ptr<const KeyRing> ring = keys();
  const uint16_t key_number = wire::EnvelopeCodec::KeyNumberOf(body).value_or(0);
  const HeldKey* const key = ring->Find(key_number);
  // What the request was sealed as: the answer goes back in its version, bound to its salt.
  wire::EnvelopeInfo request;
  try {
    // A number the service does not hold is refused as an envelope whose tag fails.
    if (!key)
      throw DecodeException("Invalid envelope: authentication failed (no key number " +
                            std::to_string(key_number) + " is held)");
    codec.set_keys(key->keys);
    request = codec.OpenOwned(body, plain, nullptr, reserve);
  } catch (const OverBudget&) {
    spdlog::debug("http: a request from {} waits for the in-memory budget (503)",
                  client.empty() ? "-" : client);
    answer = kBusyText;
    result.status = 503;
    return result;
  } catch (const std::exception& e) {
    refusals_->Warn(e.what(), client);
    answer = kBadEnvelopeText;
    result.status = 400;
    return result;
  }
  // The body is spent: its memory goes now, and the message's charge need cover only what
  // the body's (held until the call ends) does not.
  std::string().swap(body);
  charge.LowerTo(charge.bytes - std::min(charge.bytes, body_bytes));
  if (request.version == wire::kEnvelopeVersionAes) {
    // Only after the tag verified: a forged envelope cannot fill the store of salts.
    std::string refusal;
    try {
      const int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
      refusal = replay_.Check(request.salt, request.time_us, now_us);
    } catch (const std::exception& e) {
      // Not the client's fault: the request may be sent again once the store answers.
      refusals_->Warn(std::string("the store of accepted salts failed (") + e.what() + ")",
                        client);
      answer = dynamic_cast<const StateUnavailable*>(&e) ? kStateUnavailableText
                                                        : kSaltStoreFailedText;
      result.status = 503;
      return result;
    }
    if (!refusal.empty()) {
      refusals_->Warn(refusal, client);
      answer = kBadEnvelopeText;
      result.status = 400;
      return result;
    }
  }
  wire::SealParams seal;
  seal.version = request.version;
  seal.key_number = key_number;
  seal.answer_to = &request.salt;
  // A framed answer's frames are sealed later, each as an answer to this request, by the
  // sealing threads: each with its own codec (a codec is not thread-safe).
  const size_t frame_bytes = static_cast<size_t>(config_.frame_bytes);
  const wire::FrameSeal seal_frame = [this, version = request.version, salt = request.salt,
                                      keys = key->keys, key_number](std::string_view frame,
                                                                    std::string& out) {
    wire::SealParams p;
    p.version = version;
    p.key_number = key_number;
    p.answer_to = &salt;
    wire::EnvelopeCodec& c = Codec();
    c.set_keys(keys);
    c.Seal(frame, out, p);
  };
  // The request's names, cut to kMaxNameBytes as soon as they are read: nothing after this
  // copies, answers or logs more of a name (a valid one is shorter). Logs show them through
  // LogText.
  std::string interface_name, method_name, message, data_name;
  // An answer too large to seal in memory (a fetch's spill, or another operation's
  // message), sealed below into a spill.
  std::unique_ptr<SpilledMessage> whole;
  std::string outcome = "ok";
  const CallKey::Scope call_key(key->id);
  KeyCallSlot key_slot;
  try {
    wire::Reader reader(plain);
    const wire::MessageHeaderView h = wire::ReadMessageHeaderView(reader);
    interface_name = h.interface_name.substr(0, kMaxNameBytes);
    method_name = h.method_name.substr(0, kMaxNameBytes);
    if (h.kind != wire::MessageKind::Request)
      throw ServiceError(kMessageErrorClass, std::string("Expected a request message, got a ") +
                                                 wire::MessageKindName(h.kind) + " message");
    // The 28 operations, or the transaction or parameter interface beside them
    // (server/service/transactions.h, params.h), read through the same table machinery.
    const bool tx = h.interface_name == contract::kTransactionServiceName;
    const bool typed = h.interface_name == contract::kParamServiceName;
    if (!tx && !typed && h.interface_name != contract::kServiceName)
      throw ServiceError(kMessageErrorClass,
                         "Unknown interface \"" + LogText(h.interface_name) + "\"");
    const contract::OperationInfo* op =
        contract::FindInterfaceOperation(h.interface_name, h.method_name);
    if (!op)
      throw ServiceError(kMessageErrorClass, "Unknown method \"" + LogText(h.method_name) +
                                                 "\" of interface " + interface_name);
    // The key's grants, before anything of the operation runs.
    const std::vector<std::string> data_names = PeekDataNames(*op, reader);
    if (!data_names.empty()) data_name = LogText(data_names.front());
    if (const char* family = FamilyOf(h.interface_name, h.method_name);
        family && !key->May(family))
      throw ArgumentError("Key \"" + key->name + "\" may not use " + family +
                          " (its grants lack the word \"" + family + "\" in may)");
    for (const std::string& name : data_names)
      if (!key->Reaches(name))
        throw ArgumentError(UnknownDataNameText(name));  // as a data name that does not exist
    key_slot.Take(*key);
    // The backend's copies of the SQL text (see `reserve`), charged beside the message so
    // that a text whose bytes sit inside a statement costs what the backend takes.
    const uint64_t sql_copies = SqlCopyBytes(*op, reader, config_.max_sql_bytes);
    const uint64_t held =
        (charge.bytes > charge.reserved ? charge.bytes - charge.reserved : 0) + body_bytes;
    const uint64_t copies =
        std::min(sql_copies, whole_budget > held ? whole_budget - held : 0);
    if (copies <= charge.reserved) {
      const uint64_t spare = charge.reserved - copies;
      charge.LowerTo(charge.bytes > spare ? charge.bytes - spare : 0);
      charge.reserved = copies;
    } else if (http) {
      // A message opened inside its body's buffer held nothing beyond the body's bytes.
      const uint64_t more = copies - charge.reserved;
      if (!http->ChargeMessage(more)) {
        spdlog::debug("http: a request from {} waits for the in-memory budget (503)",
                      client.empty() ? "-" : client);
        answer = kBusyText;
        result.status = 503;
        return result;
      }
      charge.http = http;
      charge.bytes += more;
      charge.reserved = copies;
    }
    const FramedRoute* route = FramedRouteOf(*op);
    if (route) {
      SpilledMessage fetched =
          FetchSpilled(*op, *route, interface_name, reader, plain, client, budget);
      if (framed) {
        *framed = std::make_unique<FramedAnswer>(std::move(fetched), frame_bytes, seal_frame,
                                                 interface_name, std::string(op->name));
      } else if (fetched.size() > kWholeAnswerInMemoryBytes) {
        whole = std::make_unique<SpilledMessage>(std::move(fetched));
      } else {
        message.resize(static_cast<size_t>(fetched.size()));
        fetched.Read(message.data(), message.size());
      }
    } else {
      // The values take the message's buffer over: the largest of them is not copied.
      if (tx)
        contract::DispatchOperation(service_.transactions(), *op, interface_name, reader,
                                    message, &plain);
      else if (typed)
        contract::DispatchOperation(service_.params(), *op, interface_name, reader, message,
                                    &plain);
      else
        contract::DispatchOperation(service_, *op, interface_name, reader, message, &plain);
      if (message.size() > config_.max_answer_bytes)
        throw LimitError("The answer is larger than the answer limit of " +
                         std::to_string(config_.max_answer_bytes) + " bytes");
      if (framed && message.size() > frame_bytes) {
        *framed = std::make_unique<FramedAnswer>(SpilledMessage(std::move(message), nullptr),
                                                 frame_bytes, seal_frame, interface_name,
                                                 method_name);
        message.clear();
      } else if (!framed && message.size() > kWholeAnswerInMemoryBytes) {
        // Sealed into a spill like a fetch's (below): the message is freed once sealed,
        // and a client that reads slowly holds a file, not the answer in memory.
        whole = std::make_unique<SpilledMessage>(std::move(message), nullptr);
        message.clear();
      }
    }
  } catch (const ServiceError& e) {
    outcome = e.class_name();
    if (const auto level = LogLevelOf(e.class_name()); level != spdlog::level::off)
      spdlog::log(level, "{}: {}: {}", LogText(method_name), e.class_name(),
                  LogText(e.what(), kLogErrorChars));
    message = wire::EncodeExceptionMessage(interface_name, method_name, e.class_name(), e.what(),
                                           form.sql_state ? e.sql_state() : std::string());
  } catch (const DecodeException& e) {
    outcome = kMessageErrorClass;
    message = wire::EncodeExceptionMessage(interface_name, method_name, kMessageErrorClass,
                                           std::string("Malformed request: ") + e.what());
  } catch (const std::bad_alloc&) {
    outcome = kServerErrorClass;
    spdlog::log(LogLevelOf(kServerErrorClass), "{}: out of memory", LogText(method_name));
    message = wire::EncodeExceptionMessage(interface_name, method_name, kServerErrorClass,
                                           "The service ran out of memory for this request");
  } catch (const std::exception& e) {
    outcome = kServerErrorClass;
    spdlog::log(LogLevelOf(kServerErrorClass), "{}: {}", LogText(method_name),
                LogText(e.what(), kLogErrorChars));
    message = wire::EncodeExceptionMessage(interface_name, method_name, kServerErrorClass, e.what());
  }
  // Whatever the call left of the message goes before the answer is sealed.
  std::string().swap(plain);
  uint64_t out_bytes = 0;
  if (whole) {
    // The envelope goes into a spill as it is sealed (counted against the client's spill
    // limits like the fetch's own), and the fetch's spill is freed once it is read.
    try {
      auto sealed = std::make_unique<Spill>(
          service_.StagingDir(), Spill::kDefaultMemoryBytes,
          budget ? budget->SpillAccountOf(client) : SpillAccount{});
      codec.SealStreamed(
          whole->size(), [&whole](char* into, size_t n) { return whole->Read(into, n); },
          [&sealed](std::string_view bytes) { sealed->Append(bytes); }, seal);
      result.sealed = std::move(sealed);
    } catch (const std::exception& e) {
      outcome = kServerErrorClass;
      spdlog::log(LogLevelOf(kServerErrorClass), "{}: {}", LogText(method_name),
                  LogText(e.what(), kLogErrorChars));
      message = wire::EncodeExceptionMessage(interface_name, method_name, kServerErrorClass,
                                             e.what());
    }
    whole.reset();
  }
  if (framed && *framed) {
    answer.clear();
    out_bytes = (*framed)->message_size();
  } else if (result.sealed) {
    answer.clear();
    out_bytes = result.sealed->size();
  } else {
    try {
      codec.Seal(message, answer, seal);
    } catch (const std::exception& e) {
      message = wire::EncodeExceptionMessage(interface_name, method_name, kServerErrorClass, e.what());
      codec.Seal(message, answer, seal);
    }
    out_bytes = answer.size();
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  spdlog::info("call {}{}{} from {} key={}: {} in {:.1f} ms, {} bytes in, {} bytes out{}",
               method_name.empty() ? "-" : LogText(method_name), data_name.empty() ? "" : " on ",
               data_name, client.empty() ? "-" : client, key->name, outcome, ms, body_bytes,
               out_bytes,
               framed && *framed ? " (in frames)" : "");
  return result;
}

// A fetch of kFramedRoutes: the request's values read as the dispatcher reads them, the
// rows stepped into a spill, the answer's head (header, the Binary's presence and count)
// made once the count is known.
SpilledMessage Dispatcher::FetchSpilled(const contract::OperationInfo& op,
                                        const FramedRoute& route,
                                        const std::string& interface_name, wire::Reader& reader,
                                        std::string& plain, std::string_view client,
                                        CallBudget* budget) {
  using contract::CT;
  using contract::Traits;
  // The data name, or the transaction's id.
  std::string data_name = Traits<CT::String>::Read(reader, op.params[0].name.data());
  const std::string_view sql_view = reader.StringView(op.params[1].name.data());
  const int32_t max_rows = Traits<CT::Integer>::Read(reader, op.params[2].name.data());
  std::unique_ptr<contract::kdxQueryFuncs> query_funcs;
  if (route.extended)
    query_funcs = Traits<CT::kdxQueryFuncs>::Read(reader, op.params[3].name.data());
  std::vector<kdx::Variant> values;
  if (route.typed) values = Traits<CT::VariantArray>::Read(reader, op.params[3].name.data());
  reader.ExpectEnd("request");
  // The SQL text takes the message's buffer over (as DispatchOperation does): its bytes
  // move to the front and the rest is cut off, so a long text is never held twice.
  std::string sql;
  {
    const auto at = static_cast<size_t>(sql_view.data() - plain.data());
    const size_t size = sql_view.size();
    plain.erase(0, at);
    plain.resize(size);
    sql.swap(plain);
  }
  // The spill counts against the limits of the client's address until it is freed.
  SpillAccount account = budget ? budget->SpillAccountOf(client) : SpillAccount{};
  std::unique_ptr<Spill> spill =
      route.typed ? service_.params().FetchToSpill(route.in_transaction, data_name, sql, max_rows,
                                                   values, std::move(account))
      : route.in_transaction
          ? service_.transactions().FetchToSpill(data_name, sql, max_rows, std::move(account))
          : service_.FetchDatasetToSpill(data_name, sql, max_rows, query_funcs.get(),
                                         route.extended, std::move(account));
  std::string head;
  wire::Writer w(head);
  wire::WriteMessageHeader(w, wire::MessageKind::Response, interface_name, op.name);
  w.Presence(true);
  if (spill->size() > static_cast<uint64_t>(INT32_MAX) ||
      head.size() + 4 + spill->size() > config_.max_answer_bytes)
    throw LimitError("The answer is larger than the answer limit of " +
                     std::to_string(config_.max_answer_bytes) + " bytes");
  w.Count(static_cast<size_t>(spill->size()));
  return SpilledMessage(std::move(head), std::move(spill));
}

}  // namespace kdx::server

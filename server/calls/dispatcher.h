// The dispatcher of kdx-dataservice: one road for every call. It opens the request
// envelope, makes the version-2 replay check, reads the message's header, calls the
// contract operation it names on the service, maps a failure to its exception answer,
// logs the call and seals the answer. It does no HTTP work: the transport hands it a
// request body and sends what it answers.
//
// Keys: the request envelope's key number picks the key it opens with (an unknown number
// gets the 400 of an envelope that does not open); the answer is sealed with that key and
// number. The key's grants are enforced here, from the operation table, before the
// operation runs: a data name it does not reach is answered as a data name that does not
// exist; an operation of a family it may not use (jobs, blobs, transactions, pump) is an
// ArgumentError naming the missing word; a call beyond its max_calls is a LimitError
// naming the key. The key is installed as the call's CallKey, by which transactions, jobs
// and uploads keep to the key that began them.
//
// Logs: one info line per call (method, data name, client, key name, outcome, time, bytes
// in and out); a refused envelope at warning, at most one line a second per reason with the
// count of those left out. Request values, SQL text and keys never reach the log; names
// and error texts from a request reach it escaped and cut (server/log_text.h).
//
// Answers: 200 with a response or exception envelope, in the version of the request's
// envelope (version 2: bound to the request's salt); 400 with kBadEnvelopeText when the
// request envelope does not open, is in a version the settings do not accept, or is a
// version-2 request refused by the replay check (sealed too far from the service's clock,
// or sent before) — the same text whatever check failed; 503 with kBusyText when the
// in-memory budget cannot hold the request's message (its plain size) and the backend's
// copies of its SQL text now, and 503 with
// kStateUnavailableText (or kSaltStoreFailedText) when the salt of a version-2 request
// cannot be checked now.
#ifndef KDX_SERVER_CALLS_DISPATCHER_H_
#define KDX_SERVER_CALLS_DISPATCHER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "contract/operations.h"
#include "server/calls/framed_answer.h"
#include "server/calls/key_ring.h"
#include "server/calls/replay_guard.h"
#include "server/config.h"
#include "server/service/service.h"
#include "server/spill.h"
#include "wire/codec.h"
#include "wire/envelope.h"

namespace kdx::server {

inline constexpr const char* kBadEnvelopeText = "Bad request envelope\n";
// A fetch's answer message up to this size is sealed in memory when it is sent whole;
// a larger one is sealed from its spill into a spill.
inline constexpr uint64_t kWholeAnswerInMemoryBytes = Spill::kDefaultMemoryBytes;
// The answer to a request whose message would not fit the in-memory budget now: the same
// as the transport's to a body that would not.
inline constexpr const char* kBusyText = "The service is busy; try again\n";
// 503 answers to a version-2 request whose salt cannot be checked now.
inline constexpr const char* kStateUnavailableText =
    "Service unavailable: the state database does not answer\n";
inline constexpr const char* kSaltStoreFailedText =
    "Service unavailable: the store of accepted salts failed\n";

// What the transport lends a call: its in-memory budget, against which the message's
// plain size is held from before its buffer is allocated until the call has answered,
// and the limits that the spill of a framed answer counts against.
class CallBudget {
 public:
  virtual ~CallBudget() = default;
  // Charges n bytes against the whole budget; false when they do not fit now.
  virtual bool ChargeMessage(uint64_t n) = 0;
  // Gives back bytes taken with ChargeMessage.
  virtual void Uncharge(uint64_t n) = 0;
  // The account of a framed answer's spill for `client`'s address.
  virtual SpillAccount SpillAccountOf(std::string_view client) = 0;
};

// The answer of one call: the status and either the bytes to send (a sealed envelope, or
// a short plain text for 400 and 503), or, with `framed` set, the producer of the frames
// to send instead, or, with `sealed` set, the sealed envelope in a spill, to be sent
// whole with its Content-Length (`bytes` is then empty).
struct CallAnswer {
  int status = 200;
  std::string bytes;
  std::unique_ptr<FramedAnswer> framed;
  std::unique_ptr<Spill> sealed;
};

// A fetch the dispatcher can answer in frames (dispatcher.cc, kFramedRoutes).
struct FramedRoute;

class Dispatcher {
 public:
  // `service` and `replay` outlive the dispatcher.
  Dispatcher(const ServerConfig& config, std::shared_ptr<const wire::EnvelopeKeys> keys,
             KDXDataservice& service, ReplayGuard& replay);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // What the client has shown, in its request's headers, that it takes in an answer.
  struct AnswerForm {
    bool frames = false;     // Accept: application/x-kdx-frames
    bool sql_state = false;  // KDX-Features: sql-state (the exception's SQLSTATE)
  };

  // Turns one request body into its answer. `client`, the peer's address, is for the log
  // and the spills' account. `budget` is null outside the transport (no budget is held
  // then). A fetch goes through a spill: with form.frames it is answered framed (as is
  // any answer larger than a frame); without, an answer larger than
  // kWholeAnswerInMemoryBytes is sealed from its spill into another one (CallAnswer::
  // sealed), so that no whole answer is held in memory. Another operation's answer of
  // that size is sealed from its message into a spill the same way. With form.sql_state, a database
  // error's answer carries its SQLSTATE. `body` is consumed: it is freed once the message
  // is out of it, before the call runs.
  CallAnswer Serve(std::string& body, std::string_view client, CallBudget* budget,
                   AnswerForm form);

  // The keys requests open with. A call keeps the ring it opened with until it ends;
  // SetKeys makes `ring` the one of every later call.
  std::shared_ptr<const KeyRing> keys() const;
  void SetKeys(std::shared_ptr<const KeyRing> ring);

 private:
  struct RefusalLog;  // rate limit of the refused-envelope warnings

  wire::EnvelopeCodec& Codec();
  SpilledMessage FetchSpilled(const contract::OperationInfo& op, const FramedRoute& route,
                              const std::string& interface_name, wire::Reader& reader,
                              std::string& plain, std::string_view client,
                              CallBudget* budget);

  const ServerConfig& config_;
  uint64_t id_;
  mutable std::mutex ring_mu_;
  std::shared_ptr<const KeyRing> ring_;
  KDXDataservice& service_;
  ReplayGuard& replay_;
  std::unique_ptr<RefusalLog> refusals_;
};

}  // namespace kdx::server

#endif  // KDX_SERVER_CALLS_DISPATCHER_H_

// The salts of accepted version-2 requests kept in the state database (kdx_state_salts),
// so that a request replayed to another instance behind the balancer is refused too.
//
// Remember is one statement on a state connection: an INSERT of the salt that, on a salt
// already there, takes the row over only when its keep-until time has passed (then the
// salt counts as new). The table is logged, and the insert commits as the role's
// synchronous_commit says (on by default): once Remember answers kNew the salt survives a
// crash of the PostgreSQL server, so a request accepted before the crash is still refused
// after it. A salt is visible to every instance at once. A thread of each store drops
// expired salts every few seconds. The store never answers kFull (the database's disk is
// the bound); a failing database answers by throwing (StateUnavailable when it does not
// answer), and the request is refused. Thread-safe.
#ifndef KDX_SERVER_CALLS_SHARED_SALTS_H_
#define KDX_SERVER_CALLS_SHARED_SALTS_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/calls/replay_guard.h"
#include "server/state/state_db.h"

namespace kdx::server {

class SharedSalts final : public SaltStore {
 public:
  explicit SharedSalts(StateDb& db,
                          std::chrono::milliseconds sweep = std::chrono::milliseconds(5000));
  ~SharedSalts() override;

  Result Remember(const wire::Salt& salt, int64_t keep_until_us, int64_t now_us) override;
  // Drops the salts expired by `now_us`; answers how many.
  int64_t DropExpired(int64_t now_us);

 private:
  StateDb& db_;
  std::chrono::milliseconds sweep_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread sweeper_;
};

}  // namespace kdx::server

#endif  // KDX_SERVER_CALLS_SHARED_SALTS_H_

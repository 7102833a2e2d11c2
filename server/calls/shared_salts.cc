/*
 * Decides with one SQL statement whether a salt is new or replayed, and clears expired rows from a
 * background thread. Remember and DropExpired each take their own connection from db_ and never
 * touch mu_, which covers only the stop flag and the sweeper's wait.
 */
#include "server/calls/shared_salts.h"

#include <spdlog/spdlog.h>

#include <string>

#include "server/log_text.h"

namespace kdx::server {

SharedSalts::SharedSalts(StateDb& db, std::chrono::milliseconds sweep)
    : db_(db), sweep_(sweep) {
  // Started in the body, once every member the thread uses has been constructed.
  sweeper_ = std::thread([this] {
    std::unique_lock l(mu_);
    while (!stopping_) {
      cv_.wait_for(l, sweep_);
      if (stopping_) break;
      // Unlocked during the delete, so the destructor can set stopping_ meanwhile; its join still
      // waits for the running sweep.
      l.unlock();
      try {
        DropExpired(std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
      } catch (const std::exception& e) {
        // An exception leaving the thread would end the process; the next round tries again.
        spdlog::warn("salt sweeper: {}", LogText(e.what(), kLogErrorChars));
      }
      l.lock();
    }
  });
}

SharedSalts::~SharedSalts() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

SaltStore::Result SharedSalts::Remember(const wire::Salt& salt, int64_t keep_until_us,
                                           int64_t now_us) {
  const std::string_view bytes(reinterpret_cast<const char*>(salt.data()), salt.size());
  auto c = db_.Acquire();
  auto r = c.Exec(
      "INSERT INTO kdx_state_salts (salt, keep_until) VALUES ($1, $2) "
      "ON CONFLICT (salt) DO UPDATE SET keep_until = EXCLUDED.keep_until "
      "WHERE kdx_state_salts.keep_until < $3 RETURNING 1",
      {StateArg::Bytes(bytes), StateArg::Text(std::to_string(keep_until_us)),
       StateArg::Text(std::to_string(now_us))});
  // With a stored keep_until of 500, now_us 400 fails the WHERE and returns no row (replayed); 501
  // updates it and returns one (new).
  return r.rows() == 1 ? Result::kNew : Result::kReplayed;
}

int64_t SharedSalts::DropExpired(int64_t now_us) {
  // In batches, each well inside the statement time-out, however many expired while the
  // sweeper could not run.
  constexpr int64_t kBatch = 10000;
  const std::string sql =
      "DELETE FROM kdx_state_salts WHERE salt IN (SELECT salt FROM kdx_state_salts"
      " WHERE keep_until < $1 LIMIT " + std::to_string(kBatch) + ")";
  auto c = db_.Acquire();
  int64_t dropped = 0;
  for (;;) {
    const int64_t n =
        c.Exec(sql.c_str(), {StateArg::Text(std::to_string(now_us))}).affected();
    dropped += n;
    // A short batch ends the loop: 25000 expired rows go as 10000, 10000 and 5000.
    if (n < kBatch) return dropped;
  }
}

}  // namespace kdx::server

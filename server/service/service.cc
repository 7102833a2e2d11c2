/*
 * Assembles the service from its parts and shuts it down again. The constructor takes over the
 * parts and builds the transaction and parameter services on top of them; the destructor goes
 * through Stop.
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
#include "server/backends/transaction.h"
#include "server/errors.h"
#include "server/jobs/shared_jobs.h"
#include "server/log_text.h"
#include "server/service/job_bodies.h"
#include "server/uploads/shared_uploads.h"
#include "wire/dataset_stream.h"

namespace kdx::server {

// `sources_` must refer to `owned_sources_`, since `parts.sources` is empty after the move; this
// relies on the members' order of declaration.
KDXDataservice::KDXDataservice(const ServerConfig& config, ServiceParts parts)
    : config_(config),
      owned_sources_(std::move(parts.sources)),
      sources_(*owned_sources_),
      state_(std::move(parts.state)),
      upload_store_(std::move(parts.uploads)),
      jobs_(std::move(parts.jobs)) {
  TransactionLimits tl;
  tl.idle = std::chrono::seconds(config.transaction_idle_timeout_s);
  tl.lifetime = std::chrono::seconds(config.transaction_max_lifetime_s);
  tl.lock_wait = std::chrono::milliseconds(config.transaction_lock_timeout_ms);
  tl.max_total = config.max_transactions;
  tl.max_per_address = config.max_transactions_per_address;
  transactions_ = std::make_unique<TransactionService>(*this, tl, config.instance_name);
  // Built after `transactions_`, which it keeps a reference to. The limit on query definitions
  // also caps the parameter values of a call.
  params_ = std::make_unique<ParamService>(*this, *transactions_, config.max_query_definitions);
}

KDXDataservice::~KDXDataservice() { Stop(); }

// May run twice, once explicitly and once from the destructor. Transactions end first, which waits
// for the calls still running in them.
void KDXDataservice::Stop() {
  transactions_->Stop();
  jobs_->Stop();
  upload_store_->Stop();
}

}  // namespace kdx::server

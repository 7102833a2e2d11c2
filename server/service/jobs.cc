/*
 * Hands the contract's two kinds of background job over to the job table. Each Init call packs its
 * strings into a JobRequest and returns what Submit answers, and the Status and Cancel calls name
 * a job by its kind and id together. The methods keep nothing between calls; what is known of a
 * job lives behind `jobs_`.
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
#include "server/service/job_bodies.h"
#include "server/log_text.h"
#include "server/jobs/shared_jobs.h"
#include "server/uploads/shared_uploads.h"
#include "server/backends/transaction.h"
#include "wire/dataset_stream.h"

namespace kdx::server {

// ---- jobs ----

KDXDataservice::R<contract::CT::Integer> KDXDataservice::ExternalDataInit(
    const std::string& vDataname, const std::string& vAlias, const std::string& vLogin,
    const std::string& vPassword, const std::string& vDataRequest) {
  JobRequest r;
  r.kind = JobKind::External;
  // The place in `args` carries the meaning, and the two kinds order theirs differently: here data
  // name, alias, login, request. Whatever reads the request must use the same order.
  r.args[0] = vDataname;
  r.args[1] = vAlias;
  r.args[2] = vLogin;
  r.args[3] = vDataRequest;
  // The password goes into `secret`, apart from the plain arguments.
  r.secret = vPassword;
  return jobs_->Submit(r);
}

KDXDataservice::R<contract::CT::Integer> KDXDataservice::ExternalDataStatus(
    int32_t vID, std::u16string& ErrorMsg) {
  return JobStatusAnswer(JobKind::External, vID, ErrorMsg);
}

void KDXDataservice::ExternalDataCancel(int32_t vID) { jobs_->Cancel(JobKind::External, vID); }

KDXDataservice::R<contract::CT::Integer> KDXDataservice::BespokeDataInit(
    const std::string& vClassName, const std::string& /*vAlias*/, const std::string& vDataName,
    const std::string& vConnectionString, const std::string& vDataRequest) {
  JobRequest r;
  r.kind = JobKind::Bespoke;
  // The class name comes first here, then the data name. The alias parameter is accepted and not
  // passed on.
  r.args[0] = vClassName;
  r.args[1] = vDataName;
  r.args[2] = vConnectionString;
  r.args[3] = vDataRequest;
  return jobs_->Submit(r);
}

KDXDataservice::R<contract::CT::Integer> KDXDataservice::BespokeDataStatus(
    int32_t vID, std::u16string& vErrMsg) {
  return JobStatusAnswer(JobKind::Bespoke, vID, vErrMsg);
}

void KDXDataservice::BespokeDataCancel(int32_t vID) { jobs_->Cancel(JobKind::Bespoke, vID); }

KDXDataservice::R<contract::CT::Integer> KDXDataservice::JobStatusAnswer(JobKind kind, int32_t id,
                                                                          std::u16string& message) {
  std::string text;
  // Status fills `text` as UTF-8, while the contract's out parameter is UTF-16, hence the
  // conversion before the code is returned.
  const JobStatus status = jobs_->Status(kind, id, text);
  message = base::Utf8ToUtf16(text);
  return JobStatusCode(status);
}

}  // namespace kdx::server

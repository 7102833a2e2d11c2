// The service's background jobs: the checks made on a job's arguments before it is queued
// and the bodies the job workers run (the external copy, the bespoke classes SqlScript and
// CsvImport), plus the row copy they share with PumpData. The functions hold no state of
// their own; a body uses only what it captured and the data sources it was given, which
// outlive the job manager.
#ifndef KDX_SERVER_SERVICE_JOB_BODIES_H_
#define KDX_SERVER_SERVICE_JOB_BODIES_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/backends/backend.h"
#include "server/config.h"
#include "server/jobs/jobs.h"
#include "server/backends/pool.h"

namespace kdx::server {

// Copies every row of `src` into `table` of `dest`, source field source_fields[i] into
// destination field dest_fields[i] (names matched without regard to letter case; both lists
// empty: every source column into the field of the same name), at most `limit` rows when
// it is positive, in one transaction on `dest`. `per_row` (when set) is called with the
// count after each row and may throw to stop the copy. Answers the rows copied.
// ArgumentError for lists of different lengths and unknown fields.
int64_t CopyRows(Cursor& src, Connection& dest, const std::string& table,
                 const std::vector<std::string>& source_fields,
                 const std::vector<std::string>& dest_fields, int64_t limit,
                 const std::function<void(int64_t)>& per_row);

// ExternalDataInit: checks the destination data name, the request ("INTO <table>
// <SELECT ...>", the table one the destination's catalogue holds) and the source `alias`
// (a data name, or a postgresql:// URI without credentials or file-naming keywords whose
// every host is an allowed TCP host) and answers the job that copies the rows. The
// password is overwritten in the job's copy right after it connected. ArgumentError for
// a wrong argument (nothing is queued or run then).
JobBody ExternalJob(const ServerConfig& config, DataSources& sources,
                    const std::string& dest_name, const std::string& alias,
                    const std::string& login, const std::string& password,
                    const std::string& request);

// BespokeDataInit: checks the data name, the class (SqlScript, CsvImport) and its
// arguments (CsvImport: a file inside the import folder) and answers the job.
// ArgumentError for a wrong argument or an unknown class.
JobBody BespokeJob(const ServerConfig& config, DataSources& sources,
                   const std::string& class_name, const std::string& data_name,
                   const std::string& connection_string, const std::string& request);

}  // namespace kdx::server

#endif  // KDX_SERVER_SERVICE_JOB_BODIES_H_

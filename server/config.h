// The service's settings: defaults, the TOML config file and the command-line flags that
// override it. Holds the key text in memory only; nothing here logs it.
#ifndef KDX_SERVER_CONFIG_H_
#define KDX_SERVER_CONFIG_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/envelope.h"

namespace kdx::server {

struct DataSourceConfig {
  std::string name;
  std::string uri;  // "sqlite:PATH" or "postgresql://..."
  // Calls using this data name at once (each holds an HTTP worker); one more is refused
  // once the data name's calls stop turning over (server/backends/pool.h), so that a
  // stalled data name leaves workers to the others. 0: the workers less a quarter of them
  // (at least 1) when the service has several data names, no limit when it has one.
  int max_calls = 0;
};

// What a key beyond the default one is, and what a key may reach ([[keys]] in the config
// file; docs/service.md, "Keys and grants").
struct KeyConfig {
  uint16_t number = 0;           // 1..65535; 0: the default key's grants (no key_file)
  std::string name;              // for the log, never the key text; empty: "key N"
  std::string key_text;          // from key_file; empty for number 0 (the service's key_file)
  // The data names the key reaches; all_data: every one (["*"]).
  std::vector<std::string> data;
  bool all_data = false;
  // Beyond SQL on its data names: the "may" words.
  bool may_jobs = false;
  bool may_blobs = false;
  bool may_transactions = false;
  bool may_pump = false;
  int max_calls = 0;             // calls in progress at once; 0: no limit
  std::string where;             // "FILE:LINE" of the entry, for checks made after loading
};

// The "may" words of a key, each naming a family of operations beyond SQL on its data names.
inline constexpr const char* kMayWords[] = {"jobs", "blobs", "transactions", "pump"};

struct ServerConfig {
  std::string host = "127.0.0.1";
  int port = 8000;  // 0: any free port
  std::string path = "/BIN";
  std::string key_text;  // empty: kdx::kDefaultKeyText
  // https: PEM files of the service's certificate (with its chain) and private key, both
  // or neither. Only the paths are held here; the key's contents never reach a log.
  std::string tls_cert_file;
  std::string tls_key_file;
  std::vector<DataSourceConfig> data;
  std::string data_dir = ".";  // the demo database and the staging folder live here

  int workers = 8;           // HTTP worker threads (bounded pool)
  int job_workers = 2;       // background job threads
  int max_jobs = 64;         // jobs waiting or running at once
  int pool_size = 0;         // connections per data name; 0: workers + job_workers
  uint64_t max_request_bytes = (256u << 20) + 4096;  // HTTP body limit
  uint64_t max_plain_size = 256u << 20;              // envelope plain-size limit
  uint64_t max_answer_bytes = 1u << 30;              // largest answer message
  // Longest SQL text a request may carry (vSQL, vSourceDatasetSQL, a job's vDataRequest);
  // a longer one is refused with a limit error before it reaches a backend.
  uint64_t max_sql_bytes = 64u << 20;
  // Message bytes per frame of a streamed answer (a client that sends
  // Accept: application/x-kdx-frames); at least 1.
  uint64_t frame_bytes = 1u << 20;
  // Request body bytes held in memory at once, over all connections. Bytes are counted as
  // they arrive (an announced Content-Length holds nothing); a request whose
  // Content-Length does not fit in what is left is answered 503, and a connection whose
  // bytes no longer fit is closed.
  uint64_t max_inflight_request_bytes = 512u << 20;
  // Of those, the most that the connections of one client address hold together; 0: a
  // quarter of max_inflight_request_bytes, but at least max_request_bytes.
  uint64_t max_inflight_request_bytes_per_address = 0;
  // A request body longer than this (its Content-Length, or a chunked body once it grows
  // past it) is written to an unlinked file in the staging folder as it arrives, and read
  // back only when its call runs: it holds disk, not max_inflight_request_bytes, while it
  // arrives. 0: every body goes to a file.
  uint64_t body_memory_threshold_bytes = 1u << 20;
  // Bytes the staged request bodies may hold on disk, for the connections of one client
  // address and for all of them. A request whose Content-Length does not fit in what is
  // left is answered 503; a connection whose arriving bytes no longer fit is closed.
  uint64_t max_staged_body_bytes_per_address = uint64_t{1} << 30;
  uint64_t max_staged_body_bytes = uint64_t{4} << 30;
  // A request's headers must be complete this long after its connection opened or after
  // the previous answer on it was sent (so an idle keep-alive connection lives this long).
  // At least 1.
  int header_timeout_s = 10;
  // A request body's first byte must arrive within a second of the end of its headers, and
  // from that byte on the body must arrive at this average rate at least (one second's
  // worth of bytes short at most); 0: no rate (read_timeout_s still closes a silent body).
  uint64_t min_body_bytes_per_s = 64u << 10;
  int max_connections_per_ip = 64;  // connections open at once from one address
  // Connections open at once, all addresses together. Near it the oldest idle connections
  // (no request under way) are closed to make room. The open-file limit is raised at start
  // to fit; where the system's hard limit is too low, this is lowered to fit (logged).
  int max_connections = 4096;
  int read_timeout_s = 60;   // silence while a request body arrives
  // An answer the client takes no bytes of for this long: while libmicrohttpd sends it,
  // and then while its last bytes wait in the socket's send queue (the connection's idle
  // time, header_timeout_s, starts only once the client has taken them all).
  int write_timeout_s = 60;
  // Bytes the spills of streamed answers in progress may hold (memory and temporary files
  // in the staging folder), for the answers to one client address and for all of them; a
  // fetch that would pass either fails with a server error. A spill is held until its last
  // frame is sealed or its client goes away (at the latest after write_timeout_s).
  uint64_t max_spill_bytes_per_address = uint64_t{2} << 30;
  uint64_t max_spill_bytes = uint64_t{8} << 30;
  // Threads that seal the frames of streamed answers as their connections drain (no
  // worker waits for a client to read).
  int seal_workers = 2;

  // An upload that receives nothing for this long is discarded (the field keeps its old
  // value); long, so that a slow link never loses an upload.
  int64_t upload_idle_ms = 600000;
  // When every upload slot (or every slot of the starting client's address) is taken, the
  // upload idle longest loses its slot to the new start once it has received nothing for
  // this long; so abandoned uploads keep a new client out for at most this long.
  int64_t upload_pressure_idle_ms = 60000;
  // A statement running longer than this is stopped and the call fails; 0: no limit.
  int64_t statement_timeout_ms = 600000;
  // The longest a statement waits for a lock another transaction holds (PostgreSQL's
  // lock_timeout, SQLite's write lock); then it fails with SQLSTATE 55P03. At least 1.
  int64_t lock_timeout_ms = 5000;
  // The longest a call waits for a pooled connection of its data name; then it fails
  // with EKDXLimitError. At least 1.
  int64_t pool_wait_timeout_ms = 5000;
  // Calls of one data name that wait at once for a pooled connection, and statements that
  // wait at once for its write lock (SQLite); one more is refused at once with the busy
  // error (55P03). 0: none waits.
  int max_waiting_calls = 2;
  int max_uploads = 64;           // uploads in progress at once
  int max_uploads_per_address = 8;  // of those, opened by calls from one client address
  int64_t max_upload_bytes = int64_t{2} << 30;
  std::string staging_dir;        // empty: <data_dir>/kdx-staging
  std::string import_dir;         // CsvImport files; empty: <data_dir>/import
  // Hosts that an external job may name in a postgresql:// source besides the hosts of
  // the configured data names.
  std::vector<std::string> allowed_source_hosts = {"127.0.0.1", "localhost", "::1"};
  // Query-function definitions one Ex call may carry.
  int max_query_definitions = 10000;
  std::string log_level = "info";

  // Transactions held across calls (the KDXTransactions interface). This instance's name
  // opens every transaction id, so that a balancer can send a transaction's calls to the
  // instance that holds it: 1 to 64 letters, digits, '.', '_' or '-'; empty: the host name
  // (cut to 64 characters, other characters made '-').
  std::string instance_name;
  // An open transaction that receives no call for this long (from the end of its last
  // call) is rolled back and its connection freed; one older than the lifetime is rolled
  // back however often it is called.
  int transaction_idle_timeout_s = 60;
  int transaction_max_lifetime_s = 600;
  // The longest a statement of an open transaction waits for a lock another connection
  // holds before it fails (SQLSTATE 55P03).
  int transaction_lock_timeout_ms = 10000;
  // Transactions open at once, in all and begun from one client address. Besides these,
  // the transactions on one data name hold at most all but one of its connections.
  int max_transactions = 64;
  int max_transactions_per_address = 16;

  // Envelope versions the service opens (1: Blowfish-CBC with HMAC; 2: AES-256-GCM with
  // replay refusal); a request in another one gets the 400 of an envelope that does not
  // open. At least one.
  bool accept_envelope_v1 = true;
  bool accept_envelope_v2 = true;
  // Version 2: a request sealed more than this many seconds away from the service's clock
  // is refused, and the salts of accepted requests are remembered this long.
  int replay_window_s = 300;
  // Version 2: most salts remembered at once; past it requests are refused until older
  // ones expire (see server/replay_guard.h).
  uint64_t replay_max_salts = uint64_t{1} << 20;

  // Whether a PostgreSQL data name may use a role that is a superuser or may run programs
  // or write files on the database server (refused at start otherwise; logged as a warning
  // when allowed).
  bool allow_privileged_data_roles = false;

  // The state database ("postgresql://..."): with it, jobs and open uploads live there and
  // are shared by every instance that names the same database; empty: this process keeps
  // them. It may hold a password: only RedactUri(state) reaches a log or an error text.
  std::string state;
  // A running job whose instance has sent no heartbeat for this long is marked failed
  // (state database only).
  int64_t job_owner_timeout_ms = 10000;
  // The longest a state database connection attempt or statement may take; past it the
  // call fails with "The state database does not answer" (state database only).
  int64_t state_timeout_ms = 5000;
  // HTTP workers that may use the state database at once; the others answer the calls
  // that need it with 503 while it does not answer. 0: half the workers, at least 1.
  int state_workers = 0;

  // Keys and grants. `keys` holds the [[keys]] entries (an entry of number 0 sets the
  // default key's grants; without one it has every grant). `read_only_data` names data
  // names served read-only (SQLite opens the file read-only; a PostgreSQL data name's role
  // must be able to write nothing). Read at start and again on SIGHUP; CheckKeys refuses
  // what cannot be checked while the file is read (data names given by flags, the default
  // key's text).
  std::vector<KeyConfig> keys;
  std::vector<std::string> read_only_data;
  std::string read_only_where;  // "FILE:LINE" of read_only_data
};

// Where staging files go: staging_dir, or <data_dir>/kdx-staging when it is empty.
std::string StagingFolder(const ServerConfig& config);

// Reads a TOML file into `config` (keys documented in docs/service.md). Relative paths in
// it (key_file, tls files, data_dir, sqlite: URIs, jobs' folders) are taken relative to
// the file's folder. Throws kdx::Exception "PATH:LINE: KEY: PROBLEM" for a key it does not
// know, a value of the wrong type or out of range; no value is quoted in that text.
void LoadConfigFile(const std::string& path, ServerConfig& config);
// Checks the keys and grants of a config whose data names and default key are final:
// "FILE:LINE: KEY: PROBLEM" for a grant or read_only_data entry naming a data name that
// does not exist, and for a key text that is the default key's (`default_keys`).
void CheckKeys(const ServerConfig& config, const wire::EnvelopeKeys& default_keys);
// The key settings alone (keys, read_only_data) read again from the config file, for a
// reload; the same errors as LoadConfigFile. `data` holds the final data names.
void LoadKeysFromFile(const std::string& path, ServerConfig& config);
// kdx::Exception naming the known levels when `level` is not one of trace, debug, info,
// warn, error, critical, off.
void CheckLogLevel(std::string_view level);
// "NAME=URI" from --data; throws kdx::Exception when malformed. A name given again
// replaces the earlier one.
void AddDataFlag(std::string_view flag, ServerConfig& config);
// The envelope versions from a list of numbers (the config file's envelope_versions, or
// --envelope-versions "1,2"): 1 and 2 only, at least one. Throws kdx::Exception otherwise.
void SetEnvelopeVersions(const std::vector<int64_t>& versions, ServerConfig& config);
// "HOST:PORT" or "[V6]:PORT"; throws kdx::Exception when malformed.
void ParseListen(std::string_view text, ServerConfig& config);
// kdx::Exception naming the rule when `name` is not a valid instance name (1 to 64
// letters, digits, '.', '_', '-').
void CheckInstanceName(std::string_view name);
// Reads the key text from a file (surrounding white space dropped); kdx::Exception with
// the path and the system's reason when it cannot. The key text never enters an error.
std::string ReadKeyFile(const std::string& path);
// A URI fit for a log line: the password of a postgresql:// URI is replaced by "***".
std::string RedactUri(std::string_view uri);
// The host of a postgresql:// URI ("" when it names none).
std::string UriHost(std::string_view uri);
bool IsLoopbackHost(std::string_view host);

}  // namespace kdx::server

#endif  // KDX_SERVER_CONFIG_H_

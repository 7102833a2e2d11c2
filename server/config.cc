/*
 * Builds a ServerConfig from a TOML file, NAME=URI and HOST:PORT texts and key files, and refuses
 * bad input by throwing. LoadConfigFile parses the file and pulls its values through a
 * ConfigReader, which records the keys it finds so that the leftover ones can be refused at the
 * end. A key that is absent leaves the config's present value alone. LoadKeysFromFile runs the
 * same path for a reload and takes over the key settings only. Data names in those settings are
 * compared with the configured sources in a separate step, CheckKeys, which needs the complete
 * list of sources. The last functions take URIs apart for display and host checks.
 */
#include "server/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <toml++/toml.h>

#include "kdx/exception.h"
#include "server/errors.h"
#include "wire/envelope.h"

namespace kdx::server {

namespace {

constexpr std::string_view kLogLevels[] = {"trace", "debug", "info",    "warn",
                                           "error", "critical", "off"};

// Reads one TOML file into a ServerConfig. Every key is consumed by exactly one setter;
// a key no setter consumes, a value of the wrong type or out of its range is refused
// with "FILE:LINE: KEY: PROBLEM". Values are never quoted in an error text, so a secret
// written in a wrong place does not leak.
class ConfigReader {
 public:
  // Keeps a reference to `root`, and the nodes it hands out point into that tree, so the table
  // must outlive the reader and anything taken from it.
  ConfigReader(std::string path, toml::table& root)
      : path_(std::move(path)),
        folder_(std::filesystem::path(path_).parent_path()),
        root_(root) {}

  // The line number comes from `n`. For a missing key there is no such node, so callers pass the
  // enclosing entry and the error points at where that entry begins.
  [[noreturn]] void Fail(const toml::node& n, std::string_view key, std::string_view problem) {
    std::ostringstream os;
    os << path_ << ":" << n.source().begin.line << ": " << key << ": " << problem;
    throw ServerError(os.str());
  }

  // The table `name` of the root (nullptr when absent); refused when it is no table.
  const toml::table* Table(std::string_view name) {
    const toml::node* n = root_.get(name);
    if (!n) return nullptr;
    Use("", name);
    if (!n->is_table()) Fail(*n, name, "must be a table ([" + std::string(name) + "])");
    return n->as_table();
  }

  // Marks the key as consumed only when it is present. A lookup that goes round this method must
  // call Use itself, or CheckAllUsed will report the key as unknown.
  const toml::node* Node(const toml::table& t, std::string_view prefix, std::string_view key) {
    const toml::node* n = t.get(key);
    if (n) Use(prefix, key);
    return n;
  }

  // nullopt means the key is absent, and callers then keep what the config holds. A value of
  // another type never comes back as nullopt; it throws.
  std::optional<std::string> String(const toml::table& t, std::string_view prefix,
                                    std::string_view key) {
    const toml::node* n = Node(t, prefix, key);
    if (!n) return std::nullopt;
    if (!n->is_string()) Fail(*n, Name(prefix, key), "must be a string");
    return n->value<std::string>();
  }

  // A path relative to the config file's folder.
  std::optional<std::string> Path(const toml::table& t, std::string_view prefix,
                                  std::string_view key) {
    auto s = String(t, prefix, key);
    if (!s) return s;
    if (s->empty()) Fail(*t.get(key), Name(prefix, key), "must not be empty");
    return Resolve(*s);
  }

  // `out` stays as it is when the key is absent, so a caller that requires the key has to test for
  // it separately, as LoadKeys does for keys.number.
  template <typename T>
  void Int(const toml::table& t, std::string_view prefix, std::string_view key, int64_t min,
           T& out) {
    const toml::node* n = Node(t, prefix, key);
    if (!n) return;
    if (!n->is_integer()) Fail(*n, Name(prefix, key), "must be an integer");
    const int64_t v = *n->value<int64_t>();
    // The upper bound follows from the type of `out`: 65535 for a uint16_t. For a uint64_t it is
    // capped at the int64_t maximum, because TOML integers are signed and a larger bound would not
    // fit `max`. The cast at the end therefore cannot change the value.
    const int64_t max = static_cast<int64_t>(
        std::min<uint64_t>(std::numeric_limits<T>::max(), std::numeric_limits<int64_t>::max()));
    if (v < min || v > max)
      Fail(*n, Name(prefix, key),
           "must be from " + std::to_string(min) + " to " + std::to_string(max) + ", not " +
               std::to_string(v));
    out = static_cast<T>(v);
  }

  // Refuses the first key of `t` that no setter consumed.
  void CheckAllUsed(const toml::table& t, std::string_view prefix) {
    // Marks are kept by dotted name, so all [[keys]] entries share them: "keys.name" consumed in
    // one entry counts for the others too. That works because the same setters read each entry.
    for (const auto& [k, v] : t)
      if (!used_.count(Name(prefix, k.str())))
        Fail(v, Name(prefix, k.str()), "unknown key");
  }

  // With a config file in /etc/kdx, "demo.db" becomes /etc/kdx/demo.db and "../demo.db" becomes
  // /etc/demo.db. The ".." is removed in the text alone, without following symbolic links. When
  // the config path has no folder part, `p` is returned unchanged and so stays relative to the
  // working directory.
  std::string Resolve(const std::string& p) const {
    const std::filesystem::path path(p);
    if (path.is_absolute() || folder_.empty()) return p;
    return (folder_ / path).lexically_normal().string();
  }

  void Use(std::string_view prefix, std::string_view key) { used_.insert(Name(prefix, key)); }

  static std::string Name(std::string_view prefix, std::string_view key) {
    return prefix.empty() ? std::string(key) : std::string(prefix) + "." + std::string(key);
  }

 private:
  std::string path_;
  std::filesystem::path folder_;
  toml::table& root_;
  // Dotted names of the consumed keys, such as "limits.workers"; root keys have no prefix.
  std::set<std::string> used_;
};

// Key texts compare in either letter case.
std::string LowerHex(std::string_view text) {
  std::string s(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// A TOML array of non-empty strings, or nullopt when `n` is not one.
std::optional<std::vector<std::string>> StringList(const toml::node& n) {
  // An empty array is a valid, empty list, not nullopt. So `data = []` is accepted for a key and
  // names no data at all.
  const toml::array* list = n.as_array();
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *list) {
    if (!v.is_string() || v.value<std::string>()->empty()) return std::nullopt;
    out.push_back(*v.value<std::string>());
  }
  return out;
}

// read_only_data and the [[keys]] entries.
void LoadKeys(ConfigReader& r, toml::table& root, const std::string& path, ServerConfig& c) {
  // Positions are stored as text because CheckKeys reports errors later, when the TOML tree and
  // its nodes are gone.
  auto where = [&path](const toml::node& n) {
    return path + ":" + std::to_string(n.source().begin.line);
  };
  if (const toml::node* n = r.Node(root, "", "read_only_data")) {
    auto names = StringList(*n);
    if (!names) r.Fail(*n, "read_only_data", "must be an array of data names");
    c.read_only_data = std::move(*names);
    c.read_only_where = where(*n);
  }
  const toml::node* keys = r.Node(root, "", "keys");
  if (!keys) return;
  const toml::array* list = keys->as_array();
  if (!list || !list->is_array_of_tables())
    r.Fail(*keys, "keys", "must be an array of tables ([[keys]])");
  std::set<uint16_t> numbers;
  std::set<std::string> texts;
  for (const toml::node& entry : *list) {
    // The dereference needs no test, since is_array_of_tables has already refused lists holding
    // anything else.
    const toml::table& t = *entry.as_table();
    KeyConfig k;
    k.where = where(entry);
    // Looked up before Int, which would pass over a missing number in silence. The node also gives
    // the duplicate error below its line.
    const toml::node* number = r.Node(t, "keys", "number");
    if (!number) r.Fail(entry, "keys.number", "is missing (1 to 65535; 0 for the default key)");
    r.Int(t, "keys", "number", 0, k.number);
    if (!numbers.insert(k.number).second)
      r.Fail(*number, "keys.number", "number " + std::to_string(k.number) + " is given twice");
    if (auto name = r.String(t, "keys", "name")) {
      if (name->empty() || name->size() > 64 ||
          !std::all_of(name->begin(), name->end(), [](char ch) {
            return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '_' ||
                   ch == '-';
          }))
        r.Fail(*t.get("name"), "keys.name", "is 1 to 64 letters, digits, '.', '_' or '-'");
      k.name = *name;
    } else {
      k.name = k.number == 0 ? "default" : "key" + std::to_string(k.number);
    }
    if (auto file = r.Path(t, "keys", "key_file")) {
      if (k.number == 0)
        r.Fail(*t.get("key_file"), "keys.key_file",
               "key 0 is the service's key_file; its entry sets grants only");
      // ReadKeyFile knows nothing of the config file, so its error is caught and thrown again with
      // the line and key that named the key file.
      try {
        k.key_text = ReadKeyFile(*file);
      } catch (const Exception& e) {
        r.Fail(*t.get("key_file"), "keys.key_file", e.what());
      }
      if (!wire::EnvelopeKeys::IsValidKeyText(k.key_text))
        r.Fail(*t.get("key_file"), "keys.key_file",
               "the file must hold 8 to 112 hexadecimal characters, an even number of them");
      // Hexadecimal "AB" and "ab" stand for the same byte, so without lowering the case one key
      // could be entered under two numbers. The default key is not among these texts; CheckKeys
      // compares against it.
      if (!texts.insert(LowerHex(k.key_text)).second)
        r.Fail(*t.get("key_file"), "keys.key_file", "the same key text as another key's");
    } else if (k.number != 0) {
      r.Fail(entry, "keys.key_file", "is missing (the file holding the key's text)");
    }
    if (const toml::node* n = r.Node(t, "keys", "data")) {
      auto names = StringList(*n);
      if (!names) r.Fail(*n, "keys.data", "must be an array of data names ([\"*\"]: every one)");
      // "*" becomes a flag and is not stored as a name. A list such as ["*", "demo"] sets all_data
      // and also fills `data`, which the test after the loop refuses.
      for (const std::string& name : *names)
        if (name == "*")
          k.all_data = true;
        else
          k.data.push_back(name);
      if (k.all_data && !k.data.empty())
        r.Fail(*n, "keys.data", "\"*\" names every data name and stands alone");
    } else if (k.number == 0) {
      // Only key 0 may leave out `data`, and it then reaches everything. Any other key has to
      // state its reach, so forgetting the line is an error and not a wide grant.
      k.all_data = true;
    } else {
      r.Fail(entry, "keys.data", "is missing (the data names the key reaches; [\"*\"]: every one)");
    }
    if (const toml::node* n = r.Node(t, "keys", "may")) {
      auto words = StringList(*n);
      if (!words) r.Fail(*n, "keys.may", "must be an array of words (jobs, blobs, transactions, pump)");
      for (const std::string& w : *words) {
        if (w == "jobs")
          k.may_jobs = true;
        else if (w == "blobs")
          k.may_blobs = true;
        else if (w == "transactions")
          k.may_transactions = true;
        else if (w == "pump")
          k.may_pump = true;
        else
          r.Fail(*n, "keys.may",
                 "unknown word \"" + w + "\" (jobs, blobs, transactions, pump)");
      }
    } else if (k.number == 0) {
      // Without `may`, key 0 gets all four rights, while another key keeps the defaults of
      // KeyConfig.
      k.may_jobs = k.may_blobs = k.may_transactions = k.may_pump = true;
    }
    r.Int(t, "keys", "max_calls", 0, k.max_calls);
    // Done for each entry, because the check of the root table looks at its own keys only and does
    // not descend into [[keys]].
    r.CheckAllUsed(t, "keys");
    c.keys.push_back(std::move(k));
  }
}

}  // namespace

// The comparison is exact, so "WARN" is refused. The error lists the accepted levels in the order
// of kLogLevels.
void CheckLogLevel(std::string_view level) {
  for (std::string_view l : kLogLevels)
    if (l == level) return;
  std::string list;
  for (std::string_view l : kLogLevels) list += (list.empty() ? "" : ", ") + std::string(l);
  throw ServerError("Unknown log level \"" + std::string(level) + "\"; the levels are " + list);
}

// Values are written to `c` as they are read, so after a throw `c` may hold part of the file. A
// caller that must keep its old settings on failure has to load into a separate ServerConfig, as
// LoadKeysFromFile does.
void LoadConfigFile(const std::string& path, ServerConfig& c) {
  toml::table root;
  try {
    root = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    std::ostringstream os;
    os << path << ":" << e.source().begin.line << ": " << e.description();
    throw ServerError(os.str());
  }
  ConfigReader r(path, root);
  if (auto listen = r.String(root, "", "listen")) {
    try {
      // ParseListen words its errors for the --listen flag, so they are replaced here by one that
      // names the file's key and line.
      ParseListen(*listen, c);
    } catch (const Exception&) {
      r.Fail(*root.get("listen"), "listen", "must be HOST:PORT with a port from 0 to 65535");
    }
  }
  if (auto p = r.String(root, "", "path")) {
    if (p->empty() || p->front() != '/') r.Fail(*root.get("path"), "path", "must start with /");
    c.path = *p;
  }
  if (auto kf = r.Path(root, "", "key_file")) c.key_text = ReadKeyFile(*kf);
  if (auto v = r.Path(root, "", "tls_cert_file")) c.tls_cert_file = *v;
  if (auto v = r.Path(root, "", "tls_key_file")) c.tls_key_file = *v;
  if (auto v = r.Path(root, "", "data_dir")) c.data_dir = *v;
  if (auto v = r.String(root, "", "state")) {
    // rfind with position 0 can match at the start of the text only, which makes it a prefix test.
    if (v->rfind("postgresql://", 0) != 0 && v->rfind("postgres://", 0) != 0)
      r.Fail(*root.get("state"), "state", "must be a postgresql:// URI");
    c.state = *v;
  }
  if (auto v = r.String(root, "", "log_level")) {
    try {
      CheckLogLevel(*v);
    } catch (const Exception& e) {
      r.Fail(*root.get("log_level"), "log_level", e.what());
    }
    c.log_level = *v;
  }
  if (const toml::node* n = r.Node(root, "", "envelope_versions")) {
    const toml::array* list = n->as_array();
    std::vector<int64_t> versions;
    if (list)
      for (const auto& v : *list) {
        // A single element that is no integer, such as 1.5 or "2", clears `list`, so a mixed array
        // meets the same refusal as a value that is no array. The break has to follow at once,
        // since the pointer is null from here on.
        if (!v.is_integer()) {
          list = nullptr;
          break;
        }
        versions.push_back(*v.value<int64_t>());
      }
    if (!list) r.Fail(*n, "envelope_versions", "must be an array of envelope versions (1, 2)");
    try {
      SetEnvelopeVersions(versions, c);
    } catch (const Exception& e) {
      r.Fail(*n, "envelope_versions", e.what());
    }
  }
  if (const toml::node* n = r.Node(root, "", "allow_privileged_data_roles")) {
    if (!n->is_boolean()) r.Fail(*n, "allow_privileged_data_roles", "must be true or false");
    c.allow_privileged_data_roles = *n->value<bool>();
  }
  if (auto v = r.String(root, "", "instance_name")) {
    try {
      CheckInstanceName(*v);
    } catch (const Exception& e) {
      r.Fail(*root.get("instance_name"), "instance_name", e.what());
    }
    c.instance_name = *v;
  }
  r.Int(root, "", "replay_window_s", 1, c.replay_window_s);
  r.Int(root, "", "replay_max_salts", 1, c.replay_max_salts);
  if (const toml::table* data = r.Table("data")) {
    for (const auto& [k, v] : *data) {
      // Serves as the prefix for the nested form too, so the URI of source demo is consumed and
      // reported as "data.demo.uri".
      const std::string key = "data." + std::string(k.str());
      r.Use("data", k.str());
      // NAME = "URI", or NAME = { uri = "URI", max_calls = N }.
      const toml::node* uri_node = &v;
      // Stays 0 for the plain string form and for a table without max_calls. Since the file's
      // minimum is 1, 0 here always means that no limit was given.
      int max_calls = 0;
      if (const toml::table* t = v.as_table()) {
        uri_node = r.Node(*t, key, "uri");
        if (!uri_node) r.Fail(v, key, "names no uri");
        r.Int(*t, key, "max_calls", 1, max_calls);
        r.CheckAllUsed(*t, key);
      }
      auto uri = uri_node->value<std::string>();
      // The type is tested first: for a node that is no string `uri` is empty and must not be
      // dereferenced.
      if (!uri_node->is_string() || uri->empty())
        r.Fail(*uri_node, key, "must be a URI string");
      // A relative database file is resolved against the config file's folder, so "sqlite:demo.db"
      // read from /etc/kdx becomes "sqlite:/etc/kdx/demo.db". ":memory:" and "file:" forms are no
      // plain paths and are passed on untouched.
      if (uri->rfind("sqlite:", 0) == 0) {
        const std::string file = uri->substr(7);
        if (file.empty()) r.Fail(v, key, "names no file");
        if (file != ":memory:" && file.rfind("file:", 0) != 0) *uri = "sqlite:" + r.Resolve(file);
      }
      AddDataFlag(std::string(k.str()) + "=" + *uri, c);
      // AddDataFlag carries only a name and a URI, so the limit is put on the entry afterwards,
      // found by its name. This must come after the call, which replaces an existing entry as a
      // whole.
      for (auto& d : c.data)
        if (d.name == k.str()) d.max_calls = max_calls;
    }
  }
  if (const toml::table* l = r.Table("limits")) {
    constexpr std::string_view p = "limits";
    // The fourth argument is the smallest value accepted, and it decides whether 0 may be written:
    // pool_size = 0 passes, workers = 0 is refused. For max_connections the floor is 16, so 15 is
    // an error. The upper bounds come from the field types.
    r.Int(*l, p, "workers", 1, c.workers);
    r.Int(*l, p, "job_workers", 1, c.job_workers);
    r.Int(*l, p, "max_jobs", 1, c.max_jobs);
    r.Int(*l, p, "pool_size", 0, c.pool_size);
    r.Int(*l, p, "max_request_bytes", 1, c.max_request_bytes);
    r.Int(*l, p, "max_plain_size", 1, c.max_plain_size);
    r.Int(*l, p, "max_answer_bytes", 1, c.max_answer_bytes);
    r.Int(*l, p, "max_sql_bytes", 1, c.max_sql_bytes);
    r.Int(*l, p, "frame_bytes", 1, c.frame_bytes);
    r.Int(*l, p, "max_inflight_request_bytes", 1, c.max_inflight_request_bytes);
    r.Int(*l, p, "max_inflight_request_bytes_per_address", 0,
          c.max_inflight_request_bytes_per_address);
    r.Int(*l, p, "body_memory_threshold_bytes", 0, c.body_memory_threshold_bytes);
    r.Int(*l, p, "max_staged_body_bytes_per_address", 1, c.max_staged_body_bytes_per_address);
    r.Int(*l, p, "max_staged_body_bytes", 1, c.max_staged_body_bytes);
    r.Int(*l, p, "header_timeout_s", 1, c.header_timeout_s);
    r.Int(*l, p, "min_body_bytes_per_s", 0, c.min_body_bytes_per_s);
    r.Int(*l, p, "max_connections_per_ip", 1, c.max_connections_per_ip);
    r.Int(*l, p, "max_connections", 16, c.max_connections);
    r.Int(*l, p, "read_timeout_s", 1, c.read_timeout_s);
    r.Int(*l, p, "write_timeout_s", 1, c.write_timeout_s);
    r.Int(*l, p, "max_spill_bytes_per_address", 1, c.max_spill_bytes_per_address);
    r.Int(*l, p, "max_spill_bytes", 1, c.max_spill_bytes);
    r.Int(*l, p, "seal_workers", 1, c.seal_workers);
    r.Int(*l, p, "upload_idle_ms", 1, c.upload_idle_ms);
    r.Int(*l, p, "upload_pressure_idle_ms", 1, c.upload_pressure_idle_ms);
    r.Int(*l, p, "statement_timeout_ms", 0, c.statement_timeout_ms);
    r.Int(*l, p, "lock_timeout_ms", 1, c.lock_timeout_ms);
    r.Int(*l, p, "pool_wait_timeout_ms", 1, c.pool_wait_timeout_ms);
    r.Int(*l, p, "max_waiting_calls", 0, c.max_waiting_calls);
    r.Int(*l, p, "max_uploads", 1, c.max_uploads);
    r.Int(*l, p, "max_uploads_per_address", 1, c.max_uploads_per_address);
    r.Int(*l, p, "max_query_definitions", 0, c.max_query_definitions);
    r.Int(*l, p, "max_upload_bytes", 1, c.max_upload_bytes);
    r.Int(*l, p, "job_owner_timeout_ms", 500, c.job_owner_timeout_ms);
    r.Int(*l, p, "state_timeout_ms", 100, c.state_timeout_ms);
    r.Int(*l, p, "state_workers", 0, c.state_workers);
    r.Int(*l, p, "transaction_idle_timeout_s", 1, c.transaction_idle_timeout_s);
    r.Int(*l, p, "transaction_max_lifetime_s", 1, c.transaction_max_lifetime_s);
    r.Int(*l, p, "transaction_lock_timeout_ms", 1, c.transaction_lock_timeout_ms);
    r.Int(*l, p, "max_transactions", 0, c.max_transactions);
    r.Int(*l, p, "max_transactions_per_address", 0, c.max_transactions_per_address);
    r.CheckAllUsed(*l, p);
  }
  if (const toml::table* j = r.Table("jobs")) {
    if (auto v = r.Path(*j, "jobs", "import_dir")) c.import_dir = *v;
    if (auto v = r.Path(*j, "jobs", "staging_dir")) c.staging_dir = *v;
    if (const toml::node* n = r.Node(*j, "jobs", "allowed_source_hosts")) {
      const toml::array* hosts = n->as_array();
      if (!hosts) r.Fail(*n, "jobs.allowed_source_hosts", "must be an array of host names");
      // The file's list replaces the one already in `c` and does not add to it; an empty array
      // leaves no hosts.
      c.allowed_source_hosts.clear();
      for (const auto& h : *hosts) {
        if (!h.is_string() || h.value<std::string>()->empty())
          r.Fail(h, "jobs.allowed_source_hosts", "must be an array of host names");
        c.allowed_source_hosts.push_back(*h.value<std::string>());
      }
    }
    r.CheckAllUsed(*j, "jobs");
  }
  LoadKeys(r, root, path, c);
  // Has to stay last: a root key read after this point would still be unmarked here and be refused
  // as unknown.
  r.CheckAllUsed(root, "");
}

// The fallback is worked out on each call and not stored, so it follows data_dir if that is set
// later.
std::string StagingFolder(const ServerConfig& c) {
  return c.staging_dir.empty() ? c.data_dir + "/kdx-staging" : c.staging_dir;
}

void LoadKeysFromFile(const std::string& path, ServerConfig& c) {
  // The whole file is read as at start, so that a reload refuses what a start refuses;
  // only the key settings are taken.
  ServerConfig fresh;
  // A throw here leaves `c` untouched, so a failed reload keeps the old key settings. The
  // service's own key_file is read along with the rest, but its text is not taken over. Data names
  // are not compared with the sources of `c` here; that is left to CheckKeys.
  LoadConfigFile(path, fresh);
  c.keys = std::move(fresh.keys);
  c.read_only_data = std::move(fresh.read_only_data);
  c.read_only_where = std::move(fresh.read_only_where);
}

// Run this once c.data is complete, as a source added later would still count as unknown. It
// changes nothing and throws at the first mismatch, naming the place in the file stored when the
// entry was read.
void CheckKeys(const ServerConfig& c, const wire::EnvelopeKeys& default_keys) {
  auto known = [&c](const std::string& name) {
    for (const DataSourceConfig& d : c.data)
      if (d.name == name) return true;
    return false;
  };
  for (const std::string& name : c.read_only_data)
    if (!known(name))
      throw ServerError(c.read_only_where + ": read_only_data: no data name \"" + name + "\"");
  for (const KeyConfig& k : c.keys) {
    for (const std::string& name : k.data)
      if (!known(name))
        throw ServerError(k.where + ": keys.data: no data name \"" + name + "\"");
    // Key 0 is skipped because its entry may not have a key_file and so carries no text to
    // compare.
    if (k.number != 0 && wire::EnvelopeKeys(k.key_text).SameKeys(default_keys))
      throw ServerError(k.where + ": keys.key_file: the same key text as the default key's");
  }
}

// The list states the full set: [2] also switches version 1 off. Repeated numbers do no harm, and
// `c` is written only after the whole list has passed.
void SetEnvelopeVersions(const std::vector<int64_t>& versions, ServerConfig& c) {
  if (versions.empty()) throw ServerError("names no envelope version (1, 2 or both)");
  bool v1 = false, v2 = false;
  for (int64_t v : versions) {
    if (v == 1)
      v1 = true;
    else if (v == 2)
      v2 = true;
    else
      throw ServerError("unknown envelope version " + std::to_string(v) + " (1 or 2)");
  }
  c.accept_envelope_v1 = v1;
  c.accept_envelope_v2 = v2;
}

void AddDataFlag(std::string_view flag, ServerConfig& c) {
  const size_t eq = flag.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == flag.size())
    throw ServerError("A data source is given as NAME=URI, e.g. demo=sqlite:demo.db");
  DataSourceConfig d{std::string(flag.substr(0, eq)), std::string(flag.substr(eq + 1))};
  for (auto& e : c.data)
    if (e.name == d.name) {
      // A name given again replaces the earlier source in its place, so the last one wins and
      // names stay unique in the list.
      e = std::move(d);
      return;
    }
  c.data.push_back(std::move(d));
}

void ParseListen(std::string_view text, ServerConfig& c) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:8000"
  // gives host "::1", without its brackets, and port 8000.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0)
    throw ServerError("--listen takes HOST:PORT, e.g. 127.0.0.1:8000");
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  int port = -1;
  std::string_view p = text.substr(colon + 1);
  auto r = std::from_chars(p.data(), p.data() + p.size(), port);
  // from_chars stops at the first character that is no digit, so the pointer test is what refuses
  // "80x". Empty text and numbers too large for an int show up in r.ec, and 70000 fails the range
  // test. Host and port are assigned only after all of this.
  if (r.ec != std::errc() || r.ptr != p.data() + p.size() || port < 0 || port > 65535)
    throw ServerError("--listen takes HOST:PORT with a port from 0 to 65535");
  c.host = std::string(host);
  c.port = port;
}

void CheckInstanceName(std::string_view name) {
  // The empty name needs its own test, since the loop would find nothing wrong with it.
  bool ok = !name.empty() && name.size() <= 64;
  for (char ch : name)
    ok = ok && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '_' || ch == '-');
  if (!ok) throw ServerError("an instance name is 1 to 64 letters, digits, '.', '_' or '-'");
}

// Returns the file's text without surrounding white space. A blank file gives an empty string and
// no error, so checking the form of the key is up to the caller.
std::string ReadKeyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ServerError("Cannot read the key file " + path + ": " + std::strerror(errno));
  // Anyone who can read the key can seal requests the service takes as its clients'. Each
  // key file is warned of once (a reload reads them again).
  static std::mutex warned_mu;
  // Static, so it lasts for the whole process and across reloads; concurrent callers share it,
  // hence the mutex.
  static std::set<std::string> warned;
  struct stat st {};
  bool warn = false;
  // Asks about the open descriptor and not the path, so the mode belongs to the very file being
  // read. Mode 0640 leaves 040 under the mask and warns; 0600 leaves 0.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) {
    std::lock_guard l(warned_mu);
    warn = warned.insert(path).second;
  }
  if (warn) {
    std::fprintf(stderr,
                 "warning: the key file %s is readable by group or others (mode %03o); "
                 "chmod 600 it\n",
                 path.c_str(), static_cast<unsigned>(st.st_mode & 0777));
  }
  std::string s;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      std::memset(buf, 0, sizeof buf);
      throw ServerError("Cannot read the key file " + path + ": " + std::strerror(err));
    }
    s.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::memset(buf, 0, sizeof buf);
  // Editors usually end a file with a newline, which would otherwise count as part of the key and
  // fail the hexadecimal check.
  const auto b = s.find_first_not_of(" \t\r\n");
  const auto e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

namespace {
// The authority part of a postgresql:// URI: [user[:password]@]host[:port].
std::string_view Authority(std::string_view uri, size_t& begin) {
  const size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return {};
  begin = scheme + 3;
  size_t end = uri.find_first_of("/?", begin);
  if (end == std::string_view::npos) end = uri.size();
  return uri.substr(begin, end - begin);
}
}  // namespace

std::string RedactUri(std::string_view uri) {
  size_t begin = 0;
  std::string_view auth = Authority(uri, begin);
  std::string out(uri);
  // The last '@' ends the user part, so a password that itself contains '@' is covered whole. In
  // "u:pw@db" the '@' is at 4 and the colon at 1, so the two characters between them are replaced,
  // giving "u:***@db".
  const size_t at = auth.rfind('@');
  if (at != std::string_view::npos) {
    const size_t colon = auth.substr(0, at).find(':');
    if (colon != std::string_view::npos)
      out.replace(begin + colon + 1, at - colon - 1, "***");
  }
  // password=... in the query string
  const size_t pw = out.find("password=");
  // Searched in `out`, whose offsets may have shifted with the first replacement. The value starts
  // 9 characters on, after "password=", and runs to the next '&' or the end.
  if (pw != std::string::npos) {
    size_t end = out.find('&', pw);
    out.replace(pw + 9, (end == std::string::npos ? out.size() : end) - pw - 9, "***");
  }
  return out;
}

// Gives the host without user, password and port, or an empty string when the URI has no "://".
std::string UriHost(std::string_view uri) {
  size_t begin = 0;
  std::string_view auth = Authority(uri, begin);
  const size_t at = auth.rfind('@');
  if (at != std::string_view::npos) auth = auth.substr(at + 1);
  if (!auth.empty() && auth.front() == '[') {
    const size_t close = auth.find(']');
    // For "[::1]:5432" the bracket closes at 4, so three characters from position 1 give "::1".
    // Cutting at the first colon, as is done below, would leave only "[".
    return std::string(auth.substr(1, close == std::string_view::npos ? auth.size() - 1 : close - 1));
  }
  return std::string(auth.substr(0, auth.find(':')));
}

// Compares text and looks up no name. IPv6 brackets must already be gone, as they are after
// UriHost and ParseListen.
bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

}  // namespace kdx::server

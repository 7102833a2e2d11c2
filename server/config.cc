#include "server/config.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <toml++/toml.h>

#include "kdx/exception.h"

namespace kdx::server {

namespace {

template <typename T>
void Get(const toml::table& t, std::string_view key, T& out) {
  if (auto v = t[key].value<T>()) out = *v;
}

}  // namespace

void LoadConfigFile(const std::string& path, ServerConfig& c) {
  toml::table root;
  try {
    root = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    std::ostringstream os;
    os << "Cannot read the config file " << path << ": " << e.description() << " (line "
       << e.source().begin.line << ")";
    throw Exception(os.str());
  }
  if (auto listen = root["listen"].value<std::string>()) ParseListen(*listen, c);
  Get(root, "path", c.path);
  if (auto kf = root["key_file"].value<std::string>()) c.key_text = ReadKeyFile(*kf);
  Get(root, "tls_cert_file", c.tls_cert_file);
  Get(root, "tls_key_file", c.tls_key_file);
  Get(root, "data_dir", c.data_dir);
  Get(root, "log_level", c.log_level);
  if (const toml::table* data = root["data"].as_table()) {
    for (const auto& [k, v] : *data) {
      auto uri = v.value<std::string>();
      if (!uri) throw Exception("Config file " + path + ": data." + std::string(k.str()) +
                                " must be a string URI");
      AddDataFlag(std::string(k.str()) + "=" + *uri, c);
    }
  }
  if (const toml::table* l = root["limits"].as_table()) {
    Get(*l, "workers", c.workers);
    Get(*l, "job_workers", c.job_workers);
    Get(*l, "max_jobs", c.max_jobs);
    Get(*l, "pool_size", c.pool_size);
    int64_t v = 0;
    if (auto x = (*l)["max_request_bytes"].value<int64_t>()) v = *x, c.max_request_bytes = static_cast<uint64_t>(v);
    if (auto x = (*l)["max_plain_size"].value<int64_t>()) c.max_plain_size = static_cast<uint64_t>(*x);
    if (auto x = (*l)["max_answer_bytes"].value<int64_t>()) c.max_answer_bytes = static_cast<uint64_t>(*x);
    if (auto x = (*l)["max_inflight_request_bytes"].value<int64_t>())
      c.max_inflight_request_bytes = static_cast<uint64_t>(*x);
    Get(*l, "header_timeout_s", c.header_timeout_s);
    if (auto x = (*l)["min_body_bytes_per_s"].value<int64_t>())
      c.min_body_bytes_per_s = static_cast<uint64_t>(*x);
    Get(*l, "max_connections_per_ip", c.max_connections_per_ip);
    Get(*l, "read_timeout_s", c.read_timeout_s);
    Get(*l, "write_timeout_s", c.write_timeout_s);
    Get(*l, "upload_idle_ms", c.upload_idle_ms);
    Get(*l, "statement_timeout_ms", c.statement_timeout_ms);
    Get(*l, "max_uploads", c.max_uploads);
    Get(*l, "max_uploads_per_address", c.max_uploads_per_address);
    Get(*l, "max_query_definitions", c.max_query_definitions);
    Get(*l, "max_upload_bytes", c.max_upload_bytes);
  }
  if (const toml::table* j = root["jobs"].as_table()) {
    Get(*j, "import_dir", c.import_dir);
    Get(*j, "staging_dir", c.staging_dir);
    if (const toml::array* hosts = (*j)["allowed_source_hosts"].as_array()) {
      c.allowed_source_hosts.clear();
      for (const auto& h : *hosts)
        if (auto s = h.value<std::string>()) c.allowed_source_hosts.push_back(*s);
    }
  }
}

void AddDataFlag(std::string_view flag, ServerConfig& c) {
  const size_t eq = flag.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == flag.size())
    throw Exception("A data source is given as NAME=URI, e.g. demo=sqlite:demo.db");
  DataSourceConfig d{std::string(flag.substr(0, eq)), std::string(flag.substr(eq + 1))};
  for (auto& e : c.data)
    if (e.name == d.name) {
      e = std::move(d);
      return;
    }
  c.data.push_back(std::move(d));
}

void ParseListen(std::string_view text, ServerConfig& c) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0)
    throw Exception("--listen takes HOST:PORT, e.g. 127.0.0.1:8000");
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  int port = -1;
  std::string_view p = text.substr(colon + 1);
  auto r = std::from_chars(p.data(), p.data() + p.size(), port);
  if (r.ec != std::errc() || r.ptr != p.data() + p.size() || port < 0 || port > 65535)
    throw Exception("--listen takes HOST:PORT with a port from 0 to 65535");
  c.host = std::string(host);
  c.port = port;
}

std::string ReadKeyFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw Exception("Cannot read the key file " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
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
  const size_t at = auth.rfind('@');
  if (at != std::string_view::npos) {
    const size_t colon = auth.substr(0, at).find(':');
    if (colon != std::string_view::npos)
      out.replace(begin + colon + 1, at - colon - 1, "***");
  }
  // password=... in the query string
  const size_t pw = out.find("password=");
  if (pw != std::string::npos) {
    size_t end = out.find('&', pw);
    out.replace(pw + 9, (end == std::string::npos ? out.size() : end) - pw - 9, "***");
  }
  return out;
}

std::string UriHost(std::string_view uri) {
  size_t begin = 0;
  std::string_view auth = Authority(uri, begin);
  const size_t at = auth.rfind('@');
  if (at != std::string_view::npos) auth = auth.substr(at + 1);
  if (!auth.empty() && auth.front() == '[') {
    const size_t close = auth.find(']');
    return std::string(auth.substr(1, close == std::string_view::npos ? auth.size() - 1 : close - 1));
  }
  return std::string(auth.substr(0, auth.find(':')));
}

bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

}  // namespace kdx::server

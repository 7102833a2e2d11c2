// A transport channel for the tests: one keep-alive httplib client on 127.0.0.1. Any
// status other than 200 raises kdx::TransportException with the status and the body.
#ifndef KDX_TESTS_SUPPORT_HTTP_TEST_CHANNEL_H_
#define KDX_TESTS_SUPPORT_HTTP_TEST_CHANNEL_H_

#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include "kdx/exception.h"
#include "kdx/settings.h"
#include "transport/channel.h"

namespace kdx::testing {

class HttpTestChannel : public transport::IROTransportChannel {
 public:
  HttpTestChannel(int port, std::string path = "/BIN",
                  std::string key_text = kDefaultKeyText, uint16_t key_number = 0)
      : IROTransportChannel(std::make_shared<const wire::EnvelopeKeys>(key_text),
                            wire::EnvelopeOptions{}, wire::kEnvelopeVersion, key_number),
        client_("127.0.0.1", port),
        path_(std::move(path)) {
    client_.set_keep_alive(true);
    client_.set_tcp_nodelay(true);
    client_.set_read_timeout(300, 0);
    client_.set_write_timeout(300, 0);
  }

  // Sends `value` as the KDX-Features header of every later request ("" sends none, as a
  // client of before that header does).
  void set_features(const std::string& value) {
    lines_.clear();
    if (value.empty()) client_.set_default_headers({});
    else client_.set_default_headers({{"KDX-Features", value}});
  }

  // Sends each of `values` as a KDX-Features header line of its own with every later call
  // (a default header would go once).
  void set_feature_lines(const std::vector<std::string>& values) {
    client_.set_default_headers({});
    lines_.clear();
    for (const auto& v : values) lines_.emplace("KDX-Features", v);
  }

  // The raw exchange, for tests that post bytes of their own.
  httplib::Result Post(const std::string& body) {
    return client_.Post(path_.c_str(), body, "application/octet-stream");
  }

 protected:
  void Exchange(std::string_view request_body, std::string& response_body) override {
    auto r = client_.Post(path_.c_str(), lines_, request_body.data(), request_body.size(),
                          "application/octet-stream");
    if (!r) throw TransportException("HTTP exchange failed: " + httplib::to_string(r.error()));
    if (r->status != 200)
      throw TransportException("HTTP " + std::to_string(r->status) + ": " + r->body, r->status);
    response_body = std::move(r->body);
  }

 private:
  httplib::Client client_;
  std::string path_;
  httplib::Headers lines_;  // header lines of every call besides the default ones
};

}  // namespace kdx::testing

#endif  // KDX_TESTS_SUPPORT_HTTP_TEST_CHANNEL_H_

#include "server/server.h"

#include <spdlog/spdlog.h>

#include <new>
#include <unordered_map>

#include "contract/operations.h"
#include "kdx/settings.h"
#include "server/errors.h"
#include "wire/codec.h"
#include "wire/message.h"

namespace kdx::server {

namespace {
std::atomic<uint64_t> g_next_server_id{1};
}  // namespace

bool IsLoopbackListen(std::string_view host) { return IsLoopbackHost(host); }

Server::Server(ServerConfig config) : config_(std::move(config)), id_(g_next_server_id++) {
  const bool default_key = config_.key_text.empty() || config_.key_text == kDefaultKeyText;
  if (config_.key_text.empty()) config_.key_text = kDefaultKeyText;
  if (!wire::EnvelopeKeys::IsValidKeyText(config_.key_text))
    throw Exception("The key text must be 8 to 112 hexadecimal characters, an even number of them");
  if (default_key && !IsLoopbackListen(config_.host))
    throw Exception("Refusing to listen on " + config_.host +
                    " with the default key text: set a key (--key-file or KDX_KEY_TEXT) "
                    "or listen on 127.0.0.1");
  keys_ = std::make_shared<const wire::EnvelopeKeys>(config_.key_text);
  // The key text is needed no longer.
  explicit_bzero(config_.key_text.data(), config_.key_text.size());
  config_.key_text.clear();
  service_ = std::make_unique<KDXDataservice>(config_);

  const size_t workers = static_cast<size_t>(std::max(1, config_.workers));
  http_.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  http_.set_payload_max_length(config_.max_request_bytes);
  http_.set_read_timeout(config_.read_timeout_s, 0);
  http_.set_write_timeout(config_.write_timeout_s, 0);
  http_.set_tcp_nodelay(true);
  http_.set_keep_alive_max_count(100000);
  http_.Post(config_.path, [this](const httplib::Request& req, httplib::Response& res) {
    std::string answer;
    const int status = Handle(req.body, answer);
    res.status = status;
    // httplib 0.11's set_content copies its argument; move the answer into the body
    // instead and set the type as set_content would.
    res.body = std::move(answer);
    res.set_header("Content-Type", status == 200 ? "application/octet-stream" : "text/plain");
  });
  http_.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                 std::exception_ptr) {
    res.status = 500;
    res.set_content("Internal server error\n", "text/plain");
  });
}

Server::~Server() { Stop(); }

std::string Server::url() const {
  return "http://" + config_.host + ":" + std::to_string(port_) + config_.path;
}

int Server::Start() {
  port_ = config_.port == 0 ? http_.bind_to_any_port(config_.host)
                            : (http_.bind_to_port(config_.host, config_.port) ? config_.port : -1);
  if (port_ <= 0)
    throw Exception("Cannot listen on " + config_.host + ":" + std::to_string(config_.port));
  thread_ = std::thread([this] { http_.listen_after_bind(); });
  spdlog::info("serving {} data name(s) on {}", service_->sources().Names().size(), url());
  return port_;
}

void Server::Stop() {
  if (stopped_.exchange(true)) return;
  http_.stop();
  if (thread_.joinable()) thread_.join();  // the worker pool finishes calls in progress
  if (service_) service_->Stop();
  spdlog::info("stopped");
}

wire::EnvelopeCodec& Server::Codec() {
  // One codec per worker thread and server (tests run several servers in one process).
  thread_local std::unordered_map<uint64_t, std::unique_ptr<wire::EnvelopeCodec>> codecs;
  auto& slot = codecs[id_];
  if (!slot) {
    wire::EnvelopeOptions opts;
    opts.max_plain_size = config_.max_plain_size;
    slot = std::make_unique<wire::EnvelopeCodec>(keys_, opts);
  }
  return *slot;
}

int Server::Handle(std::string_view body, std::string& answer) {
  wire::EnvelopeCodec& codec = Codec();
  thread_local std::string plain;
  try {
    codec.Open(body, plain);
  } catch (const std::exception& e) {
    spdlog::debug("request refused: {}", e.what());
    answer = kBadEnvelopeText;
    return 400;
  }
  std::string interface_name, method_name, message;
  try {
    wire::Reader reader(plain);
    wire::MessageHeader h = wire::ReadMessageHeader(reader);
    interface_name = h.interface_name;
    method_name = h.method_name;
    if (h.kind != wire::MessageKind::Request)
      throw ServiceError(kMessageErrorClass, std::string("Expected a request message, got a ") +
                                                 wire::MessageKindName(h.kind) + " message");
    if (h.interface_name != contract::kServiceName)
      throw ServiceError(kMessageErrorClass, "Unknown interface \"" + h.interface_name + "\"");
    const contract::OperationSpec* op = contract::FindOperation(h.method_name);
    if (!op)
      throw ServiceError(kMessageErrorClass, "Unknown method \"" + h.method_name +
                                                 "\" of interface " + contract::kServiceName);
    contract::DispatchOperation(*service_, *op, h.interface_name, reader, message);
    if (message.size() > config_.max_answer_bytes)
      throw LimitError("The answer is larger than the answer limit of " +
                       std::to_string(config_.max_answer_bytes) + " bytes");
  } catch (const ServiceError& e) {
    if (e.class_name() != kArgumentErrorClass && e.class_name() != kDatabaseErrorClass)
      spdlog::warn("{}: {}: {}", method_name, e.class_name(), e.what());
    message = wire::EncodeExceptionMessage(interface_name, method_name, e.class_name(), e.what());
  } catch (const DecodeException& e) {
    message = wire::EncodeExceptionMessage(interface_name, method_name, kMessageErrorClass,
                                           std::string("Malformed request: ") + e.what());
  } catch (const std::bad_alloc&) {
    spdlog::error("{}: out of memory", method_name);
    message = wire::EncodeExceptionMessage(interface_name, method_name, kServerErrorClass,
                                           "The service ran out of memory for this request");
  } catch (const std::exception& e) {
    spdlog::error("{}: {}", method_name, e.what());
    message = wire::EncodeExceptionMessage(interface_name, method_name, kServerErrorClass, e.what());
  }
  try {
    codec.Seal(message, answer);
  } catch (const std::exception& e) {
    message = wire::EncodeExceptionMessage(interface_name, method_name, kServerErrorClass, e.what());
    codec.Seal(message, answer);
  }
  if (plain.capacity() > (4u << 20)) std::string().swap(plain);
  return 200;
}

}  // namespace kdx::server

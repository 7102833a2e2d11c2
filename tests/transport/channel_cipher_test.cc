// The channel's side of the envelope versions: it seals in its configured version, and
// refuses an answer that is not the answer to the request it sent (another version, a
// request envelope sent back, or the answer to an earlier request replayed).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "contract/KDXDataServerLib_Intf.h"
#include "kdx/exception.h"
#include "kdx/settings.h"
#include "support/scripted_server.h"
#include "transport/channel.h"
#include "transport/http_channel.h"

namespace kdx::transport {
namespace {

using ::testing::HasSubstr;

constexpr char kKey[] = "00112233445566778899aabbccddeeff";

std::shared_ptr<const wire::EnvelopeKeys> Keys() {
  static auto keys = std::make_shared<const wire::EnvelopeKeys>(kKey);
  return keys;
}
std::shared_ptr<const wire::EnvelopeKeys> Keys(const std::string& key_text) {
  return std::make_shared<const wire::EnvelopeKeys>(key_text);
}

// A loopback channel: each exchange is handed to `answer`, which plays the service (or an
// attacker in its place) and returns the response body.
class LoopbackChannel : public IROTransportChannel {
 public:
  using Answer = std::function<std::string(std::string_view request_body)>;
  LoopbackChannel(uint8_t version, Answer answer, uint16_t key_number = 0)
      : IROTransportChannel(Keys(), wire::EnvelopeOptions{}, version, key_number),
        answer_(std::move(answer)) {}

 protected:
  void Exchange(std::string_view request_body, std::string& response_body) override {
    response_body = answer_(request_body);
  }

 private:
  Answer answer_;
};

// An honest service: opens the request and answers its message reversed, in the
// request's version, bound to its salt.
struct Service {
  wire::EnvelopeCodec codec{Keys(), wire::EnvelopeOptions{}};
  std::deque<std::string> answers;  // every answer body sent, oldest first
  uint8_t last_version = 0;
  uint16_t last_key_number = 0;

  std::string Answer(std::string_view body) {
    std::string message;
    const wire::EnvelopeInfo request = codec.Open(body, message);
    last_version = request.version;
    last_key_number = request.key_number;
    wire::SealParams p;
    p.version = request.version;
    p.key_number = request.key_number;
    p.answer_to = &request.salt;
    std::string out;
    codec.Seal(std::string(message.rbegin(), message.rend()), out, p);
    answers.push_back(out);
    return out;
  }
};

std::string DispatchError(IROTransportChannel& channel, std::string_view message) {
  std::string answer;
  try {
    channel.Dispatch(message, answer);
  } catch (const TransportException& e) {
    EXPECT_EQ(e.HttpStatus(), 200);
    return e.what();
  }
  return "answered " + answer;
}

TEST(ChannelCipher, SealsInTheConfiguredVersionAndOpensTheAnswer) {
  EXPECT_EQ(EnvelopeVersionOf(Cipher::Blowfish), 1);
  EXPECT_EQ(EnvelopeVersionOf(Cipher::Aes256Gcm), 2);
  EXPECT_EQ(TransportSettings{}.cipher, Cipher::Blowfish);
  for (uint8_t version : {1, 2}) {
    SCOPED_TRACE(version);
    Service service;
    LoopbackChannel channel(version, [&](std::string_view b) { return service.Answer(b); });
    std::string answer;
    channel.Dispatch("ping", answer);
    EXPECT_EQ(answer, "gnip");
    EXPECT_EQ(service.last_version, version);
    EXPECT_EQ(channel.last_request().version, version);
  }
  Service service;
  LoopbackChannel channel(1, [&](std::string_view b) { return service.Answer(b); });
  EXPECT_THROW(channel.set_envelope_version(3), Exception);
}

TEST(ChannelCipher, RefusesAnswersThatAreNotTheAnswerToItsRequest) {
  struct Case {
    const char* name;
    uint8_t version;
    // Given the honest service and the request body, what comes back.
    std::function<std::string(Service&, std::string_view)> reply;
    std::string error;
  };
  const std::string prefix = "Invalid answer from the server: ";
  const std::vector<Case> cases = {
      {"an earlier answer replayed", 2,
       [](Service& s, std::string_view b) {
         s.Answer(b);
         return s.answers.front();  // the answer to the first request
       },
       prefix +
           "Invalid envelope: authentication failed (wrong key text, altered bytes, or the "
           "answer to another request)"},
      {"the request sent back", 2, [](Service&, std::string_view b) { return std::string(b); },
       prefix + "Invalid envelope: a request envelope where an answer was expected"},
      {"a version-1 answer to a version-2 request", 2,
       [](Service& s, std::string_view b) {
         std::string m;
         s.codec.Open(b, m);
         return s.codec.Seal(m);
       },
       prefix + "the answer is an envelope of version 1, the request was sent in version 2"},
      {"a version-2 answer to a version-1 request", 1,
       [](Service& s, std::string_view b) {
         std::string m, out;
         s.codec.Open(b, m);
         const wire::Salt any{};
         wire::SealParams p;
         p.version = 2;
         p.answer_to = &any;
         s.codec.Seal(m, out, p);
         return out;
       },
       prefix + "the answer is an envelope of version 2, the request was sent in version 1"},
      // Version 1 keeps its texts and, having no binding, accepts an old answer.
      {"version 1: an earlier answer replayed", 1,
       [](Service& s, std::string_view b) {
         s.Answer(b);
         return s.answers.front();
       },
       "answered gnip"},
      {"version 1: altered", 1,
       [](Service& s, std::string_view b) {
         std::string a = s.Answer(b);
         a[25] ^= 1;
         return a;
       },
       prefix + "Invalid envelope: authentication failed (wrong key text or altered bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service service;
    int calls = 0;
    LoopbackChannel channel(c.version, [&](std::string_view b) {
      return calls++ == 0 ? service.Answer(b) : c.reply(service, b);
    });
    std::string first;
    channel.Dispatch("ping", first);  // a good exchange first
    EXPECT_EQ(first, "gnip");
    EXPECT_EQ(DispatchError(channel, "pong"), c.error);
  }
}

// A request carries the channel's key number; the answer must carry the same one, checked
// before the tag (two numbers may hold the same key text).
TEST(ChannelCipher, AnswerMustCarryTheRequestsKeyNumber) {
  for (uint8_t version : {1, 2}) {
    SCOPED_TRACE(version);
    Service service;
    LoopbackChannel honest(version, [&](std::string_view b) { return service.Answer(b); }, 7);
    std::string answer;
    honest.Dispatch("ping", answer);
    EXPECT_EQ(answer, "gnip");
    EXPECT_EQ(service.last_key_number, 7);
    EXPECT_EQ(honest.last_request().key_number, 7);

    // The same key text, sealed under number 8: the tag would verify, the number does not.
    LoopbackChannel misnumbered(
        version,
        [&](std::string_view b) {
          std::string m, out;
          const wire::EnvelopeInfo request = service.codec.Open(b, m);
          wire::SealParams p;
          p.version = request.version;
          p.key_number = 8;
          p.answer_to = &request.salt;
          service.codec.Seal(m, out, p);
          return out;
        },
        7);
    EXPECT_EQ(DispatchError(misnumbered, "ping"),
              "Invalid answer from the server: the answer carries key number 8, the request "
              "was sent with key number 7");
  }
}

// The scripted test service answers in the version of each request, so tests of a client
// configured for AES-256-GCM run against it as against the reference service.
TEST(ChannelCipher, ScriptedServiceAnswersInTheRequestsVersion) {
  testing::ScriptedServer server;
  server.On("GetTableNames").Answer(std::vector<std::string>{"t1"});
  for (Cipher cipher : {Cipher::Blowfish, Cipher::Aes256Gcm}) {
    TransportSettings settings;
    settings.target_url = server.Url();
    settings.cipher = cipher;
    TROHTTPChannel channel(settings, Keys(settings.key_text));
    contract::TROBinMessage message;
    contract::TKDXDataservice_Proxy proxy(message, channel);
    EXPECT_EQ(proxy.GetTableNames("demo")->ToVector(), std::vector<std::string>{"t1"});
    EXPECT_EQ(channel.last_request().version, EnvelopeVersionOf(cipher));
  }
}

}  // namespace
}  // namespace kdx::transport

// The service's HTTP exchange and dispatcher, its settings and its SQL helpers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "server/backends/backend.h"
#include "server/config.h"
#include "support/captured_log.h"
#include "support/service_fixture.h"
#include "wire/message.h"

namespace kdx::testing {
namespace {

class Protocol : public ServiceFixture {
 protected:
  // Seals `message` with the channel's key and posts it; answers the opened answer.
  std::string RawCall(const std::string& message) {
    std::string answer;
    channel_->Dispatch(message, answer);
    return answer;
  }
  wire::ExceptionBody ExceptionOf(const std::string& answer) {
    wire::Reader r(answer);
    wire::MessageHeader h = wire::ReadMessageHeader(r);
    EXPECT_EQ(h.kind, wire::MessageKind::Exception);
    return wire::ReadExceptionBody(r);
  }
};

TEST_P(Protocol, EnvelopesThatDoNotOpenGet400WithOneText) {
  wire::EnvelopeCodec other_key(std::make_shared<const wire::EnvelopeKeys>("0011223344556677"), {});
  std::string request;
  wire::Writer w(request);
  wire::WriteMessageHeader(w, wire::MessageKind::Request, "KDXDataservice", "CheckConnection");
  std::string flipped = channel_->envelope().Seal(request);
  flipped[30] ^= 1;
  const std::vector<std::pair<const char*, std::string>> bodies = {
      {"garbage", "not an envelope"},
      {"empty", ""},
      {"wrong key", other_key.Seal(request)},
      {"flipped bit", flipped},
  };
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    auto r = channel_->Post(body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, server::kBadEnvelopeText);
  }
  // The same connection still serves a good call afterwards.
  EXPECT_EQ(svc().CheckConnection(), 1);
}

TEST_P(Protocol, MalformedMessagesAreAnsweredAsServerExceptions) {
  auto message = [](const char* iface, const char* method, const std::string& values) {
    std::string m;
    wire::Writer w(m);
    wire::WriteMessageHeader(w, wire::MessageKind::Request, iface, method);
    w.Raw(values);
    return m;
  };
  std::string one_string;
  wire::Writer(one_string).String("main");
  std::string extra = one_string + "x";
  struct Case {
    const char* name;
    std::string message;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"unknown method", message("KDXDataservice", "DropEverything", ""),
       "Unknown method \"DropEverything\" of interface KDXDataservice"},
      {"unknown interface", message("Other", "CheckConnection", ""), "Unknown interface \"Other\""},
      {"missing value", message("KDXDataservice", "ExecuteSQL", one_string),
       "Malformed request: "},
      {"bytes left over", message("KDXDataservice", "GetTableNames", extra), "Malformed request: "},
      {"not a message", "KDXM", "Malformed request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire::ExceptionBody e = ExceptionOf(RawCall(c.message));
    EXPECT_EQ(e.class_name, "EROInvalidMessage");
    EXPECT_EQ(e.text.substr(0, c.text.size()), c.text);
  }
  // Through the proxy: the client's text for a server exception.
  contract::TKDXDataservice_Proxy other(message_, *channel_, "Other");
  try {
    other.CheckConnection();
    FAIL() << "no exception";
  } catch (const ServerException& e) {
    EXPECT_STREQ(e.what(), "An exception was raised on the server: Unknown interface \"Other\"");
  }
}

TEST_P(Protocol, ADatabaseErrorCarriesItsSqlStateOnlyToAClientThatAsksForIt) {
  auto state_of = [&](const std::string& sql) {
    try {
      svc().ExecuteSQL("main", sql);
      return std::string("no error");
    } catch (const ServerException& e) {
      EXPECT_EQ(e.ClassName(), "EDatabaseError");
      return e.SqlState();
    }
  };
  // A client of before the header: the answer is class and text, and nothing after them
  // (its reader would refuse a third value).
  EXPECT_EQ(state_of("delete from kdx_no_such_table"), "");
  for (const char* features : {"sql-state", "other, SQL-State", " sql-state ,x"}) {
    SCOPED_TRACE(features);
    channel_->set_features(features);
    EXPECT_EQ(state_of("delete from kdx_no_such_table"), "42P01");
    EXPECT_EQ(state_of("SELEC 1"), "42601");
  }
  // The list may come in several header lines, each counting as much as the first.
  channel_->set_feature_lines({"other", "SQL-State"});
  EXPECT_EQ(state_of("delete from kdx_no_such_table"), "42P01");
  // A list without the feature, or a failure that is not the database's, carries none.
  channel_->set_features("sql-states");
  EXPECT_EQ(state_of("delete from kdx_no_such_table"), "");
  channel_->set_features("sql-state");
  std::string unknown;
  wire::Writer w(unknown);
  wire::WriteMessageHeader(w, wire::MessageKind::Request, "KDXDataservice", "DropEverything");
  EXPECT_EQ(ExceptionOf(RawCall(unknown)).sql_state, "");
}

TEST_P(Protocol, LogsOneLinePerCallAndRateLimitsRefusedEnvelopes) {
  CapturedLog log;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(channel_->Post("not an envelope")->status, 400);
  // A burst of one reason gives one warning, with the client's address.
  const auto refused = log.Lines("refused a request envelope");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].rfind("warning refused a request envelope from 127.0.0.1: ", 0), 0u)
      << refused[0];

  svc().GetTableNames("main");
  const auto ok = log.Lines("call GetTableNames");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].rfind("info call GetTableNames on main from 127.0.0.1 key=default: ok in ", 0), 0u) << ok[0];
  EXPECT_NE(ok[0].find(" bytes in, "), std::string::npos);

  // A failing statement: its class is the outcome; its SQL text and values stay out.
  EXPECT_THROW(svc().ExecuteSQL("main", "insert into kdx_no_table values ('kdx-secret-value')"),
               ServerException);
  const auto failed = log.Lines("call ExecuteSQL");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("call ExecuteSQL on main from 127.0.0.1 key=default: EDatabaseError in "),
            std::string::npos)
      << failed[0];
  EXPECT_FALSE(log.Has("kdx-secret-value"));
  EXPECT_FALSE(log.Has("kdx_no_table"));
}

TEST_P(Protocol, RequestNamesAreCutAndEscapedInAnswersAndLogs) {
  CapturedLog log;
  auto message = [](const std::string& iface, const std::string& method) {
    std::string m;
    wire::Writer w(m);
    wire::WriteMessageHeader(w, wire::MessageKind::Request, iface, method);
    return m;
  };
  const std::string forged = "CheckConnection\n2026-01-01 [info] forged";
  std::string cut_crs;  // what 64 characters show of a run of CRs
  for (int i = 0; i < 16; ++i) cut_crs += "\\x0d";
  struct Case {
    const char* name;
    std::string message;
    std::string text;  // of the exception answered
  };
  const std::vector<Case> cases = {
      {"a method name holding a line", message("KDXDataservice", forged),
       "Unknown method \"CheckConnection\\x0a2026-01-01 [info] forged\" of interface "
       "KDXDataservice"},
      {"an interface name of 8 MiB", message(std::string(8u << 20, 'i'), "CheckConnection"),
       "Unknown interface \"" + std::string(64, 'i') + "...\""},
      {"a method name of 8 MiB of CRs", message("KDXDataservice", std::string(8u << 20, '\r')),
       "Unknown method \"" + cut_crs + "...\" of interface KDXDataservice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = RawCall(c.message);
    // The answer echoes no more than a cut name.
    EXPECT_LT(answer.size(), 1024u);
    wire::ExceptionBody e = ExceptionOf(answer);
    EXPECT_EQ(e.class_name, "EROInvalidMessage");
    EXPECT_EQ(e.text, c.text);
  }
  // A data name is shown escaped in the call's line.
  EXPECT_THROW(svc().GetTableNames("ma\x1b[2Jin\nforged"), ServerException);
  EXPECT_TRUE(log.Has("call GetTableNames on ma\\x1b[2Jin\\x0aforged from 127.0.0.1 key=default: "));
  // Every line is one line, and none is long; the forged text never starts one.
  size_t lines = 0;
  for (std::string l : log.Lines("")) {
    ++lines;
    if (!l.empty() && l.back() == '\n') l.pop_back();  // the sink's end of line
    EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;
    EXPECT_LT(l.size(), 400u) << l.substr(0, 400);
  }
  EXPECT_GE(lines, 7u);  // a warning and a call line for each case, and the data name's call
  EXPECT_TRUE(log.Has("warning CheckConnection\\x0a2026-01-01 [info] forged: EROInvalidMessage: "
                      "Unknown method "));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, Protocol, ::testing::Values("sqlite"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

TEST(ServerSettings, DefaultKeysAreRefusedUnlessEveryListenAddressIsLoopback) {
  const std::string advice = "set a key (--key-file or KDX_KEY_TEXT) or listen on 127.0.0.1";
  auto plain = [&](const std::string& host) {
    return "Refusing to listen on " + host + " with the default key text: " + advice;
  };
  struct Case {
    std::string key_text;  // empty: the default
    std::string host;
    std::string error;  // empty: accepted; else the text, or its start when `prefix`
    bool prefix = false;
  };
  const std::string unresolved = "127.0.0.1.kdx-test.invalid";
  const std::vector<Case> cases = {
      {"", "0.0.0.0", plain("0.0.0.0")},
      {"", "192.0.2.1", plain("192.0.2.1")},
      {"", "::", plain("::")},
      // The default keys in another spelling are the default keys.
      {"8a4f2c71", "0.0.0.0", plain("0.0.0.0")},
      {"8A4f2C71", "::", plain("::")},
      // A name is judged by what it resolves to, not by how it starts.
      {"8a4f2c71", unresolved,
       "Refusing to listen on " + unresolved + " with the default key text: the name does not "
       "resolve (", true},
      {"", "127.0.0.1", ""},
      {"8a4f2c71", "127.1.2.3", ""},
      {"", "localhost", ""},
      {"", "::1", ""},
      {"", "::ffff:127.0.0.1", ""},
      // Keys of its own may listen anywhere.
      {"00112233445566778899aabbccddeeff", "0.0.0.0", ""},
  };
  const std::string dir = ::testing::TempDir() + "kdx-settings-" + std::to_string(::getpid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_text + " on " + c.host);
    server::ServerConfig config;
    config.key_text = c.key_text;
    config.host = c.host;
    config.port = 0;
    config.data_dir = dir;
    config.data = {{"main", "sqlite:" + dir + "-main.db"}};
    std::string error;
    try {
      server::Server s(config);
    } catch (const Exception& e) {
      error = e.what();
    }
    if (c.prefix) {
      EXPECT_EQ(error.substr(0, c.error.size()), c.error);
      EXPECT_NE(error.find(advice), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::remove(dir + "-main.db", ec);
  server::ServerConfig bad;
  bad.key_text = "xyz";
  try {
    server::Server s(bad);
    FAIL() << "accepted";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "The key text must be 8 to 112 hexadecimal characters, an even number of them");
  }
}

TEST(ServerSettings, DataNamesThatCannotBeOpenedAreRefusedAtStart) {
  // A port that is bound and not listening: a connection to it is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  struct Case {
    std::string uri, error;
  };
  const Case cases[] = {
      {"sqlite:/kdx-no-such-folder/sub/x.db",
       "Data name d: cannot open /kdx-no-such-folder/sub/x.db: the folder "
       "/kdx-no-such-folder/sub does not exist"},
      {"postgresql://kdx:secret@127.0.0.1:" + port + "/db",
       "Data name d (postgresql://kdx:***@127.0.0.1:" + port + "/db) cannot be opened: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    server::ServerConfig config;
    config.port = 0;
    config.data = {{"d", c.uri}};
    try {
      server::Server s(config);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error);
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    }
  }
  ::close(fd);
}

TEST(ServerSettings, ListenDataFlagsAndRedaction) {
  server::ServerConfig c;
  server::ParseListen("127.0.0.1:0", c);
  EXPECT_EQ(c.host, "127.0.0.1");
  EXPECT_EQ(c.port, 0);
  server::ParseListen("[::1]:8080", c);
  EXPECT_EQ(c.host, "::1");
  for (const char* bad : {"8000", "host:", "host:70000", "host:x"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(server::ParseListen(bad, c), Exception);
  }
  server::AddDataFlag("a=sqlite:a.db", c);
  server::AddDataFlag("a=sqlite:b.db", c);
  ASSERT_EQ(c.data.size(), 1u);
  EXPECT_EQ(c.data[0].uri, "sqlite:b.db");
  EXPECT_THROW(server::AddDataFlag("=sqlite:x", c), Exception);
  EXPECT_EQ(server::RedactUri("postgresql://kdx:secret@127.0.0.1:5432/db"),
            "postgresql://kdx:***@127.0.0.1:5432/db");
  EXPECT_EQ(server::RedactUri("postgresql://h/db?password=secret&x=1"), "postgresql://h/db?password=***&x=1");
  EXPECT_EQ(server::UriHost("postgresql://u@db.example:5432/x"), "db.example");
}

TEST(ServerSql, NamedParametersBecomePlaceholdersOutsideQuotesAndComments) {
  server::StatementParams p{{"a", server::Param::Text("1")}, {"B", server::Param::Int(2)}};
  struct Case {
    const char* sql;
    server::Dialect dialect;
    const char* out;
    size_t bound;
  };
  const std::vector<Case> cases = {
      {"select :a, :b, :A", server::Dialect::PostgreSQL, "select $1, $2, $3", 3},
      {"select ':a', \":a\", x::text -- :a\n /* :a */", server::Dialect::PostgreSQL,
       "select ':a', \":a\", x::text -- :a\n /* :a */", 0},
      {"select $$ :a $$, $t$:a$t$, :a", server::Dialect::PostgreSQL, "select $$ :a $$, $t$:a$t$, $1", 1},
      {"select [:a], `:a`, :a", server::Dialect::SQLite, "select [:a], `:a`, ?1", 1},
      {"select 'it''s :a', :b", server::Dialect::SQLite, "select 'it''s :a', ?1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    std::vector<const server::Param*> ordered;
    EXPECT_EQ(server::BindParams(c.sql, p, c.dialect, ordered), c.out);
    EXPECT_EQ(ordered.size(), c.bound);
  }
  std::vector<const server::Param*> ordered;
  try {
    server::BindParams("select :zz", p, server::Dialect::SQLite, ordered);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "The statement names the parameter :zz, which has no value");
  }

  // By place: the text's own $N (SQLite also ?N and ?), quotes, comments and dollar quotes
  // left alone, every value used.
  server::StatementParams two{{"", server::Param::Int(1)}, {"", server::Param::Text("x")}};
  two.positional = true;
  const std::vector<Case> by_place = {
      {"select $2, $1, $1 -- $3\n, '$3', x$1", server::Dialect::PostgreSQL,
       "select $2, $1, $1 -- $3\n, '$3', x$1", 2},
      {"select $$ $3 $$, $1::int, $2", server::Dialect::PostgreSQL,
       "select $$ $3 $$, $1::int, $2", 2},
      {"select ?, ?, ?1, $2, [?3], '?'", server::Dialect::SQLite,
       "select ?1, ?2, ?1, ?2, [?3], '?'", 2},
  };
  for (const auto& c : by_place) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(server::BindParams(c.sql, two, c.dialect, ordered), c.out);
    EXPECT_EQ(ordered.size(), c.bound);
  }
  EXPECT_EQ(server::BindParams("select $1, $2", two, server::Dialect::PostgreSQL, ordered),
            "select $1, $2");
  EXPECT_EQ(ordered[1]->s, "x");
  EXPECT_EQ(server::QuoteIdentifier("we\"ird"), "\"we\"\"ird\"");
  EXPECT_EQ(server::ParseTimestampMicros("1970-01-02 00:00:01.5"), 86401500000);
  EXPECT_EQ(server::ParseTimestampMicros("1970-01-01 01:00:00+01"), 0);
  EXPECT_EQ(server::ParseTimestampMicros("1969-12-31"), -86400000000);
  EXPECT_EQ(server::ParseTimestampMicros("yesterday"), std::nullopt);
}

}  // namespace
}  // namespace kdx::testing

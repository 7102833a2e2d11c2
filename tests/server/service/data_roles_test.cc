// A PostgreSQL data name whose role could reach beyond its database (a superuser, a role
// with CREATEROLE or one that may SET ROLE to such a role, a member of
// pg_execute_server_program, pg_write_server_files or pg_read_server_files, a role granted
// the server-side lo_export) is refused at start, unless allow_privileged_data_roles says
// otherwise, and a role that gains such a power later gets no new connection. Needs
// KDX_TEST_PG_URI and the cluster's superuser postgres (scripts/pg.sh: trust on loopback).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "kdx/exception.h"
#include "server/backends/backend.h"
#include "server/server.h"
#include "server/service/service.h"

namespace kdx::server {
namespace {

// The test URI with another user and password.
std::string WithUser(const std::string& uri, const std::string& user, const std::string& password) {
  const size_t scheme = uri.find("://") + 3;
  const size_t at = uri.find('@', scheme);
  return uri.substr(0, scheme) + user + (password.empty() ? "" : ":" + password) + uri.substr(at);
}

// The start's refusal text; "" when the service started.
std::string StartRefusal(const std::string& uri, bool allow) {
  ServerConfig c;
  c.port = 0;
  c.data_dir = ::testing::TempDir();
  c.data = {{"db", uri}};
  c.allow_privileged_data_roles = allow;
  try {
    Server s(c);
    s.Start();
    s.Stop();
  } catch (const kdx::Exception& e) {
    return e.what();
  }
  return "";
}

class DataRoles : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const char* uri = std::getenv("KDX_TEST_PG_URI");
    if (!uri || !*uri) GTEST_SKIP() << "KDX_TEST_PG_URI is not set";
    uri_ = uri;
    super_ = WithUser(uri_, "postgres", "");
    try {
      admin_ = OpenPostgres(super_, "", "");
    } catch (const std::exception& e) {
      GTEST_SKIP() << "no superuser connection to the test cluster: " << e.what();
    }
    Drop();
    admin_->Execute("CREATE ROLE kdx_role_files LOGIN PASSWORD 'files' IN ROLE pg_write_server_files");
    admin_->Execute("CREATE ROLE kdx_role_programs LOGIN PASSWORD 'programs' IN ROLE pg_execute_server_program");
    admin_->Execute("CREATE ROLE kdx_role_lo LOGIN PASSWORD 'lo'");
    admin_->Execute("GRANT EXECUTE ON FUNCTION lo_export(oid, text) TO kdx_role_lo");
    admin_->Execute("CREATE ROLE kdx_role_creator LOGIN PASSWORD 'creator' CREATEROLE");
    // Powers one SET ROLE away: a grant without inheritance.
    admin_->Execute("CREATE ROLE kdx_role_admins NOLOGIN CREATEROLE");
    admin_->Execute("CREATE ROLE kdx_role_via LOGIN PASSWORD 'via' NOINHERIT IN ROLE kdx_role_admins");
    admin_->Execute("CREATE ROLE kdx_role_reads LOGIN PASSWORD 'reads' NOINHERIT IN ROLE pg_read_server_files");
    admin_->Execute("CREATE ROLE kdx_role_late LOGIN PASSWORD 'late'");
  }
  void TearDown() override {
    if (admin_) Drop();
  }
  void Drop() {
    admin_->Execute(
        "DO $$ BEGIN IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'kdx_role_lo') THEN "
        "REVOKE EXECUTE ON FUNCTION lo_export(oid, text) FROM kdx_role_lo; "
        "DROP ROLE kdx_role_lo; END IF; END $$");
    admin_->Execute("DROP ROLE IF EXISTS kdx_role_files");
    admin_->Execute("DROP ROLE IF EXISTS kdx_role_programs");
    for (const char* role : {"kdx_role_creator", "kdx_role_via", "kdx_role_admins",
                             "kdx_role_reads", "kdx_role_late"})
      admin_->Execute(std::string("DROP ROLE IF EXISTS ") + role);
  }

  std::string uri_, super_;
  std::unique_ptr<Connection> admin_;
};

TEST_P(DataRoles, PrivilegedRolesAreRefusedAtStartUnlessAllowed) {
  struct Case {
    std::string name;
    std::string uri;
    std::string power;  // "" for a role that must start
  };
  const Case cases[] = {
      {"the tests' own role", uri_, ""},
      {"superuser", super_, "its role postgres is a superuser"},
      {"server files", WithUser(uri_, "kdx_role_files", "files"),
       "its role kdx_role_files may write files on the database server (pg_write_server_files)"},
      {"server programs", WithUser(uri_, "kdx_role_programs", "programs"),
       "its role kdx_role_programs may run programs on the database server "
       "(pg_execute_server_program)"},
      {"lo_export", WithUser(uri_, "kdx_role_lo", "lo"),
       "its role kdx_role_lo may write files on the database server (lo_export)"},
      {"CREATEROLE", WithUser(uri_, "kdx_role_creator", "creator"),
       "its role kdx_role_creator may create roles and grant itself their powers (CREATEROLE)"},
      {"SET ROLE to a role with CREATEROLE", WithUser(uri_, "kdx_role_via", "via"),
       "its role kdx_role_via may SET ROLE to a superuser or a role with CREATEROLE "
       "(kdx_role_admins)"},
      {"server files read after SET ROLE", WithUser(uri_, "kdx_role_reads", "reads"),
       "its role kdx_role_reads may read files on the database server (pg_read_server_files)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string refusal = StartRefusal(c.uri, false);
    if (c.power.empty()) {
      EXPECT_EQ(refusal, "");
      continue;
    }
    EXPECT_NE(refusal.find("Data name db ("), std::string::npos) << refusal;
    EXPECT_NE(refusal.find(c.power), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("set allow_privileged_data_roles = true"), std::string::npos) << refusal;
    // The password of the URI stays out of the text.
    EXPECT_EQ(refusal.find(":files@"), std::string::npos) << refusal;
    EXPECT_EQ(StartRefusal(c.uri, true), "");
  }
}

TEST_P(DataRoles, ARoleThatGainsAPowerGetsNoNewConnection) {
  ServerConfig c;
  c.data_dir = ::testing::TempDir();
  c.data = {{"db", WithUser(uri_, "kdx_role_late", "late")}};
  c.pool_size = 2;
  auto service = AssembleService(c);
  auto error_of = [&] {
    try {
      service->ExecuteSQL("db", "SELECT 1");
    } catch (const ServiceError& e) {
      return e.class_name() + ": " + e.what();
    }
    return std::string("<none>");
  };
  // The start's connection stays lent, so each call below needs a new one.
  auto held = service->sources().Get("db").Acquire();
  admin_->Execute("ALTER ROLE kdx_role_late CREATEROLE");
  EXPECT_EQ(error_of(),
            "EKDXServerError: Data name db: its role kdx_role_late may create roles and grant "
            "itself their powers (CREATEROLE); the service closed its new connection");
  // The refused connection gave its place back: once the role is ordinary again a call
  // gets one.
  admin_->Execute("ALTER ROLE kdx_role_late NOCREATEROLE");
  EXPECT_EQ(error_of(), "<none>");
}

INSTANTIATE_TEST_SUITE_P(Pg, DataRoles, ::testing::Values("pg"),
                         [](const auto& param_info) { return param_info.param; });

}  // namespace
}  // namespace kdx::server

// vorlan-service's command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/options.h"

namespace vorlan::service {
namespace {

// An empty argument list must be accepted with 0 and leave each field at the value checked here;
// the token and certificate file stay empty unless asked for.
TEST(ServiceOptions, TheDefaultsServeLoopbackIntoSQLite) {
  ServiceOptions o;
  std::string error;
  ASSERT_EQ(parseOptions({}, &o, &error), 0) << error;
  EXPECT_EQ(o.host, "127.0.0.1");
  EXPECT_EQ(o.port, kDefaultPort);
  EXPECT_EQ(o.database, "sqlite:vorlan-service.db");
  EXPECT_TRUE(o.token.empty());
  EXPECT_TRUE(o.certFile.empty());
}

TEST(ServiceOptions, EachOptionIsReadOrRefusedByName) {
  const struct {
    std::vector<std::string> args;
    bool ok;
    // For an accepted case this string picks the field checked below, by its prefix or its whole
    // text; for a refused one it is a fragment that the error message must contain.
    const char* check;  // what must hold, or the refusal's words
  } cases[] = {
      {{"--listen", "0.0.0.0:9000"}, true, "host 0.0.0.0 port 9000"},
      {{"--listen", "[::1]:0"}, true, "host ::1 port 0"},
      {{"--listen", ":8080"}, true, "host 127.0.0.1 port 8080"},
      {{"--listen", "localhost"}, false, "--listen needs HOST:PORT"},
      {{"--listen", "1.2.3.4:65536"}, false, "--listen needs HOST:PORT"},
      {{"--listen", "1.2.3.4:80x"}, false, "--listen needs HOST:PORT"},
      {{"--db", "postgresql://u@h/db"}, true, "db postgresql://u@h/db"},
      {{"--token", ""}, false, "--token needs a token"},
      {{"--token"}, false, "--token needs a value"},
      {{"--cert", "c.pem"}, false, "--cert and --key go together"},
      {{"--cert", "c.pem", "--key", "k.pem"}, true, "tls"},
      {{"--threads", "-1"}, false, "--threads needs a number from 0 to 256"},
      {{"--max-rate", "0"}, true, "rate 0"},
      {{"--idle-seconds", "0"}, false, "--idle-seconds needs a number"},
      {{"--bogus", "1"}, false, "unknown option '--bogus'"},
      {{"stray"}, false, "unexpected argument 'stray'"},
      {{"--help"}, true, "help"},
  };
  for (const auto& c : cases) {
    std::string all;
    for (const std::string& a : c.args) all += a + " ";
    // The case's arguments, joined with spaces, label any failure, so a failing row of the table
    // can be told from the others.
    SCOPED_TRACE(all);
    ServiceOptions o;
    std::string error;
    const int rc = parseOptions(c.args, &o, &error);
    if (!c.ok) {
      // Every refusal returns 2, whichever option it concerns.
      EXPECT_EQ(rc, 2);
      EXPECT_NE(error.find(c.check), std::string::npos) << error;
      continue;
    }
    ASSERT_EQ(rc, 0) << error;
    const std::string got =
        "host " + o.host + " port " + std::to_string(o.port);
    const std::string check = c.check;
    if (check.rfind("host", 0) == 0) {
      EXPECT_EQ(got, check);
    } else if (check.rfind("db ", 0) == 0) {
      EXPECT_EQ("db " + o.database, check);
    } else if (check == "tls") {
      EXPECT_EQ(o.keyFile, "k.pem");
    } else if (check == "rate 0") {
      EXPECT_EQ(o.maxRequestsPerSecond, 0);
    } else {
      EXPECT_TRUE(o.help);
    }
  }
}

}  // namespace
}  // namespace vorlan::service

/*
 * Pins down ParseDSN with two tables: accepted strings, each with the whole DSN it must give, and
 * refused strings, each with its exact error text.
 */
#include "panel/internal/services/dbwatcher/dsn.h"

#include <gtest/gtest.h>

namespace vestrion::dbwatcher {
namespace {

TEST(DSNTest, Forms) {
  const struct {
    std::string Text;
    DSN Want;
  } cases[] = {
      {"vestrion_watcher:s3cret@unix(/run/mysqld/mysqld.sock)/",
       {.User = "vestrion_watcher", .Password = "s3cret", .Socket = "/run/mysqld/mysqld.sock"}},
      // The password runs to the last "@" before the address.
      {"w:p@ss:w/rd@unix(/tmp/s)/", {.User = "w", .Password = "p@ss:w/rd", .Socket = "/tmp/s"}},
      {"w@unix(/tmp/s)/", {.User = "w", .Socket = "/tmp/s"}},
      {"w:p@tcp(db.example.test:3307)/panel",
       {.User = "w", .Password = "p", .Host = "db.example.test", .Port = 3307, .DBName = "panel"}},
      {"w:p@tcp(192.0.2.1)/", {.User = "w", .Password = "p", .Host = "192.0.2.1", .Port = 3306}},
      {"w:p@tcp([2001:db8::1]:3310)/", {.User = "w", .Password = "p", .Host = "2001:db8::1", .Port = 3310}},
      {"w:p@/", {.User = "w", .Password = "p", .Host = "127.0.0.1", .Port = 3306}},
      {"/", {.Host = "127.0.0.1", .Port = 3306}},
  };
  for (const auto& c : cases) {
    auto got = ParseDSN(c.Text);
    // A failed parse must stop here, since the next line dereferences the result.
    ASSERT_TRUE(got) << c.Text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.Want) << c.Text;
  }
}

// In "w:p@unix(/tmp/s)" the only slashes belong to the path, so the refusal names the closing
// brace, not the slash. Port 70000 is a number but lies past 65535, the highest port.
TEST(DSNTest, Refusals) {
  const struct {
    std::string Text, Want;
  } cases[] = {
      {"w:p@unix(mysqld.sock)", "invalid DSN: missing the slash separating the database name"},
      {"w:p@unix(/tmp/s)", "invalid DSN: network address not terminated (missing closing brace)"},
      {"w:p@unix(/tmp/s/", "invalid DSN: network address not terminated (missing closing brace)"},
      {"w:p@unix()/", "invalid DSN: unix socket path is missing"},
      {"w:p@udp(1.2.3.4)/", "invalid DSN: unknown network \"udp\""},
      {"w:p@tcp(host:http)/", "invalid DSN: bad port \"http\""},
      {"w:p@tcp(host:70000)/", "invalid DSN: bad port \"70000\""},
      {"w:p@tcp([::1)/", "invalid DSN: bad address \"[::1\""},
      {"w:p@unix(/tmp/s)/?tls=true", "invalid DSN: parameters are not supported"},
  };
  for (const auto& c : cases) {
    auto got = ParseDSN(c.Text);
    ASSERT_FALSE(got) << c.Text;
    EXPECT_EQ(got.error().Message(), c.Want) << c.Text;
  }
}

}  // namespace
}  // namespace vestrion::dbwatcher

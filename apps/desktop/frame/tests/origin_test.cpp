// The caller check's origin rules. This file is built twice, once as this build's kind and once
// as the other kind (with and without the development server trusted).

#include <gtest/gtest.h>

#include "ledgrove/desktop/frame/config.hpp"
#include "ledgrove/desktop/frame/dispatcher.hpp"

namespace ledgrove::desktop::shell {
namespace {

TEST(TrustedOrigin, ComparesTheParsedSchemeHostAndPort) {
  struct Case {
    const char* url;
    bool trusted;
    // Printed beside the address when a row fails, since all rows fail at the same source line and
    // could not otherwise be told apart.
    const char* rule;
  };
  // Under the own scheme a port may be any valid number, so 8080 passes, yet it must still parse:
  // 80a is no number and 65536 is one past the highest port, 65535.
  const Case cases[] = {
      {"ledgrove://localhost/", true, "own scheme"},
      {"ledgrove://localhost", true, "own scheme without a path"},
      {"ledgrove://localhost:8080/x?y#z", true, "own scheme: the port is not examined"},
      {"LEDGROVE://LocalHost/assets/index.js", true, "own scheme: scheme and host lower-cased"},
      {"ledgrove://other/", false, "own scheme on another host"},
      {"ledgrove://localhost.evil/", false, "a host that only begins like ours"},
      {"ledgrove://user@localhost/", false, "credentials"},
      {"ledgrove://localhost:80a/", false, "a port that is not a number"},
      {"ledgrove://localhost:65536/", false, "a port out of range"},
      {"ledgrove:localhost", false, "no authority"},
      // The http form names the loopback address, where the program serves nothing.
      {"http://ledgrove.localhost/", false, "http form"},
      {"http://ledgrove.localhost:80/index.html", false, "http form with the default port"},
      {"HTTP://Ledgrove.LOCALHOST/", false, "http form in upper case"},
      {"http://ledgrove.localhost:8080/", false, "http form with another port"},
      {"http://ledgrove.localhost:443/", false, "http form with the https port"},
      {"https://ledgrove.localhost/", false, "https form"},
      {"http://user:pw@ledgrove.localhost/", false, "http form with credentials"},
      {"http://localhost/", false, "plain localhost"},
      {"https://localhost/", false, "https on localhost"},
      {"http://localhost:1420/", kDevelopmentBuild, "development server"},
      {"HTTP://LOCALHOST:1420/src/main.tsx", kDevelopmentBuild, "development server, upper case"},
      {"http://localhost:1421/", false, "next to the development port"},
      {"https://localhost:1420/", false, "development port over https"},
      {"http://127.0.0.1:1420/", false, "development port on the address"},
      {"file:///index.html", false, "a file"},
      {"about:blank", false, "a blank page"},
      {"", false, "empty"},
  };
  // An EXPECT, not an ASSERT, so one wrong row does not end the loop and a single run shows each
  // rule that a change has broken.
  for (const auto& c : cases) EXPECT_EQ(is_trusted_app_origin(c.url), c.trusted) << c.rule << ": " << c.url;
}

}  // namespace
}  // namespace ledgrove::desktop::shell

#include "siblings/security/transport.hpp"
#include "support/test.hpp"

namespace tidalcrest::sync::security {
namespace {

TEST(BearerTransport, AcceptsHttpsAndLoopback) {
  for (const char* url : {"https://api.tidalcrest.example", "https://api.tidalcrest.example:8443/data?x=1",
                          "https://[2001:db8::1]/x", "HTTP://LOCALHOST:80/x", "http://127.0.0.1:8080",
                          "http://127.255.0.9/", "http://[::1]:9/x", "http://[0:0:0:0:0:0:0:1]/x"}) {
    EXPECT_EQ(failure_of([&] { validate_bearer_transport_url(url); }), "nothing") << url;
  }
}

TEST(BearerTransport, RefusesEverythingElseWithoutRepeatingASecret) {
  for (const char* url : {"",
                          "api.tidalcrest.example",
                          "ftp://h.example/",
                          "file:///etc/passwd",
                          "https://",
                          "https:///path",
                          "http://h.example/",
                          "http://localhost.example/",
                          "http://127.0.0.1.example/",
                          "http://127.1/",
                          "http://0177.0.0.1/",
                          "http://2130706433/",
                          "http://127.0.0.1%2eexample/",
                          "http://0.0.0.0/",
                          "http://10.0.0.1/",
                          "http://[::ffff:127.0.0.1]/",
                          "http://[::2]/",
                          "https://user:hunter2@h.example/",
                          "http://hunter2@127.0.0.1/",
                          "http://127.0.0.1\\@h.example/hunter2",
                          "https://@h.example/",
                          "https://h.example/#",
                          "https://h.example/x#hunter2",
                          "https://h.example/a b",
                          "https://h.example/\r\nhunter2: x",
                          "https://h.example:99999/",
                          "https://h.example:hunter2/",
                          "https://[::1/hunter2"}) {
    const std::string refused = failure_of([&] { validate_bearer_transport_url(url); });
    EXPECT_THAT(refused, StartsWith("ValueError: ")) << url;
    EXPECT_EQ(refused.find("hunter2"), std::string::npos) << refused;
  }
}

}  // namespace
}  // namespace tidalcrest::sync::security

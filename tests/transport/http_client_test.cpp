#include "transport/http_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/text.hpp"
#include "origin/scripted_server.hpp"
#include "support/raw_server.hpp"
#include "transport/fixture.hpp"

namespace tidalcrest::sync {
namespace {

using origin::Reply;
using testing::CollectingSink;
using Wait = testing::RecordedBackoff::Wait;

const Document NOT_RETRYABLE = {{"error_code", "closed"}, {"retryable", false}};

Reply reply(int status, std::string body = {}, std::multimap<std::string, std::string> headers = {}) {
  return {.status = status, .headers = std::move(headers), .body = std::move(body)};
}
Reply cut(std::string body, std::size_t after) { return {.body = std::move(body), .cut_after = after}; }
Reply reset(std::string body, std::size_t after) { return {.body = std::move(body), .reset_after = after}; }

class HttpClientTest : public testing::TransportTest {
 public:
  std::string url(const std::string& path) const { return server.url() + path; }
  origin::ScriptedServer server;
  HttpClient client{seams};
};

TEST_F(HttpClientTest, AsksForTheRangeThatWasMeant) {
  server.serve("/f", "0123456789");
  client._http_get_public(url("/f"));
  client._http_get_public(url("/f"), 0, 0);
  client._http_get_public(url("/f"), 5);
  client._http_get_public(url("/f"), 8, 5);
  EXPECT_EQ(client._http_get_public(url("/f"), 2, 4).body, "234");
  EXPECT_THAT(server.ranges_asked("/f"), ElementsAre("", "bytes=0-0", "bytes=5-", "bytes=8-", "bytes=2-4"));
  EXPECT_EQ(client._http_get_public(url("/f"), 10).status, 416);
  EXPECT_EQ(server.connections_opened(), 1u);
}

TEST_F(HttpClientTest, SendsTheTokenOnAuthenticatedRequestsOnly) {
  server.serve("/f", "body", {{"X-Era-Number", "7"}});
  const HttpResult answer = client._http_get(url("/f"), "secret");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "body");
  EXPECT_THAT(answer.headers.items(), ::testing::Contains(::testing::Pair("X-Era-Number", "7")));
  client._http_get_public(url("/f"));
  const auto requests = server.requests("/f");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret");
  EXPECT_EQ(requests[0].header("User-Agent"), "tidalcrest-sync/0.0.3");
  EXPECT_EQ(requests[1].header("Authorization"), "");
  EXPECT_EQ(requests[1].header("User-Agent"), "tidalcrest-sync/0.0.3");
}

TEST_F(HttpClientTest, NeverPutsATokenWhereItMayNotGo) {
  EXPECT_THROW(client._http_get("http://data.example/x", "secret"), ValueError);
  EXPECT_THROW(client._http_get_public("http://data.example/x"), ValueError);
  const std::string refused = failure_of([&] { client._http_get(url("/f"), "sec\r\nret: x"); });
  EXPECT_EQ(refused, "ValueError: line break in the request header Authorization");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, ARedirectKeepsTheTokenAtItsOrigin) {
  origin::ScriptedServer other;
  other.script("/there", {reply(302, "", {{"Location", url("/back")}})});
  server.script("/far", {reply(307, "moved", {{"Location", other.url() + "/there"}})});
  server.script("/near", {reply(301, "moved", {{"Location", "back?x=1"}})});
  server.serve("/back", "arrived");
  EXPECT_EQ(client._http_get(url("/near"), "secret").body, "arrived");
  EXPECT_EQ(client._http_get(url("/far"), "secret").body, "arrived");
  EXPECT_EQ(other.requests("/there").at(0).header("Authorization"), "");
  EXPECT_EQ(other.requests("/there").at(0).header("User-Agent"), "tidalcrest-sync/0.0.3");
  EXPECT_EQ(server.requests("/back").at(0).header("Authorization"), "Bearer secret");
  EXPECT_EQ(server.requests("/back").at(1).header("Authorization"), "");  // once dropped, for good
  server.script("/old", {reply(301, "moved", {{"Location", url("/caf\xE9 au lait")}})});
  client._http_get(url("/old"), "secret");
  EXPECT_EQ(text::lower(server.requests().back().path), "/caf%e9%20au%20lait");
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer secret");
}

TEST_F(HttpClientTest, ARedirectThatMayNotBeFollowedIsAnAnswer) {
  server.script("/loop", {reply(302, "round", {{"Location", "/loop"}})});
  server.script("/file", {reply(302, "", {{"Location", "file:///etc/passwd"}})});
  server.script("/user", {reply(302, "", {{"Location", "http://u:p@127.0.0.1/"}})});
  EXPECT_EQ(client._http_get_public(url("/loop")).status, 302);
  EXPECT_EQ(server.requests("/loop").size(), 11u);
  EXPECT_EQ(client._http_get_public(url("/file")).status, 302);
  EXPECT_EQ(client._http_get_public(url("/user")).status, 302);
  EXPECT_TRUE(backoff.waits().empty());
}

TEST_F(HttpClientTest, RepeatsTransientStatusesAndTellsOfTheOutageOnce) {
  server.script("/data/files/a", {reply(503, R"({"error_code": "busy", "dependency": "store"})"), reply(503),
                                  reply(429), reply(200, "body")});
  const HttpResult answer = client._http_get(url("/data/files/a"), "secret");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "body");
  EXPECT_THAT(backoff.waits(),
              ElementsAre(Wait{"http_request", 1, "http_503"}, Wait{"http_request", 2, "http_503"},
                          Wait{"http_request", 3, "http_429"}));
  EXPECT_THAT(event_types(),
              ElementsAre("sync_unavailable_status", "http_retry", "sync_backoff_wait", "http_retry",
                          "sync_backoff_wait", "http_retry", "sync_backoff_wait", "sync_recovered_status"));
  EXPECT_THAT(event_values("http_retry", "count"), ElementsAre(1, 2, 3));
  EXPECT_THAT(event_values("http_retry", "reason"), ElementsAre("http_503", "http_503", "http_429"));
  EXPECT_THAT(event_values("http_retry", "file"), ElementsAre("a", "a", "a"));
  EXPECT_THAT(event_values("http_retry", "error_code"), ElementsAre("busy", Document(), Document()));
  EXPECT_THAT(event_values("sync_unavailable_status", "last_server_error_code"), ElementsAre("busy"));
  EXPECT_EQ(event_values("sync_recovered_status", "status_sequence").at(0), Document({503, 503, 429}));
  for (const auto& request : server.requests("/data/files/a")) {
    EXPECT_EQ(request.header("Authorization"), "Bearer secret");
  }
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(HttpClientTest, TheServerCanStopARepetitionButNotStartOne) {
  server.script("/stop", {reply(503, NOT_RETRYABLE.dump())});
  server.script("/start", {reply(404, R"({"retryable": true})")});
  const auto failure = caught<SyncUnavailableError>([&] { client._http_get_public(url("/stop")); });
  EXPECT_EQ(failure.attempts, 1);
  EXPECT_EQ(failure.retryable, false);
  EXPECT_EQ(failure.server_error_code, "closed");
  EXPECT_THAT(failure.statuses, ElementsAre(503));
  const HttpResult missing = client._http_get_public(url("/start"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"retryable": true})");
  EXPECT_TRUE(backoff.waits().empty());
  EXPECT_TRUE(event_types().empty());
}

TEST_F(HttpClientTest, NetworkFailuresRepeatAndKeepTheDetailsOfAnEarlierStatus) {
  server.script("/f", {reply(503, R"({"error_code": "busy"})"), reset("0123456789", 5), reply(404)});
  EXPECT_EQ(client._http_get_public(url("/f")).status, 404);
  EXPECT_THAT(event_values("http_retry", "reason"), ElementsAre("http_503", "ConnectionError"));
  EXPECT_TRUE(event_values("sync_recovered_status", "reason").empty());

  server.script("/g", {reset("0123456789", 5), reset("0123456789", 0), reply(200, "ok")});
  EXPECT_EQ(client._http_get_public(url("/g")).body, "ok");
  EXPECT_THAT(event_values("sync_recovered_status", "reason"), ElementsAre("ConnectionError"));
  EXPECT_THAT(event_values("sync_recovered_status", "exception_sequence").at(0),
              Document({"ConnectionError", "ConnectionError"}));
}

TEST_F(HttpClientTest, ABodyCutShortIsHandedOnAsItIs) {
  server.script("/f", {cut("0123456789", 4)});
  EXPECT_EQ(client._http_get_public(url("/f")).body, "0123");
  CollectingSink sink;
  EXPECT_EQ(client._http_get_public_to(url("/f"), 0, -1, "urllib", sink).status, 200);
  EXPECT_EQ(sink.body, "0123");
  EXPECT_TRUE(backoff.waits().empty());
}

TEST_F(HttpClientTest, AFullDiskIsNoNetworkFailure) {
  server.serve("/f", std::string(300000, 'x'));
  CollectingSink sink;
  sink.fail_after = 100000;
  EXPECT_EQ(failure_of([&] { client._http_get_public_to(url("/f"), 0, -1, {}, sink); }),
            "OSError: no space left");
  EXPECT_TRUE(backoff.waits().empty());
}

TEST_F(HttpClientTest, ABufferedBodyIsBounded) {
  server.script("/f", {reply(200, "", {{"Content-Length", "600000000"}})});
  EXPECT_THAT(failure_of([&] { client._http_get_public(url("/f")); }),
              StartsWith("OSError: response body of 600000000 bytes"));
  EXPECT_TRUE(backoff.waits().empty());
  server.script("/error", {reply(404, std::string(3 << 20, 'e'))});
  EXPECT_EQ(client._http_get_public(url("/error")).body.size(), std::size_t{1} << 20);
}

TEST_F(HttpClientTest, AStopRequestEndsATransferInProgress) {
  server.script("/f", {{.body = "0123456789", .stall_after = 5}});
  std::atomic<int> asked = 0;
  const ScopedBackoffContext context({.stop_requested = [&asked] { return ++asked > 1; }});
  CollectingSink sink;
  EXPECT_THROW(client._http_get_public_to(url("/f"), 0, -1, {}, sink), SyncBackoffCancelled);
  EXPECT_TRUE(backoff.waits().empty());
}

TEST_F(HttpClientTest, SilenceAndATrickleAreTimeouts) {
  server.script("/stalls", {{.body = "0123456789", .stall_after = 5}});
  server.script("/waits", {{.delay_seconds = 30}});
  EXPECT_THROW(client._open_request({url("/stalls"), {}}, 0.2), TimeoutError);
  EXPECT_THROW(client._open_request({url("/waits"), {}}, 0.2), TimeoutError);
  const testing::RawServer trickling([](const testing::RawServer::Send& send, int) {
    if (!send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")) return;
    while (send("x")) poll(nullptr, 0, 50);
  });
  EXPECT_THROW(client._open_request({trickling.url() + "/", {}}, 1.0), TimeoutError);
}

TEST_F(HttpClientTest, NamesNetworkFailuresByTheirKind) {
  const auto opened = [this](const std::string& address) {
    return failure_of([&] { client._open_request({address, {}}, 2.0); });
  };
  std::string closed_port;
  {
    const origin::ScriptedServer gone;
    closed_port = gone.url();
  }
  EXPECT_THAT(opened(closed_port + "/f"), StartsWith("URLError: "));
  EXPECT_THAT(opened("https://127.0.0.1:" + std::to_string(server.port())), StartsWith("URLError: "));
  server.script("/reset", {reset("0123", 0)});
  EXPECT_THAT(opened(url("/reset")), StartsWith("ConnectionError: "));
  EXPECT_THAT(opened("ftp://127.0.0.1/f"), StartsWith("ValueError: "));
  EXPECT_THAT(opened("http://u:secret@127.0.0.1/f"),
              "ValueError: not an http or https address that can be requested");
  server.script("/error", {reply(418, "teapot", {{"X-Why", "tea"}})});
  const auto failure = caught<HTTPError>([&] { client._open_request({url("/error"), {}}, 2.0); });
  EXPECT_EQ(failure.code, 418);
  EXPECT_EQ(failure.body, "teapot");
  EXPECT_EQ(*failure.headers.find_any_case("X-Why"), "tea");
  EXPECT_STREQ(failure.what(), "HTTP 418");
}

TEST_F(HttpClientTest, OneStreamingAttemptTurnsFailuresIntoConnectionErrors) {
  const testing::TempDir dir;
  client_manifest::UpdatableFile file(::open(dir.path("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600), "f");
  CollectingSink sink;
  const auto stream = [&](const std::string& path) {
    return client._download_request_to_file({url(path), {}}, file, sink, 2.0, "urllib");
  };
  server.script("/reset", {reset("0123456789", 6)});
  EXPECT_THAT(failure_of([&] { stream("/reset"); }), StartsWith("ConnectionError: "));
  server.script("/busy", {reply(503, NOT_RETRYABLE.dump(), {{"Retry-After", "9"}})});
  const auto busy = stream("/busy");
  EXPECT_EQ(busy.head.status, 503);
  EXPECT_EQ(*busy.head.headers.find_any_case("Retry-After"), "9");
  EXPECT_FALSE(busy.bypassed_sink);
  server.serve("/f", std::string(100000, 'x'));
  sink.fail_after = 10;
  EXPECT_EQ(failure_of([&] { stream("/f"); }), "OSError: no space left");
}

TEST_F(HttpClientTest, AForkedChildLeavesTheConnectionsToItsParent) {
  server.serve("/f", "0123456789");
  client._http_get_public(url("/f"));
  const pid_t child = fork();
  if (child == 0) _exit(client._http_get_public(url("/f")).body == "0123456789" ? 0 : 1);
  int status = -1;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(server.connections_opened(), 2u);
  EXPECT_EQ(client._http_get_public(url("/f")).body, "0123456789");
  EXPECT_EQ(server.connections_opened(), 2u);
}

}  // namespace
}  // namespace tidalcrest::sync

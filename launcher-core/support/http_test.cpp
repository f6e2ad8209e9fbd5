#include "support/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/runtime.hpp"
#include "testing/allocation_failure.hpp"
#include "testing/fake_artifact_host.hpp"
#include "testing/full_backlog.hpp"
#include "testing/http_server.hpp"
#include "testing/refused_port.hpp"
#include "testing/test_ca.hpp"

namespace launcher::http {
namespace {

using namespace std::chrono_literals;
using testing::Artifact;
using testing::Blob;
using testing::Exchange;
using testing::FakeArtifactHost;
using testing::Fields;
using testing::HttpServer;
using testing::ServerOptions;
using testing::TestCa;

url::Url address(const std::string& text) {
  return url::parse(text).value();
}

Request get(const std::string& text) {
  return Request(address(text));
}

Client plain_client(ClientOptions options = {}) {
  return Client::create(std::move(options)).value();
}

ClientOptions options_with(std::string extra_ca_pem, std::string user_agent = "",
                           ProxyPolicy proxy = ProxyPolicy::environment) {
  ClientOptions options;
  options.extra_ca_pem = std::move(extra_ca_pem);
  options.user_agent = std::move(user_agent);
  options.proxy = proxy;
  return options;
}

Client trusting_client(const TestCa& ca) {
  return plain_client(options_with(ca.ca_pem()));
}

std::string read_all(Response& response) {
  std::string body;
  for (;;) {
    auto chunk = response.next_chunk();
    EXPECT_TRUE(chunk.has_value()) << chunk.error().text;
    if (!chunk || chunk->empty()) return body;
    body.append(*chunk);
  }
}

// Reads until the body ends or fails; returns the error, if any.
std::optional<Error> drain(Response& response, std::string* body = nullptr) {
  for (;;) {
    auto chunk = response.next_chunk();
    if (!chunk) return chunk.error();
    if (chunk->empty()) return std::nullopt;
    if (body != nullptr) body->append(*chunk);
  }
}

std::string refused_url(const std::string& path_and_query) {
  return testing::refused_origin() + path_and_query;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// ---- Headers ----

TEST(HttpHeaders, ParsesABlockAsReceived) {
  const Headers headers = Headers::parse(
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/plain\r\n"
      "set-cookie: a=1\r\n"
      "Set-Cookie:b=2 \r\n"
      "X-Folded: first\r\n"
      "\t second\r\n"
      "no colon here\r\n"
      "Bad Name: x\r\n"
      "Empty:\r\n"
      "\r\n"
      "After: the end\r\n");
  struct Case {
    std::string_view name;
    std::vector<std::string_view> values;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"content-type", {"text/plain"}},
           {"SET-COOKIE", {"a=1", "b=2"}},
           {"x-folded", {"first second"}},
           {"empty", {""}},
           {"bad name", {}},
           {"after", {}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(headers.all(c.name), c.values);
    EXPECT_EQ(headers.find(c.name).has_value(), !c.values.empty());
  }
  EXPECT_EQ(headers.fields().size(), 5u);
}

// ---- Answers and bodies ----

TEST(HttpClient, StatusAndHeadersComeBeforeTheBody) {
  const std::string body = Blob::pattern(3 * 1024 * 1024).all();
  HttpServer server([&](Exchange& exchange) {
    exchange.begin(200, {{"X-Twice", "a"}, {"x-twice", "b"}, {"Content-Type", "application/x-test"}},
                   body.size());
    exchange.stall();  // nothing of the body leaves before the test has looked at the head
    exchange.write(body);
  });
  Request request = get(server.url("/file"));
  request.read_timeout = 10s;  // an open that waited for the body would fail here
  auto response = plain_client().open(request);
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_TRUE(server.wait_for_stalled(1));
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->content_length(), body.size());
  EXPECT_EQ(response->headers().all("X-TWICE"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(response->headers().find("content-type"), "application/x-test");
  EXPECT_EQ(response->raw_headers().substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(response->raw_headers().substr(response->raw_headers().size() - 4), "\r\n\r\n");
  EXPECT_EQ(response->url().href(), server.url("/file"));
  server.release();
  EXPECT_EQ(read_all(*response), body);
}

TEST(HttpClient, DeliversBodiesWhateverTheirFraming) {
  const std::string body = Blob::pattern(5 * 1024 * 1024 + 17, 7).all();
  struct Case {
    std::string_view name;
    std::function<void(Exchange&)> answer;
  };
  const std::vector<Case> cases{
      {"content-length", [&](Exchange& e) { e.respond(200, {}, body); }},
      {"until close",
       [&](Exchange& e) {
         if (e.begin(200, {}, std::nullopt)) e.write(body);
       }},
      {"chunked",
       [&](Exchange& e) {
         e.write_raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         for (std::size_t at = 0; at < body.size(); at += 100000) {
           const std::string chunk = body.substr(at, 100000);
           char size[32];
           std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
           e.write_raw(size + chunk + "\r\n");
         }
         e.write_raw("0\r\nX-Trailer: t\r\n\r\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server(c.answer);
    auto response = plain_client().open(get(server.url("/")));
    ASSERT_TRUE(response.has_value()) << response.error().text;
    std::string received;
    std::size_t largest = 0;
    for (;;) {
      auto chunk = response->next_chunk();
      ASSERT_TRUE(chunk.has_value()) << chunk.error().text;
      if (chunk->empty()) break;
      largest = std::max(largest, chunk->size());
      received.append(*chunk);
    }
    EXPECT_EQ(received, body);
    // The client holds at most about a mebibyte between pulls.
    EXPECT_LE(largest, 2u * 1024 * 1024);
    EXPECT_EQ(response->next_chunk().value(), "");  // the end stays the end
  }
}

TEST(HttpClient, ReadCopiesIntoTheCallersBuffer) {
  const std::string body = Blob::pattern(300001, 3).all();
  HttpServer server([&](Exchange& e) { e.respond(200, {}, body); });
  auto response = plain_client().open(get(server.url("/")));
  ASSERT_TRUE(response.has_value());
  std::string received;
  std::byte buffer[4093];
  for (;;) {
    auto count = response->read(buffer);
    ASSERT_TRUE(count.has_value()) << count.error().text;
    if (*count == 0) break;
    received.append(reinterpret_cast<const char*>(buffer), *count);
  }
  EXPECT_EQ(received, body);
}

TEST(HttpClient, ReadCappedRefusesWhatCrossesTheCap) {
  constexpr std::size_t kCap = 64 * 1024;
  struct Case {
    std::string_view name;
    std::size_t size;
    bool declared;
    bool over;
  };
  for (const auto& c : std::initializer_list<Case>{{"exactly the cap", kCap, true, false},
                                                   {"declared one byte more", kCap + 1, true, true},
                                                   {"undeclared, exactly the cap", kCap, false, false},
                                                   {"undeclared, far more", 8 * kCap, false, true}}) {
    SCOPED_TRACE(c.name);
    const std::string body = Blob::pattern(c.size).all();
    HttpServer server([&](Exchange& e) {
      e.begin(200, {}, c.declared ? std::optional<std::uint64_t>(body.size()) : std::nullopt);
      e.write(body);
    });
    auto response = plain_client().open(get(server.url("/")));
    ASSERT_TRUE(response.has_value());
    auto capped = read_capped(*response, kCap);
    ASSERT_TRUE(capped.has_value()) << capped.error().text;
    EXPECT_EQ(capped->over_limit, c.over);
    EXPECT_LE(capped->bytes.size(), kCap);
    if (!c.over) {
      EXPECT_EQ(capped->bytes, body);
    } else if (c.declared) {
      EXPECT_EQ(capped->bytes, "");
    }

    // The same rule with the body kept in blocks, each full but the last.
    constexpr std::size_t kBlock = 1000;
    response = plain_client().open(get(server.url("/")));
    ASSERT_TRUE(response.has_value());
    auto blocks = read_capped_blocks(*response, kCap, kBlock);
    ASSERT_TRUE(blocks.has_value()) << blocks.error().text;
    EXPECT_EQ(blocks->over_limit, c.over);
    std::string joined;
    for (std::size_t i = 0; i < blocks->blocks.size(); ++i) {
      const std::string& block = blocks->blocks[i];
      if (i + 1 < blocks->blocks.size()) {
        EXPECT_EQ(block.size(), kBlock);
      }
      EXPECT_FALSE(block.empty());
      joined += block;
    }
    EXPECT_LE(joined.size(), kCap);
    if (!c.over) {
      EXPECT_EQ(joined, body);
    }
  }
}

TEST(HttpClient, SendsOnlyTheHeadersItIsGivenAndNeverDecodes) {
  const std::string gzip_bytes("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  HttpServer server([&](Exchange& e) { e.respond(200, {{"Content-Encoding", "gzip"}}, gzip_bytes); });
  const Client client = plain_client(options_with("", "launcher-test/1"));

  Request request = get(server.url("/a?x=1#fragment"));
  request.headers = {{"Accept-Encoding", "identity"}, {"Accept", "application/json"}, {"X-Empty", ""}};
  auto response = client.open(request);
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(read_all(*response), gzip_bytes);
  response = client.open(get(server.url("/b")));
  ASSERT_TRUE(response.has_value());
  response->close();

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/a?x=1");
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].version, "HTTP/1.1");
  EXPECT_EQ(requests[0].header("accept-encoding"), "identity");
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_EQ(requests[0].header("x-empty"), "");
  EXPECT_EQ(requests[0].header("user-agent"), "launcher-test/1");
  EXPECT_EQ(requests[1].header("accept-encoding"), std::nullopt);
  // Both went over one kept-alive connection.
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(HttpClient, RefusesHeadersThatWouldSplitTheRequest) {
  HttpServer server([](Exchange& e) { e.respond(200); });
  for (const auto& field : std::initializer_list<HeaderField>{{"X-Evil", "a\r\nInjected: yes"},
                                                              {"Bad Name", "x"},
                                                              {"", "x"},
                                                              {"X-Nul", std::string("a\0b", 3)}}) {
    SCOPED_TRACE(field.name);
    Request request = get(server.url("/"));
    request.headers.push_back(field);
    auto response = plain_client().open(request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::request_build);
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, SkipsInterimAnswers) {
  HttpServer server([](Exchange& e) {
    e.write_raw(
        "HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  auto response = plain_client().open(get(server.url("/")));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->headers().find("link"), std::nullopt);
  EXPECT_EQ(response->raw_headers(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(read_all(*response), "ok");
}

TEST(HttpClient, ABodyCutShortIsATransportErrorAfterTheBytesThatCame) {
  const std::string body = Blob::pattern(100000).all();
  HttpServer server([&](Exchange& e) {
    e.begin(200, {}, body.size());
    e.write(std::string_view(body).substr(0, 70000));
    e.cut();
  });
  auto response = plain_client().open(get(server.url("/")));
  ASSERT_TRUE(response.has_value());
  std::string received;
  const auto error = drain(*response, &received);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind, ErrorKind::transport);
  EXPECT_EQ(received, body.substr(0, 70000));
  // The failure sticks.
  EXPECT_FALSE(response->next_chunk().has_value());
}

TEST(HttpClient, ClosingEarlyAbortsTheTransfer) {
  std::promise<void> hung_up;
  HttpServer server([&](Exchange& e) {
    const std::string chunk = Blob::pattern(1024 * 1024).all();
    e.begin(200, {}, 1024 * chunk.size());
    for (int i = 0; i < 1024; ++i) {
      if (!e.write(chunk)) break;
    }
    hung_up.set_value();
  });
  auto response = plain_client().open(get(server.url("/")));
  ASSERT_TRUE(response.has_value());
  ASSERT_TRUE(response->next_chunk().has_value());
  response->close();
  EXPECT_FALSE(response->next_chunk().has_value());
  // A transfer left running would leave the server blocked on a full socket.
  EXPECT_EQ(hung_up.get_future().wait_for(10s), std::future_status::ready);
}

// ---- Time-outs ----

TEST(HttpClient, EachTimeOutEndsItsOwnWait) {
  struct Case {
    std::string_view name;
    std::function<void(Exchange&)> answer;
    std::optional<std::chrono::milliseconds> read_timeout;
    std::optional<std::chrono::milliseconds> total_timeout;
    bool during_body;
  };
  const std::string half = Blob::pattern(50000).all();
  auto stall_mid_body = [&](Exchange& e) {
    e.begin(200, {}, 2 * half.size());
    e.write(half);
    e.stall();
  };
  // A trickle keeps the read time-out at bay but not the total one.
  auto trickle = [](Exchange& e) {
    e.begin(200, {}, 1000);
    for (int i = 0; i < 1000 && e.write("x"); ++i) std::this_thread::sleep_for(10ms);
  };
  const std::vector<Case> cases{
      {"read, before the answer", [](Exchange& e) { e.stall(); }, 300ms, std::nullopt, false},
      {"read, mid-body", stall_mid_body, 1s, std::nullopt, true},
      {"total, before the answer", [](Exchange& e) { e.stall(); }, std::nullopt, 300ms, false},
      {"total, while data trickles", trickle, 3s, 1s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server(c.answer);
    Request request = get(server.url("/"));
    request.connect_timeout = 5s;
    request.read_timeout = c.read_timeout;
    request.total_timeout = c.total_timeout;
    auto response = plain_client().open(request);
    std::optional<Error> error;
    if (c.during_body) {
      ASSERT_TRUE(response.has_value()) << response.error().text;
      error = drain(*response);
    } else {
      ASSERT_FALSE(response.has_value());
      error = response.error();
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, ErrorKind::timeout) << error->text;
    server.release();
  }
}

TEST(HttpClient, ConnectTimeOutWhenNobodyAccepts) {
  testing::FullBacklog backlog;
  ASSERT_NE(backlog.port(), 0);
  Request request = get(backlog.url());
  request.connect_timeout = 300ms;
  auto response = plain_client().open(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::timeout) << response.error().text;
}

TEST(HttpClient, TimeBetweenPullsIsNotAReadTimeOut) {
  const std::string body = Blob::pattern(4 * 1024 * 1024).all();
  HttpServer server([&](Exchange& e) {
    if (e.begin(200, {}, body.size())) e.write(body);
  });
  Request request = get(server.url("/"));
  request.read_timeout = 1s;
  auto response = plain_client().open(request);
  ASSERT_TRUE(response.has_value());
  std::string received;
  for (int pulls = 0;; ++pulls) {
    if (pulls < 2) std::this_thread::sleep_for(1500ms);  // a slow disk, say
    auto chunk = response->next_chunk();
    ASSERT_TRUE(chunk.has_value()) << chunk.error().text;
    if (chunk->empty()) break;
    received.append(*chunk);
  }
  EXPECT_EQ(received, body);
}

// A wait that fails (here: poll refuses more descriptors than the process
// may hold) would fail again at once; the transfer ends with it instead of
// spinning until a deadline, and a transfer without one would spin forever.
TEST(HttpClient, AFailingWaitEndsTheTransfer) {
  HttpServer server([](Exchange& e) {
    e.begin(200, {}, 1000);
    e.stall();
  });
  Request request = get(server.url("/"));
  request.read_timeout = 5s;
  auto response = plain_client().open(request);
  ASSERT_TRUE(response.has_value()) << response.error().text;

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit none = before;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto chunk = response->next_chunk();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  server.release();

  ASSERT_FALSE(chunk.has_value());
  EXPECT_EQ(chunk.error().kind, ErrorKind::transport) << chunk.error().text;
}

// Memory that runs out inside libcurl's header or body callback ends the
// transfer with an error; the exception never travels through libcurl.
TEST(HttpClient, AnExceptionInACallbackIsAnErrorNotAnUnwindThroughLibcurl) {
  {
    SCOPED_TRACE("header callback");
    HttpServer server([](Exchange& e) {
      e.write_raw("HTTP/1.1 200 OK\r\nX-Big: " + std::string(40 * 1024, 'a') +
                  "\r\nContent-Length: 2\r\n\r\nok");
    });
    const Client client = plain_client();
    std::optional<HttpResult<Response>> response;
    std::size_t refused = 0;
    {
      testing::RefuseLargeAllocations refuse(32 * 1024);
      EXPECT_NO_THROW(response.emplace(client.open(get(server.url("/")))));
      refused = refuse.refused();
    }
    EXPECT_GT(refused, 0u);
    ASSERT_TRUE(response.has_value());
    ASSERT_FALSE(response->has_value());
    EXPECT_EQ(response->error().kind, ErrorKind::transport) << response->error().text;
  }
  {
    SCOPED_TRACE("body callback");
    HttpServer server([](Exchange& e) {
      e.begin(200, {}, 2);
      e.stall();
      e.write("ok");
    });
    auto response = plain_client().open(get(server.url("/")));
    ASSERT_TRUE(response.has_value()) << response.error().text;
    std::optional<HttpResult<std::string_view>> chunk;
    std::size_t refused = 0;
    {
      // The first body bytes make room for a whole chunk of body.
      testing::RefuseLargeAllocations refuse(1024 * 1024);
      server.release();
      EXPECT_NO_THROW(chunk.emplace(response->next_chunk()));
      refused = refuse.refused();
    }
    EXPECT_GT(refused, 0u);
    ASSERT_TRUE(chunk.has_value());
    ASSERT_FALSE(chunk->has_value());
    EXPECT_EQ(chunk->error().kind, ErrorKind::transport) << chunk->error().text;
    // The failure sticks.
    EXPECT_FALSE(response->next_chunk().has_value());
  }
}

// ---- Interrupts ----

TEST(HttpInterrupt, AStopBeforeTheStartSendsNothing) {
  HttpServer server([](Exchange& e) { e.respond(200); });
  std::stop_source stop;
  stop.request_stop();
  auto response = plain_client().open(get(server.url("/")), Interrupt(stop.get_token()));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::interrupted);
  EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST(HttpInterrupt, WakesAPendingConnect) {
  testing::FullBacklog backlog;
  ASSERT_NE(backlog.port(), 0);
  Request request = get(backlog.url());
  request.connect_timeout = 60s;
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto response = plain_client().open(request, Interrupt(stop.get_token()));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::interrupted) << response.error().text;
}

TEST(HttpInterrupt, AControlChangeWakesAWaitForTheAnswer) {
  struct Case {
    std::string_view name;
    bool drop_sender;
  };
  for (const auto& c : std::initializer_list<Case>{{"new value", false}, {"sender gone", true}}) {
    SCOPED_TRACE(c.name);
    HttpServer server([](Exchange& e) {
      e.stall();
      e.respond(200);
    });
    auto control = rt::watch<int>(0);
    std::optional<rt::WatchSender<int>> held(std::move(control.sender));
    Request request = get(server.url("/"));
    request.read_timeout = 60s;
    std::jthread controller([&] {
      server.wait_for_stalled(1);
      std::this_thread::sleep_for(100ms);
      if (c.drop_sender) {
        held.reset();
      } else {
        held->send(1);
      }
    });
    auto response = plain_client().open(request, Interrupt::on_change(control.receiver));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::interrupted) << response.error().text;
    EXPECT_EQ(server.stalled(), 1u);  // returned while the server still holds the answer back
    controller.join();
    server.release();
  }
}

TEST(HttpInterrupt, OnlyAChangeThatMattersStopsABodyRead) {
  struct Case {
    std::string_view name;
    int sent;
    bool stops;
  };
  const std::string half = Blob::pattern(200000).all();
  for (const auto& c : std::initializer_list<Case>{{"pause", 2, true}, {"still running", 1, false}}) {
    SCOPED_TRACE(c.name);
    HttpServer server([&](Exchange& e) {
      e.begin(200, {}, 2 * half.size());
      e.write(half);
      e.stall();
      e.write(half);
    });
    auto control = rt::watch<int>(0);
    const Interrupt interrupt =
        Interrupt::watching(control.receiver, [](const rt::WatchReceiver<int>& r) { return r.get() == 2; });
    Request request = get(server.url("/"));
    request.read_timeout = 60s;
    auto response = plain_client().open(request, interrupt);
    ASSERT_TRUE(response.has_value());
    std::string received;
    while (received.size() < half.size()) received.append(response->next_chunk().value());

    std::jthread controller([&] {
      server.wait_for_stalled(1);
      std::this_thread::sleep_for(100ms);
      control.sender.send(c.sent);
      if (!c.stops) server.release();
    });
    const auto error = drain(*response, &received);
    if (c.stops) {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->kind, ErrorKind::interrupted) << error->text;
      controller.join();
      EXPECT_EQ(server.stalled(), 1u);
      server.release();
    } else {
      EXPECT_FALSE(error.has_value()) << error->text;
      EXPECT_EQ(received, half + half);
    }
  }
}

// ---- Redirects ----

TEST(HttpRedirects, FollowsEachHopTheRuleAccepts) {
  HttpServer server([](Exchange& e) { e.respond(200, {}, "done"); });
  HttpServer front([&](Exchange& e) {
    const std::string path = e.request().path();
    if (path == "/start") e.respond(302, {{"Location", "relative/next?q=1"}});
    if (path == "/relative/next") e.respond(303, {{"Location", "/abs"}});
    if (path == "/abs") e.respond(308, {{"Location", server.url("/end")}});
  });
  std::vector<std::string> checked;
  const RedirectRule rule = [&](const url::Url& target) {
    checked.push_back(target.href());
    return true;
  };
  struct Case {
    std::size_t max_redirects;
    bool ok;
  };
  for (auto [max_redirects, ok] : std::initializer_list<Case>{{3, true}, {2, false}}) {
    SCOPED_TRACE(max_redirects);
    checked.clear();
    auto response = follow_redirects(plain_client(), get(front.url("/start")), max_redirects, rule);
    if (!ok) {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().kind, ErrorKind::redirect_refused);
      continue;
    }
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->url().href(), server.url("/end"));
    EXPECT_EQ(read_all(*response), "done");
    EXPECT_EQ(checked, (std::vector<std::string>{front.url("/relative/next?q=1"), front.url("/abs"),
                                                 server.url("/end")}));
  }
}

TEST(HttpRedirects, ARefusedTargetIsNeverAsked) {
  HttpServer server([](Exchange& e) {
    if (e.request().path() == "/start") e.respond(302, {{"Location", "/forbidden"}});
    e.respond(200);
  });
  auto response = follow_redirects(plain_client(), get(server.url("/start")), 9,
                                   [](const url::Url& target) { return target.path() != "/forbidden"; });
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::redirect_refused);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/start");
}

TEST(HttpRedirects, CredentialsStayWithTheirOrigin) {
  HttpServer other([](Exchange& e) { e.respond(200); });
  HttpServer first([&](Exchange& e) {
    if (e.request().path() == "/start") e.respond(302, {{"Location", "/same"}});
    if (e.request().path() == "/same") e.respond(302, {{"Location", other.url("/elsewhere")}});
  });
  Request request = get(first.url("/start"));
  request.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "c=1"}, {"Range", "bytes=5-"}};
  auto response = follow_redirects(plain_client(), request, 9, [](const url::Url&) { return true; });
  ASSERT_TRUE(response.has_value()) << response.error().text;
  const auto same = first.requests();
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[1].header("authorization"), "Bearer secret");
  const auto elsewhere = other.requests();
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(elsewhere[0].header("authorization"), std::nullopt);
  EXPECT_EQ(elsewhere[0].header("cookie"), std::nullopt);
  EXPECT_EQ(elsewhere[0].header("range"), "bytes=5-");
}

TEST(HttpRedirects, ARedirectWithoutLocationIsAnAnswer) {
  HttpServer server([](Exchange& e) { e.respond(302, {}, "no target"); });
  auto response =
      follow_redirects(plain_client(), get(server.url("/")), 9, [](const url::Url&) { return true; });
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status(), 302);
}

// ---- TLS ----

TEST(HttpTls, TrustsTheTestCaOnlyWhenGivenIt) {
  const TestCa ca = TestCa::create();
  HttpServer server([](Exchange& e) { e.respond(200, {}, "secure"); }, ServerOptions{&ca});
  for (const std::string& text : {server.url("/"), server.localhost_url("/")}) {
    SCOPED_TRACE(text);
    auto response = trusting_client(ca).open(get(text));
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(read_all(*response), "secure");
  }
  const std::size_t asked = server.request_count();

  auto refused = plain_client().open(get(server.url("/")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::transport);
  EXPECT_NE(refused.error().text.find("certificate"), std::string::npos) << refused.error().text;
  EXPECT_EQ(server.request_count(), asked);
}

TEST(HttpTls, TheRelaxingSwitchAcceptsAnUntrustedCertificate) {
  const TestCa ca = TestCa::create();
  HttpServer server([](Exchange& e) { e.respond(200, {}, "anyway"); }, ServerOptions{&ca});
  ClientOptions options;
  options.accept_invalid_certificates = true;
  auto response = plain_client(options).open(get(server.url("/")));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(read_all(*response), "anyway");
}

TEST(HttpTls, RefusesACaThatIsNoCertificate) {
  auto client =
      Client::create(options_with("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"));
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().kind, ErrorKind::request_build);
}

// ---- Secrets and proxies ----

TEST(HttpClient, ErrorTextsNeverCarryCredentials) {
  HttpServer server([](Exchange& e) {
    const std::string path = e.request().path();
    if (path == "/redirect")
      e.respond(302, {{"Location", "http://someone:hunter2@127.0.0.1:9/x?token=hunter2"}});
    if (path == "/cut") e.cut();
    if (path == "/stall") e.stall();
  });
  struct Case {
    std::string_view name;
    std::string url;
    bool redirects;
  };
  const std::vector<Case> cases{
      {"address with credentials", "http://someone:hunter2@127.0.0.1:" + std::to_string(server.port()) + "/",
       false},
      {"refused redirect", server.url("/redirect?token=hunter2"), true},
      {"cut connection", server.url("/cut?token=hunter2"), false},
      {"time-out", server.url("/stall?token=hunter2"), false},
      {"connection refused", refused_url("/x?token=hunter2"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = get(c.url);
    request.headers = {{"Authorization", "Bearer hunter2"}};
    request.read_timeout = 200ms;
    auto response = c.redirects
                        ? follow_redirects(plain_client(), request, 9, [](const url::Url&) { return true; })
                        : plain_client().open(request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().text.find("hunter2"), std::string::npos) << response.error().text;
    EXPECT_EQ(response.error().text.find("someone"), std::string::npos) << response.error().text;
    EXPECT_FALSE(response.error().text.empty());
  }
  server.release();
}

TEST(HttpProxy, LoopbackNeverGoesThroughTheEnvironmentsProxy) {
  const std::string dead = refused_url("");
  const TestCa ca = TestCa::create();
  HttpServer plain([](Exchange& e) { e.respond(200, {}, "direct"); });
  HttpServer secure([](Exchange& e) { e.respond(200, {}, "direct"); }, ServerOptions{&ca});
  ScopedEnv vars[] = {{"http_proxy", dead.c_str()},
                      {"HTTP_PROXY", dead.c_str()},
                      {"https_proxy", dead.c_str()},
                      {"HTTPS_PROXY", dead.c_str()},
                      {"ALL_PROXY", dead.c_str()},
                      {"all_proxy", dead.c_str()},
                      {"no_proxy", ""},
                      {"NO_PROXY", ""}};
  for (const std::string& text :
       {plain.url("/"), plain.localhost_url("/"), secure.url("/"), secure.localhost_url("/")}) {
    SCOPED_TRACE(text);
    auto response = trusting_client(ca).open(get(text));
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(read_all(*response), "direct");
  }
}

TEST(HttpProxy, OtherHostsFollowTheEnvironmentUnlessToldNot) {
  HttpServer proxy([](Exchange& e) { e.respond(200, {}, "via proxy"); });
  ScopedEnv http_proxy("http_proxy", proxy.origin().c_str());
  ScopedEnv no_proxy("no_proxy", "");
  auto response = plain_client().open(get("http://files.example.invalid/a?b=1"));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(read_all(*response), "via proxy");
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://files.example.invalid/a?b=1");

  Request request = get("http://files.example.invalid/a");
  request.connect_timeout = 2s;
  auto direct = plain_client(options_with("", "", ProxyPolicy::none)).open(request);
  EXPECT_FALSE(direct.has_value());
  EXPECT_EQ(proxy.request_count(), 1u);
}

TEST(HttpProxy, AFixedProxyTakesEveryOtherHostWhateverTheEnvironmentSays) {
  HttpServer proxy([](Exchange& e) { e.respond(200, {}, "via fixed proxy"); });
  HttpServer direct([](Exchange& e) { e.respond(200, {}, "direct"); });
  const std::string dead = refused_url("");
  ScopedEnv http_proxy("http_proxy", dead.c_str());
  ScopedEnv no_proxy("no_proxy", "*");
  ClientOptions options;
  options.proxy = ProxyPolicy::fixed;
  options.proxy_address = address(proxy.origin());
  const Client client = plain_client(options);

  auto response = client.open(get("http://files.example.invalid/a?b=1"));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(read_all(*response), "via fixed proxy");
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://files.example.invalid/a?b=1");

  auto loopback = client.open(get(direct.url("/")));
  ASSERT_TRUE(loopback.has_value()) << loopback.error().text;
  EXPECT_EQ(read_all(*loopback), "direct");
  EXPECT_EQ(proxy.request_count(), 1u);

  options.proxy_address.reset();
  EXPECT_EQ(Client::create(options).error().kind, ErrorKind::request_build);
}

}  // namespace
}  // namespace launcher::http

#include "testing/webdriver.hpp"

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "support/spawn.hpp"
#include "testing/refused_port.hpp"

namespace launcher::testing {

namespace {

using namespace std::chrono_literals;

constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";

std::size_t append_to(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

WebDriver::WebDriver(std::map<std::string, std::string> environment) : port_(unused_loopback_port()) {
  SpawnRequest spawn;
  spawn.program = kDriver;
  spawn.args = {"--port=" + std::to_string(port_)};
  spawn.environment = std::move(environment);
  spawn.stdout_stream = ChildStream::null;
  if (auto child = spawn_child(spawn)) driver_ = child->pid;
  for (int i = 0; i < 400 && driver_ > 0 && !ready(); ++i) std::this_thread::sleep_for(50ms);
}

WebDriver::~WebDriver() {
  end_session();
  if (driver_ <= 0) return;
  ::kill(driver_, SIGTERM);
  ::waitpid(driver_, nullptr, 0);
}

bool WebDriver::ready() {
  auto status = request("GET", "/status", std::nullopt);
  return status && status->is_object() && status->contains("value");
}

std::optional<std::string> WebDriver::start_session(const std::string& binary,
                                                    const std::vector<std::string>& arguments,
                                                    const std::string& address) {
  json::Value options = {{"binary", binary}, {"args", arguments}};
  json::Value capabilities = {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}};
  auto answer = request("POST", "/session", capabilities);
  if (!answer) return "the driver did not answer";
  const auto& value = (*answer)["value"];
  if (!value.is_object() || !value.contains("sessionId") || !value["sessionId"].is_string()) {
    return json::write(*answer).value_or("an unreadable answer");
  }
  session_ = value["sessionId"].get<std::string>();
  if (!request("POST", "/session/" + session_ + "/url", json::Value{{"url", address}})) {
    return "the page did not open";
  }
  return std::nullopt;
}

void WebDriver::end_session() {
  if (session_.empty()) return;
  request("DELETE", "/session/" + session_, std::nullopt);
  session_.clear();
}

json::Value WebDriver::run(const std::string& body, const json::Value& args) {
  const std::string script = "const done = arguments[arguments.length - 1];\n" + body;
  auto answer = request("POST", "/session/" + session_ + "/execute/async",
                        json::Value{{"script", script}, {"args", args}});
  if (!answer || !answer->is_object() || !answer->contains("value")) {
    return json::Value{{"driver", "no answer"}};
  }
  return (*answer)["value"];
}

bool WebDriver::eventually(const std::string& condition, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    if (run("done(Boolean(" + condition + "));") == true) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::optional<json::Value> WebDriver::request(const std::string& method, const std::string& path,
                                              const std::optional<json::Value>& body) {
  std::string sent;
  if (body) {
    auto text = json::write(*body);
    if (!text) return std::nullopt;
    sent = std::move(*text);
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::nullopt;
  const std::string address = "http://127.0.0.1:" + std::to_string(port_) + path;
  std::string received;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sent.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_to);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  // A session start waits for the browser and its first page.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 180L);
  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return std::nullopt;
  auto parsed = json::parse_strict(received);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace launcher::testing

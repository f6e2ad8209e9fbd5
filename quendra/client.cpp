#include "quendra/client.hpp"

#include <algorithm>

#include "support/ascii.hpp"

namespace quendra {
namespace {

namespace http = launcher::http;

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

http::ClientOptions client_options(const ClientSettings& settings) {
  http::ClientOptions options;
  options.extra_ca_pem = settings.extra_ca_pem;
  options.user_agent = settings.user_agent;
  if (settings.no_proxy) {
    options.proxy = http::ProxyPolicy::none;
  } else if (settings.proxy) {
    options.proxy = http::ProxyPolicy::fixed;
    options.proxy_address = settings.proxy;
  }
  options.accept_invalid_certificates = settings.accept_invalid_certs;
  options.accept_invalid_host_names = settings.accept_invalid_hostnames;
  return options;
}

}  // namespace

bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
}

bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

void HeaderMap::insert(std::string_view name, std::string value) {
  std::string lower = launcher::ascii::to_lower(name);
  for (auto& field : fields_) {
    if (field.name == lower) {
      field.value = std::move(value);
      return;
    }
  }
  fields_.push_back(http::HeaderField{std::move(lower), std::move(value)});
}

bool HeaderMap::contains(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const http::HeaderField& field) {
    return launcher::ascii::iequal(field.name, name);
  });
}

Result<UpdateClient> UpdateClient::create(const ClientSettings& settings) {
  auto client = http::Client::create(client_options(settings));
  if (!client) return fail(Error::transport(std::move(client.error())));
  return UpdateClient(std::move(*client), settings);
}

Result<http::Response> UpdateClient::get(const launcher::url::Url& address, const HeaderMap& headers,
                                         const http::Interrupt& interrupt) const {
  if (settings_.https_only && address.scheme() != "https")
    return fail(Error::transport(
        http::Error{http::ErrorKind::request_build, "the client only sends requests to https addresses"}));
  http::Request request(address);
  request.headers = headers.fields();
  request.connect_timeout = settings_.connect_timeout;
  request.read_timeout = settings_.read_timeout;
  request.total_timeout = settings_.timeout;
  auto response = client_.open(request, interrupt);
  if (!response) return fail(Error::transport(std::move(response.error())));
  return std::move(*response);
}

Result<std::vector<std::uint8_t>> read_response(http::Response& response, std::uint64_t limit,
                                                const FrameObserver& on_frame) {
  if (const auto declared = response.content_length(); declared && *declared > limit) {
    response.close();
    return fail(Error::over_limit(limit));
  }
  std::vector<std::uint8_t> buffer;
  for (;;) {
    auto frame = response.next_chunk();
    if (!frame) return fail(Error::transport(std::move(frame.error())));
    if (frame->empty()) return buffer;
    if (frame->size() > limit - buffer.size()) {
      response.close();
      return fail(Error::over_limit(limit));
    }
    const std::size_t needed = buffer.size() + frame->size();
    if (needed > buffer.capacity())
      buffer.reserve(
          static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::max(2 * buffer.capacity(), needed))));
    buffer.insert(buffer.end(), frame->begin(), frame->end());
    if (on_frame) on_frame(frame->size());
  }
}

std::string status_text(int status) {
  return std::to_string(status) + " " + std::string(reason_phrase(status));
}

}  // namespace quendra

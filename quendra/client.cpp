/*
 * Builds the transport's options from a ClientSettings, checks header names and values, keeps
 * request headers under lower-cased names, sends GETs and reads bodies into memory up to a byte
 * limit. UpdateClient::create makes the underlying client once. Its get returns a response whose
 * body read_response then drains. Every failure the transport reports comes back wrapped as a
 * Transport error, and a body that would exceed the limit comes back as OverLimit.
 */
#include "quendra/client.hpp"

#include <algorithm>

#include "support/ascii.hpp"

namespace quendra {
namespace {

namespace http = launcher::http;

http::ClientOptions client_options(const ClientSettings& settings) {
  http::ClientOptions options;
  options.extra_ca_pem = settings.extra_ca_pem;
  options.user_agent = settings.user_agent;
  // no_proxy is tested first, so it wins even when a proxy address is also set; with neither,
  // options.proxy keeps its default.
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
  return launcher::ascii::is_token(name);
}

bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Tab is the only control byte below 0x20 let through, and DEL is refused; the cast to
    // unsigned char makes bytes from 0x80 up compare as large values, so they pass.
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

void HeaderMap::insert(std::string_view name, std::string value) {
  std::string lower = launcher::ascii::to_lower(name);
  // Stored names are already lower case, so an exact comparison with `lower` finds a repeat; the
  // replaced field keeps its original position.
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
    // Compared without regard to case, so callers may pass the name in any case.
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
  // Checked before any request is built, so nothing reaches the network for an http address.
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
  // A declared length above the limit fails before any body byte is read, and the response is
  // closed.
  if (const auto declared = response.content_length(); declared && *declared > limit) {
    response.close();
    return fail(Error::over_limit(limit));
  }
  std::vector<std::uint8_t> buffer;
  for (;;) {
    auto frame = response.next_chunk();
    if (!frame) return fail(Error::transport(std::move(frame.error())));
    // An empty frame marks the end of the body.
    if (frame->empty()) return buffer;
    // Written as a subtraction because buffer.size() never exceeds limit, so nothing can wrap.
    // Example: limit 100, buffer 90, frame 11 gives 11 > 10, which is OverLimit.
    if (frame->size() > limit - buffer.size()) {
      response.close();
      return fail(Error::over_limit(limit));
    }
    const std::size_t needed = buffer.size() + frame->size();
    // Capacity doubles but is capped at limit. With capacity 64 and needed 80, it reserves
    // min(limit, 128); the check above keeps needed at or below limit.
    if (needed > buffer.capacity())
      buffer.reserve(
          static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::max(2 * buffer.capacity(), needed))));
    buffer.insert(buffer.end(), frame->begin(), frame->end());
    // The observer hears of a frame only after its bytes are in the buffer.
    if (on_frame) on_frame(frame->size());
  }
}

std::string status_text(int status) {
  const std::string_view phrase = http::reason_phrase(status);
  // 404 gives "404 Not Found"; a code whose phrase comes back empty gives, for example, "799
  // <unknown status code>".
  return std::to_string(status) + " " + std::string(phrase.empty() ? "<unknown status code>" : phrase);
}

}  // namespace quendra

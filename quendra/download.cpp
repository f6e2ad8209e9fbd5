/*
 * Downloads an update package and checks it before handing it back. The update's own headers are
 * copied, gaining an octet-stream accept when none is set, and a client is built from the
 * context's settings. Only a 2xx answer is read. The body is read up to the context's package
 * limit, with each frame reported to `on_chunk` along with the announced length. `on_finish` fires
 * once the body is complete, and only then is the signature checked against the configured key and
 * version.
 */
#include "quendra/signature.hpp"
#include "quendra/updater.hpp"

namespace quendra {

Result<std::vector<std::uint8_t>> Update::download(const ChunkCallback& on_chunk,
                                                   const FinishCallback& on_finish,
                                                   const launcher::http::Interrupt& interrupt) const {
  HeaderMap request_headers = headers;
  // An accept header the caller already set is kept as it is.
  if (!request_headers.contains("accept")) request_headers.insert("accept", "application/octet-stream");
  const UpdateClient client =
      TRY(UpdateClient::create(client_settings_for(context, timeout, proxy, no_proxy)));
  auto response = TRY(client.get(download_url, request_headers, interrupt));
  const int status = response.status();
  // Any answer outside 200–299 ends the call here, including a 302, whose target is never fetched.
  if (status < 200 || status > 299)
    return fail(Error::download_refused("Download request failed with status: " + status_text(status)));

  const std::optional<std::uint64_t> content_length = response.content_length();
  // `content_length` is captured by reference, so `report` is valid only during `read_response`.
  const FrameObserver report = [&](std::size_t frame_length) {
    if (on_chunk) on_chunk(frame_length, content_length);
  };
  std::vector<std::uint8_t> bytes = TRY(read_response(response, context.max_package_size, report));
  // This runs after the whole body has arrived but before verification, so a package that then
  // fails its signature check has still been reported finished. A read failure returns earlier,
  // and then it never runs.
  if (on_finish) on_finish();

  TRY(verify_signature(bytes, signature, context.config.pubkey, version,
                       context.config.require_signed_version));
  return bytes;
}

}  // namespace quendra

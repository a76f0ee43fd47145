#pragma once
// The one HTTP client of the program: a GET with a fresh client, redirects followed, proxies from
// the environment, bounded by the download limits of client_refresh.hpp, cancellable.
#include <asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "services/client_refresh.hpp"
#include "services/result.hpp"

namespace twk {

// The message prefix of each way a request can fail; each is followed by the cause. They must
// outlive the request (string literals).
struct HttpGetMessages {
  std::string_view request_failed;  // no answer: address, connection, TLS, name resolution, proxy
  std::string_view status_failed;   // then "HTTP <code> <reason phrase>" for a status outside 2xx
  std::string_view read_failed;     // the body could not be read whole
};

// Starts loading the HTTP client library in the background (once), so that a request soon after
// finds it ready.
void preload_http_client();

// The body of a 2xx answer as received, or one complete message. `headers` ("Name: value") are
// sent in the given order after the client's own. Cancelling the awaiting operation aborts the
// transfer at once.
// A request still running after `deadline` fails with request_failed and the time limit.
asio::awaitable<Result<std::string>> http_get(
    std::string url, std::vector<std::string> headers, HttpGetMessages messages,
    std::chrono::steady_clock::duration deadline = kDownloadDeadline);

}  // namespace twk

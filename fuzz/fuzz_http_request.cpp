// Any request bytes get one well-formed reply: the status line, the three headers with a length
// that counts the body's bytes, the route's body. The one-pass page filling agrees with replacing
// the two placeholders one after the other, for any template.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <string_view>

#include "services/config.hpp"
#include "services/http_reply.hpp"
#include "services/landing_page.hpp"
#include "services/text.hpp"

namespace {
std::string g_home;
void remove_home() { std::filesystem::remove_all(g_home); }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Page requests load config.yml from the home folder: a scratch one, whose config names a small
  // template, so a run does not build the 84 KB built-in page each time.
  char home[] = "/tmp/twk-fuzz-home.XXXXXX";
  if (::mkdtemp(home) == nullptr) std::abort();
  g_home = home;
  std::atexit(remove_home);
  ::setenv("HOME", home, 1);
  const std::filesystem::path page = g_home + "/page.html";
  twk::AppConfig config;
  config.server.template_path = page.string();
  if (!twk::write_file(page, "<p>{{TWK_VERSION}} {{TWK_UPDATE_TIME}}</p>") ||
      !twk::save_app_config(config))
    std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);

  const std::string path = twk::request_path(request);
  if (path.empty() || !twk::is_valid_utf8(path)) std::abort();

  twk::ReplyBuffers reply;
  twk::build_reply(request, reply);
  const bool page = path != "/hosts.txt" && path != "/hosts.json";
  const std::string type = page ? "text/html; charset=utf-8"
                                : (path == "/hosts.txt" ? "text/plain" : "application/json");
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                           "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                           "\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
  if (reply.head != head) std::abort();
  if (!page && reply.head + reply.body != twk::compose_reply(twk::build_http_response(path)))
    std::abort();

  // The request's bytes as a page template.
  const std::string now = "2024-05-01 08:00:00";
  std::string filled = "kept|";
  twk::fill_page(request, now, filled);
  const std::string expected =
      "kept|" + twk::replace_all(twk::replace_all(request, "{{TWK_VERSION}}", twk::kVersion),
                                 "{{TWK_UPDATE_TIME}}", now);
  if (filled != expected) std::abort();
  return 0;
}

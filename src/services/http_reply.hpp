#pragma once
// The replies of the local HTTP service: what a request's bytes are answered with. No sockets here.
#include <string>
#include <string_view>

namespace twk {

struct HttpReply {
  std::string status;
  std::string content_type;
  std::string body;
};

// The reply for a path: hosts.txt, hosts.json (each read afresh, with its fallback) or the page.
HttpReply build_http_response(std::string_view path);
// The path of a request: the second word of its first line, else "/".
std::string request_path(std::string_view request_bytes);
// Status line, the three headers, an empty line and the body.
std::string compose_reply(const HttpReply& reply);

// The page template with its placeholders filled: every "{{TWK_VERSION}}" by the version, then
// every "{{TWK_UPDATE_TIME}}" by `now`, appended to `out` in one pass.
void fill_page(std::string_view page, std::string_view now, std::string& out);

// The whole reply to one request, byte for byte compose_reply(build_http_response(
// request_path(request))), built into storage that the caller keeps from one request to the next
// (the page alone is some 86 KB). Written as `head` followed by `body`.
struct ReplyBuffers {
  std::string head;
  std::string body;
};
void build_reply(std::string_view request, ReplyBuffers& out);

}  // namespace twk

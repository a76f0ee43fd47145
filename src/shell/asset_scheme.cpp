// The application's own scheme: every page of the window comes from the embedded assets, served
// under twk://localhost without anything being unpacked to disk.
#include <optional>

#include "shell/gtk_app.hpp"

namespace twk::shell::gtk_internal {

namespace {

// WebKit calls this for each request under the scheme, with `data` being the AssetTable given at
// registration. A URI outside the application's origin, or a path that resolves to nothing, ends
// the request with a not-found GIO error instead of a response.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto* table = static_cast<const AssetTable*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<Asset> asset;
  if (uri && is_app_uri(uri)) asset = resolve_asset(*table, webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The decoded bytes move into a heap string that the GBytes takes over. Its free function
  // deletes the string once the stream and the response let go of the body, so the asset is never
  // copied again.
  auto* bytes = new std::string(std::move(asset->bytes));
  GBytes* body = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // The request holds its own references from here on, so the three local references are dropped
  // straight after.
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

}  // namespace

bool is_app_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  if (!u.starts_with(kOrigin)) return false;
  u.remove_prefix(kOrigin.size());
  return u.empty() || u.front() == '/';
}

void register_asset_scheme(WebKitWebContext* web_context, const AssetTable* assets) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  // The const is cast away only to pass the table through the gpointer; serve_asset reads it back
  // as const.
  webkit_web_context_register_uri_scheme(web_context, kScheme, serve_asset, const_cast<AssetTable*>(assets),
                                         nullptr);
}

}  // namespace twk::shell::gtk_internal

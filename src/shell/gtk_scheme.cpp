// The asset scheme: the page and everything it loads come from the embedded
// asset table, each answer with its media type and security headers. Only
// the application's own origin is served.
#include <string>
#include <vector>

#include "app_config/app_config.h"
#include "assets/serving.h"
#include "shell/bridge.h"
#include "shell/gtk_shell_impl.h"

namespace shell {

namespace {

// Ends the request with a GError in a fixed domain, code 404 and `text` as its message; the error
// is freed here once it has been handed to WebKit.
void fail(WebKitURISchemeRequest* request, const std::string& text) {
  GError* error =
      g_error_new_literal(g_quark_from_static_string("corvane-asset"), 404, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Runs for every load of the asset scheme. A URI whose origin is not the app origin fails before
// the asset table is consulted, so no other host under the same scheme is ever served. Each
// request gets a fresh nonce from make_nonce, passed to serve.
void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<ShellHost::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (shell::origin_of(uri ? uri : "") != shell::kAppOrigin) {
    fail(request, std::string("asset not found: ") + (uri ? uri : ""));
    return;
  }
  auto served = assets::serve(self->context.assets, path ? path : "",
                              self->context.content_security_policy, assets::make_nonce());
  if (!served) {
    fail(request, std::string("asset not found: ") + (path ? path : ""));
    return;
  }
  // The body moves to the heap, and GBytes deletes it through the free function when its last
  // reference drops, so the data stays valid after this call returns while WebKit reads the
  // stream.
  auto* body = new std::vector<unsigned char>(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(),
      [](gpointer p) { delete static_cast<std::vector<unsigned char>*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  // The content type gets only the essence: "text/html; charset=utf-8" becomes "text/html".
  // Without a ';', find returns npos and the whole type is kept. The full value, parameters
  // included, still goes out in the header below.
  std::string essence = served->media_type.substr(0, served->media_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, essence.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->media_type.c_str());
  if (served->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                served->content_security_policy->c_str());
  }
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

// `this` is the callback data and there is no destroy notify, so the Impl must outlive the web
// context. The scheme is then marked secure and CORS-enabled.
void ShellHost::Impl::serve_assets(WebKitWebContext* web_context) {
  std::string scheme(shell::kAssetScheme);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &on_asset_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace shell

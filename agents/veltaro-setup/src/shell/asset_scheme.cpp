/*
 * Serves the embedded wizard page to WebKit through a custom URI scheme. respond maps a URI to an
 * asset path, finds that asset among assets_, recovers its plain bytes and builds the headers;
 * HTML documents also get a content security policy that policy_ computes for the path. serve
 * hands that answer to WebKit as a 200 response with a memory stream, or finishes the request with
 * an error.
 */
#include "shell/asset_scheme.hpp"

#include <fmt/core.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "shell/log_target.hpp"
#include "shell/page_policy.hpp"
#include "veltaro/base/log.hpp"

namespace veltaro::shell {

Result<AssetResponse> AssetScheme::respond(std::string_view uri) const {
    // A URI that names no page of the wizard is refused before any lookup.
    auto path = requested_asset(uri);
    if (!path)
        return make_error("{} is not a page of the wizard", uri);
    const EmbeddedAsset* asset = find_asset(assets_, *path);
    if (asset == nullptr)
        return make_error("no asset {}", *path);
    auto plain = plain_bytes(*asset);
    // An asset that is present but unreadable is logged as an error and its error is passed on
    // unchanged.
    if (!plain) {
        log::error(kShellLogTarget, "embedded asset unreadable", {{"error", plain.error().text()}});
        return std::move(plain).error();
    }
    AssetResponse response;
    response.body = std::move(*plain);
    response.content_type = std::string(content_type(*path));
    // The Content-Type header keeps the full type, parameters included, and no-store keeps WebKit
    // from caching the page.
    response.headers = {{"Content-Type", response.content_type}, {"Cache-Control", "no-store"}};
    // Only HTML documents carry the policy, and it is computed for each path.
    if (is_html(*path))
        response.headers.emplace_back("Content-Security-Policy", policy_(*path));
    return response;
}

void AssetScheme::serve(WebKitURISchemeRequest* request) const {
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    // A null URI is answered as an empty one, which respond refuses.
    auto answer = respond(uri != nullptr ? uri : "");
    if (!answer) {
        // Every failure, including an unreadable asset, is reported to WebKit as "not found" with
        // respond's message.
        g_autoptr(GError) error =
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, answer.error().text().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        return;
    }
    // The body's bytes go to the stream without a copy and are freed with it.
    auto* body = new std::string(std::move(answer->body));
    g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
        body);
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    g_autoptr(WebKitURISchemeResponse) response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));

    const std::string& type = answer->content_type;
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    // WebKit is given the bare media type: a type such as "text/html; charset=utf-8" becomes
    // "text/html". A type without ";" passes unchanged, because find returns npos and substr then
    // takes the whole string.
    webkit_uri_scheme_response_set_content_type(response, type.substr(0, type.find(';')).c_str());
    // The response takes the headers over.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer->headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    // The request is finished with the response; the local references to the bytes, stream and
    // response are released at the end of the scope.
    webkit_uri_scheme_request_finish_with_response(request, response);
}

}  // namespace veltaro::shell

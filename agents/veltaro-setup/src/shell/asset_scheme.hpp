#pragma once
// The page's URI scheme: serves the embedded assets (see page_policy.hpp
// for the origin and the policy), each with its content type and
// "Cache-Control: no-store", and every HTML document with its content
// security policy. Nothing is read from disk.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/assets.hpp"
#include "veltaro/base/error.hpp"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace veltaro::shell {

// One answer: the plain bytes and the headers they are sent with.
struct AssetResponse {
    std::string body;
    std::string content_type;  // as in the header ("text/html; charset=utf-8")
    // In order: Content-Type, Cache-Control and, for a document,
    // Content-Security-Policy.
    std::vector<std::pair<std::string, std::string>> headers;
};

// The policy sent with the page document at a path.
using DocumentPolicy = std::function<std::string(std::string_view path)>;

class AssetScheme {
  public:
    // `assets` must outlive the scheme.
    AssetScheme(const EmbeddedAssets& assets, DocumentPolicy policy)
        : assets_(assets), policy_(std::move(policy)) {}

    // The answer to a request for `uri`. Fails with "{uri} is not a page of
    // the wizard" for an address off the page origin, "no asset {path}" for
    // a path nothing is embedded under, and the decompression error of
    // damaged stored bytes.
    Result<AssetResponse> respond(std::string_view uri) const;

    // Answers `request` with `respond`: status 200 "OK" with the body and
    // headers, or the failure's text as a "not found" error. GUI thread.
    void serve(WebKitURISchemeRequest* request) const;

  private:
    const EmbeddedAssets& assets_;
    DocumentPolicy policy_;
};

}  // namespace veltaro::shell

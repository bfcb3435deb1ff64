/*
 * Computes a Content-Security-Policy hash source for the given bytes: their SHA-256,
 * base64-encoded and wrapped as 'sha256-...' in single quotes.
 */
#include "veltaro/testing/csp_hash.hpp"

#include <openssl/evp.h>

namespace veltaro::testing {

std::string csp_hash_source(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    unsigned char b64[64] = {};
    const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(length));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) +
           "'";
}

}  // namespace veltaro::testing

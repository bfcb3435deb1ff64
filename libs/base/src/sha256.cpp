/*
 * Computes SHA-256 digests through OpenSSL's EVP interface and returns them as lowercase hex,
 * either for a buffer in memory or for a file's contents. Both paths share new_context and finish.
 * hex aborts on any failure, while file_hex returns open, read and digest failures as errors.
 */
#include "veltaro/base/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "veltaro/base/utf8.hpp"

namespace veltaro::sha256 {

namespace {

// Files are read in blocks of 1 << 20 = 1,048,576 bytes.
constexpr std::size_t kBlockSize = 1 << 20;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

struct FdCloser {
    int fd;
    ~FdCloser() {
        // A negative descriptor, from a failed open, is not closed.
        if (fd >= 0)
            ::close(fd);
    }
};

std::string to_hex(const unsigned char* digest, unsigned int length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first, then low: byte 0xA7 gives "a7", so a 32-byte digest becomes 64
        // characters.
        out.push_back(kDigits[digest[i] >> 4]);
        out.push_back(kDigits[digest[i] & 0x0f]);
    }
    return out;
}

// A fresh SHA-256 context; null only when the crypto library can't provide one.
MdCtx new_context() {
    MdCtx ctx(EVP_MD_CTX_new());
    // A failed initialisation also yields null, freeing the context.
    if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        ctx.reset();
    return ctx;
}

Result<std::string> finish(EVP_MD_CTX* ctx) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, digest.data(), &length) != 1) {
        return make_error("SHA-256 finalisation failed");
    }
    return to_hex(digest.data(), length);
}

}  // namespace

std::string hex(std::string_view bytes) {
    MdCtx ctx = new_context();
    // The one-shot digest of a buffer can only fail when the crypto library
    // itself is broken (no memory, no SHA-256); that is not recoverable.
    if (!ctx || EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1)
        std::abort();
    auto digest = finish(ctx.get());
    if (!digest)
        std::abort();
    return std::move(digest).value();
}

Result<std::string> file_hex(const std::filesystem::path& path) {
    auto failure = [&](int error) {
        return Error(os_error_text(error)).context("reading {}", utf8::display(path));
    };
    FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        return failure(errno);

    MdCtx ctx = new_context();
    if (!ctx)
        return make_error("SHA-256 is not available");
    std::vector<unsigned char> block(kBlockSize);
    for (;;) {
        // Short reads are fine; the loop reads until read returns 0, so an empty file hashes as
        // empty input.
        ssize_t n = ::read(file.fd, block.data(), block.size());
        if (n < 0) {
            // An interrupted read is retried rather than reported.
            if (errno == EINTR)
                continue;
            return failure(errno);
        }
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n)) != 1) {
            return make_error("SHA-256 update failed");
        }
    }
    return finish(ctx.get());
}

}  // namespace veltaro::sha256

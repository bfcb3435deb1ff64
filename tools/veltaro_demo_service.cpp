// A stand-in for the Veltaro service on 127.0.0.1, so that the wizard can be
// tried end to end without an account or a network: it answers the
// tunnel-client installer lookup, serves a release archive it builds at
// start (a small `veltaro` program that prints its version) and enrolls any
// well-formed enrollment token with made-up identities.

#include "veltaro/base/file_io.hpp"
#include "veltaro/base/json_write.hpp"
#include "veltaro/base/sha256.hpp"
#include "veltaro/base/utf8.hpp"
#include "veltaro/base/version.hpp"
#include "veltaro/setup_core/base64url.hpp"
#include "veltaro/setup_core/token_claims.hpp"
#include "veltaro/testing/archive_builder.hpp"
#include "veltaro/testing/service_stand_in.hpp"

#include <fmt/core.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using veltaro::testing::Reply;

// Used as a fmt format string: its one {} receives default_tag() when --help prints it, so any
// literal brace added here must be doubled.
constexpr std::string_view kUsage = R"(Usage: veltaro-demo-service [options]
       veltaro-demo-service --make-token [--minutes N]

Serves, on 127.0.0.1, what the setup wizard needs from the Veltaro service
for a tunnel-client install: the installer lookup
(/api/tunnel/installer/linux-x86_64/health), a release archive built at
start (a small `veltaro` program that prints its version) and the
enrollment (/api/tunnel-client/enroll), which accepts any well-formed
enrollment token and answers with made-up identities. Runs until it is
interrupted (SIGINT or SIGTERM).

Options:
  --port N          listen on port N (default 0: a free port)
  --tag TAG         release tag of the served archive (default {}):
                    1 to 64 letters, digits, ".", "_" or "-", not "." or ".."
  --payload-mib N   add an N MiB data file to the archive (default 0)
  --make-token      print an enrollment token for the demo and exit
  --minutes N       the token's lifetime in minutes (default 60)
  --help            show this text

Once it listens it prints one line on standard output:
  listening on http://127.0.0.1:PORT
Point the wizard at it with VELTARO_TUNNEL_CLI_PROXY_BASE set to that
origin followed by /api/tunnel/installer, and use the origin as the server.
)";

// The tag served unless --tag names another: this build's version.
std::string default_tag() {
    // For a VERSION of 1.2.3 this gives the tag v1.2.3-demo.
    return fmt::format("v{}-demo", veltaro::version::VERSION);
}

// Each refused option and each failure at start ends the process here with exit status 2, after
// one line on standard error.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "veltaro-demo-service: %s\n", message.c_str());
    std::exit(2);
}

constexpr std::size_t kMaxTagLength = 64;

// The tag names a folder in the archive and a URL path segment, and its
// client prints it from a shell script: one path component of plain
// characters only, so it needs no quoting anywhere.
bool is_safe_tag(std::string_view tag) {
    // Length is counted in bytes: a 64-byte tag passes, a 65-byte one does not.
    if (tag.empty() || tag.size() > kMaxTagLength || tag == "." || tag == "..")
        return false;
    // Only ASCII letters, digits and the three marks pass; every byte of a non-ASCII character
    // fails.
    for (const char c : tag) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!plain)
            return false;
    }
    return true;
}

std::string tag_argument(const char* value) {
    if (value == nullptr)
        fail("--tag needs a value (see --help)");
    // The refused tag is shown as a compact JSON string of its lossy UTF-8 form, so control
    // characters show as escapes, not raw.
    if (!is_safe_tag(value)) {
        fail(
            fmt::format("--tag {} is refused: a tag is 1 to {} letters, digits, \".\", \"_\" or "
                        "\"-\", and not \".\" or \"..\"",
                        veltaro::json_write::compact(
                            veltaro::json_write::OrderedJson(veltaro::utf8::lossy(value))),
                        kMaxTagLength));
    }
    return value;
}

std::uint64_t number_argument(const std::string& flag, const char* value) {
    if (value == nullptr)
        fail(fmt::format("{} needs a value (see --help)", flag));
    char* end = nullptr;
    const unsigned long long n = std::strtoull(value, &end, 10);
    // An empty value or any trailing character is refused, e.g. "12x" leaves end on the x and
    // fails.
    if (*value == '\0' || *end != '\0')
        fail(fmt::format("{} takes a number, not \"{}\"", flag, value));
    return n;
}

// An unsigned enrollment token of the tunnel-client kind, valid for
// `minutes` from now.
std::string make_token(std::uint64_t minutes) {
    // Seconds since the epoch, used for exp and to make the jti differ from second to second.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string header = R"({"alg":"none","typ":"JWT"})";
    // exp is now plus minutes times 60, e.g. the default 60 minutes gives now + 3600.
    const std::string payload = veltaro::json_write::compact(veltaro::json_write::object({
        {"iss", "veltaro-demo-service"},
        {"aud", "tunnel"},
        {"sub", "demo-user"},
        {"jti", fmt::format("demo-{}", now)},
        {"exp", now + static_cast<std::int64_t>(minutes) * 60},
        {"token_type", "tunnel_enrollment"},
    }));
    // Three dot-joined parts: base64url header, base64url payload and fixed text in place of a
    // signature.
    return veltaro::base64url::encode(header) + "." + veltaro::base64url::encode(payload) +
           ".demo-signature";
}

// Fills the chunk with 1 MiB of pseudo-random 64-bit words seeded from offset, so the same offset
// always yields the same bytes.
void fill_payload(std::string& chunk, std::uint64_t offset, void*) {
    std::mt19937_64 random(offset + 1);
    chunk.resize(1 << 20);
    for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
        const std::uint64_t word = random();
        std::memcpy(chunk.data() + i, &word, 8);
    }
}

// The release archive: veltaro-{tag}/veltaro, and the payload when asked.
std::string release_archive(const std::string& tag, std::uint64_t payload_mib) {
    const std::string folder = "veltaro-" + tag;
    const std::string program = fmt::format(
        "#!/bin/sh\n# The tunnel client of the local demo service.\n"
        "echo \"veltaro {} (demo build from the local demo service)\"\n",
        tag);
    // mkstemp replaces the six X's in this writable array and creates the file; only the path is
    // passed on, so the descriptor is closed at once.
    char pattern[] = "/tmp/veltaro-demo-release-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0)
        fail("cannot create a temporary file for the release archive");
    ::close(fd);
    const std::filesystem::path file = pattern;
    {
        using veltaro::testing::ArchiveEntry;
        // The inner scope ends the writer before the file is read back below.
        veltaro::testing::ArchiveWriter writer(veltaro::testing::ArchiveKind::TarGz, file);
        writer.add(ArchiveEntry{ArchiveEntry::Type::Directory, folder, "", "", 0755});
        writer.add(ArchiveEntry{ArchiveEntry::Type::File, folder + "/veltaro", program, "", 0755});
        // payload_mib << 20 converts MiB to bytes, e.g. 3 becomes 3145728.
        if (payload_mib > 0) {
            writer.add_file_streamed(folder + "/payload.bin", payload_mib << 20, 0644, fill_payload,
                                     nullptr);
        }
        writer.close();
    }
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reading to the end sets eof, so only a bad stream counts as failure.
    const bool read = !in.bad();
    // Removed before the check, so the temporary file goes whether or not the read worked.
    std::filesystem::remove(file);
    if (!read)
        fail("cannot read the release archive back");
    return bytes;
}

// Made-up identities for each enrollment, with a well-formed token only.
Reply enroll(const veltaro::testing::RecordedRequest& request) {
    auto body = veltaro::json_reader::parse(request.body);
    const veltaro::json_reader::Value* token = body ? body->find("enrollment_token") : nullptr;
    const veltaro::json_reader::Value* device = body ? body->find("machine_name") : nullptr;
    // A body that does not parse, or lacks either string field, gets 400 before the token is
    // looked at.
    if (token == nullptr || !token->is_string() || device == nullptr || !device->is_string())
        return Reply::text(400, "malformed enrollment request");
    // Only an IntrospectError result is refused with 401; any other result goes on to enroll.
    if (std::holds_alternative<veltaro::token_claims::IntrospectError>(
            veltaro::token_claims::introspect_token(token->as_string())))
        return Reply::text(401, "enrollment token rejected: not a well-formed token");
    // Static, so it is seeded once on the first enrollment and shared by later ones.
    static std::mt19937 random(std::random_device{}());
    // An id from 0 to 99999 with five zero-padded digits, e.g. 42 becomes tc-demo-00042.
    const unsigned id = random() % 100000;
    std::printf("enrolled \"%s\" as tc-demo-%05u\n", device->as_string().c_str(), id);
    std::fflush(stdout);
    return Reply::json(200, veltaro::json_write::compact(veltaro::json_write::object({
                                {"tunnel_client_id", fmt::format("tc-demo-{:05}", id)},
                                {"tenant_id", "tenant-demo"},
                                {"tunnel_client_token", fmt::format("demo-client-token-{:05}", id)},
                            })));
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t port = 0;
    std::uint64_t payload_mib = 0;
    std::uint64_t minutes = 60;
    std::string tag = default_tag();
    bool token_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // The next argument, if any; options that take it step i past it, so --port 8080 consumes
        // both.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // Prints and exits at once, even if later arguments would be refused.
        if (flag == "--help" || flag == "-h") {
            fmt::print(kUsage, default_tag());
            return 0;
        } else if (flag == "--port") {
            port = number_argument(flag, value);
            ++i;
        } else if (flag == "--payload-mib") {
            payload_mib = number_argument(flag, value);
            ++i;
        } else if (flag == "--minutes") {
            minutes = number_argument(flag, value);
            ++i;
        } else if (flag == "--tag") {
            tag = tag_argument(value);
            ++i;
        } else if (flag == "--make-token") {
            token_only = true;
        } else {
            fail(fmt::format("unknown option \"{}\" (see --help)", flag));
        }
    }
    // Checked after all options, so it applies even with --make-token, and it keeps the int cast
    // below exact.
    if (port > 65535)
        fail("--port takes a number from 0 to 65535");
    // Token mode builds no archive and opens no port.
    if (token_only) {
        std::printf("%s\n", make_token(minutes).c_str());
        return 0;
    }

    // The signals that end the service are taken by sigwait below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocked before the service is built, so any thread started afterwards inherits the mask and
    // the signals wait for sigwait instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    try {
        // Port 0 lets the system pick a free port; the origin printed below tells which one.
        veltaro::testing::ServiceStandIn service(static_cast<int>(port));
        veltaro::testing::PublishedArtifact artifact =
            veltaro::testing::PublishedArtifact::of(release_archive(tag, payload_mib));
        artifact.tag = tag;
        artifact.filename = "veltaro-tunnel-linux-x86_64.tar.gz";
        // For tag v1.0 this is /downloads/v1.0/veltaro-tunnel-linux-x86_64.tar.gz; the checked tag
        // needs no escaping here.
        artifact.uri = "/downloads/" + tag + "/veltaro-tunnel-linux-x86_64.tar.gz";
        service.publish("linux-x86_64", artifact);
        service.server().on("POST", std::string(veltaro::testing::kTunnelEnrollPath), enroll);

        // The line the usage text promises, flushed so a reader on a pipe sees it at once.
        std::printf("listening on %s\n", service.origin().c_str());
        std::fflush(stdout);
        int signal = 0;
        // Blocks until SIGINT or SIGTERM; leaving the try block then destroys the service.
        sigwait(&stop, &signal);
        std::printf("stopping (signal %d)\n", signal);
    } catch (const std::exception& e) {
        // Any exception during setup or serving exits with status 2.
        fail(e.what());
    }
    return 0;
}

/*
 * Reads and writes the small text record of up to three folders a run used. read decodes each
 * hex-encoded line into the link, root or config slot. It stops at the first bad line and keeps
 * the slots filled before it. write builds the text from the set slots in link, root, config order
 * and leaves an identical record in place. Otherwise it replaces the record through a temporary
 * file named with the process id.
 */
#include "run_record.hpp"

#include "veltaro/base/file_io.hpp"
#include "veltaro/base/hex.hpp"
#include "veltaro/base/log.hpp"
#include "veltaro/base/sweep.hpp"
#include "veltaro/base/utf8.hpp"

#include <fmt/core.h>

#include <unistd.h>

#include <string>
#include <string_view>

namespace veltaro::install_transaction::run_record {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "wizard_app::install_transaction";
constexpr std::string_view kHeader = "veltaro-setup folders 1\n";
constexpr std::string_view kLink = "link";
constexpr std::string_view kRoot = "root";
constexpr std::string_view kConfig = "config";

void warn(const fs::path& path, std::size_t line, std::string_view why) {
    log::warn(kLogTarget, "a record of a run's folders is not obeyed from this line on",
              {{"path", utf8::display(path)}, {"line", line}, {"error", why}});
}

// The folder of a record line: an absolute path in its normal form,
// without NUL, and not longer than a path can be.
std::optional<fs::path> folder_of(std::string_view digits) {
    // Checks run in this order: the hex decodes, the result is non-empty, shorter than 4096 bytes,
    // starts with '/' and holds no NUL.
    auto bytes = hex::decode(digits);
    if (!bytes || bytes->empty() || bytes->size() >= 4096 || bytes->front() != '/' ||
        bytes->find('\0') != std::string::npos)
        return std::nullopt;
    fs::path path(*bytes);
    // Comparing with the normal form rejects doubled slashes and dot segments, e.g. "/opt//x"
    // normalizes to "/opt/x" and fails.
    if (path.lexically_normal().native() != *bytes)
        return std::nullopt;
    // A trailing slash survives normalization, e.g. "/opt/x/" iterates to an empty last name,
    // which this loop rejects.
    for (const fs::path& name : path.relative_path()) {
        if (name.empty() || name == "." || name == "..")
            return std::nullopt;
    }
    return path;
}

}  // namespace

Recorded read(const fs::path& path) {
    Recorded recorded;
    std::error_code ec;
    // Checking symlink_status means a symlink at the path counts as present and goes on to the
    // read below; an error in the status check counts as no record.
    if (!fs::exists(fs::symlink_status(path, ec)))
        return recorded;
    auto text = file_io::read_local_file(path);
    if (!text) {
        warn(path, 1, text.error().chain_text());
        return recorded;
    }
    std::string_view rest = *text;
    if (!rest.starts_with(kHeader)) {
        warn(path, 1, "not a record of a run's folders");
        return recorded;
    }
    rest.remove_prefix(kHeader.size());
    // Each line must end with '\n'; the loop ends cleanly only when the text runs out exactly at a
    // line end.
    for (std::size_t line = 2; !rest.empty(); ++line) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) {
            warn(path, line, "a line without its end");
            break;
        }
        const std::string_view text_line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        const std::size_t space = text_line.find(' ');
        // With no space, substr(0, npos) takes the whole line as the kind, and the check below
        // rejects it.
        const std::string_view kind = text_line.substr(0, space);
        // Pointing at the slot lets the duplicate check and the store below work the same way for
        // all three kinds.
        std::optional<fs::path>* slot = kind == kLink     ? &recorded.link_folder
                                        : kind == kRoot   ? &recorded.install_root
                                        : kind == kConfig ? &recorded.config_folder
                                                          : nullptr;
        if (slot == nullptr || space == std::string_view::npos) {
            warn(path, line, "not a line of the record's form");
            break;
        }
        // A kind seen a second time stops the read, and its first value stays.
        if (*slot) {
            warn(path, line, "a kind of folder named twice");
            break;
        }
        auto folder = folder_of(text_line.substr(space + 1));
        if (!folder) {
            warn(path, line, "not an absolute path in its normal form");
            break;
        }
        *slot = std::move(folder);
    }
    return recorded;
}

Result<void> write(const fs::path& path, const Recorded& folders) {
    // The folder must exist before the sweep and the temporary file in it.
    VELTARO_TRY_VOID(file_io::make_dirs(path.parent_path()));
    // A temporary file a killed run left is removed; a live one is held.
    sweep::remove_abandoned(path.parent_path(),
                            {sweep::Form::Kind::File,
                             [prefix = path.filename().string() + ".tmp."](std::string_view name) {
                                 return sweep::is_prefix_and_process_id(name, prefix);
                             }});
    std::string text(kHeader);
    // Unset folders write no line, so an empty Recorded writes only the header.
    const auto add = [&](std::string_view kind, const std::optional<fs::path>& folder) {
        if (folder)
            text += fmt::format("{} {}\n", kind, hex::encode(folder->native()));
    };
    add(kLink, folders.link_folder);
    add(kRoot, folders.install_root);
    add(kConfig, folders.config_folder);
    // The same folders as the run before: its record stands (its rename
    // flushed, should that run have been stopped just before it did so).
    std::error_code ec;
    // A symlink at the path is not a regular file by symlink_status, so it is never taken as an
    // equal record and is replaced instead.
    if (fs::is_regular_file(fs::symlink_status(path, ec))) {
        if (auto before = file_io::read_local_file(path); before && *before == text)
            return file_io::sync_folder(path.parent_path());
    }
    fs::path temp = path;
    // The name "{file}.tmp.{pid}" is the form the sweep's predicate above matches.
    temp += fmt::format(".tmp.{}", ::getpid());
    VELTARO_TRY(file_io::PrivateTempFile file, file_io::PrivateTempFile::create(temp));
    VELTARO_TRY_VOID(file.write(text));
    return file.commit(path);
}

}  // namespace veltaro::install_transaction::run_record

#include "veltaro/setup_core/path_integration.hpp"

#include "veltaro/base/file_io.hpp"
#include "veltaro/base/folders.hpp"
#include "veltaro/base/utf8.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace veltaro::path_integration {
namespace {

using utf8::display;

}  // namespace

Result<PathIntegration> integrate_path(const std::filesystem::path& /*install_root*/,
                                       const std::filesystem::path& executable) {
    const auto home = folders::home_dir();
    if (!home)
        return make_error("could not resolve user home dir");
    const std::filesystem::path bin = *home / ".local" / "bin";
    const std::filesystem::path link = bin / "veltaro";

    VELTARO_TRY_VOID(file_io::make_dirs(bin).context("mkdir {}", display(bin)));

    (void)::unlink(link.c_str());  // nothing there, or a folder: ignored
    if (::symlink(executable.c_str(), link.c_str()) != 0) {
        return Error(os_error_text(errno))
            .context("symlink {} \u2192 {}", display(link), display(executable));
    }

    const std::filesystem::path legacy = bin / "veltaro-tunnel";
    struct stat st {};
    if (::lstat(legacy.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        (void)::unlink(legacy.c_str());  // best effort

    return PathIntegration{link, true, false};
}

}  // namespace veltaro::path_integration

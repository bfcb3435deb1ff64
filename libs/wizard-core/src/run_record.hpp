#pragma once
// The record of the folders a tunnel-client run writes
// (install_transaction.hpp) from the inside: its form, how it is read as
// input and how it is written.
//
//   veltaro-setup folders 1
//   link {path}
//   root {path}
//   config {path}
//
// Each path is the folder's real path in hexadecimal (hex::encode); a kind
// the run had no folder for is left out. The file is replaced whole
// through a private temporary file beside it and flushed to the disk.

#include "veltaro/base/error.hpp"

#include <filesystem>
#include <optional>

namespace veltaro::install_transaction::run_record {

struct Recorded {
    std::optional<std::filesystem::path> link_folder;
    std::optional<std::filesystem::path> install_root;
    std::optional<std::filesystem::path> config_folder;
};

// The folders the record at `path` names. Nothing when there is no record
// or it can't be read. A record that doesn't begin with the header names
// nothing; the lines before the first that is not of the form above (a
// kind named twice, a path that is not absolute or not normal: "." or ".."
// or an empty name in it, a NUL, a line without its end) are obeyed, and
// nothing from it on. Each is a WARN line with the file and the line.
Recorded read(const std::filesystem::path& path);

// Replaces the record at `path` with `folders`, flushed to the disk
// (file_io::PrivateTempFile), making its folder like "mkdir -p" and
// removing temporary files of killed runs beside it first; a record that
// already says the same (written so by the run before) stays as it is.
// Fails with the system's reason.
Result<void> write(const std::filesystem::path& path, const Recorded& folders);

}  // namespace veltaro::install_transaction::run_record

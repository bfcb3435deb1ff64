#pragma once
// The two format branches, writing through a given tree: the public
// `extract_zip` and `extract_tar_gz` give them one that writes into the
// destination itself, a pending extraction one that writes into its
// private folder.

#include "extract/dest_tree.hpp"
#include "veltaro/base/error.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace veltaro::extract::detail {

Result<void> zip_into(const std::filesystem::path& archive, DestTree& tree,
                      std::vector<std::string>* written);
Result<void> tar_gz_into(const std::filesystem::path& archive, DestTree& tree,
                         std::vector<std::string>* written);

// The branch that the ASCII-lower-cased final name of `archive` picks, or
// "unexpected archive extension on {} (want .zip / .tar.gz / .tgz)".
using Branch = Result<void> (*)(const std::filesystem::path&, DestTree&, std::vector<std::string>*);
Result<Branch> branch_for(const std::filesystem::path& archive);

}  // namespace veltaro::extract::detail

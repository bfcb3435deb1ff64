#pragma once
// Lexical path components as extraction sees them: a leading "/" is the
// root, "." counts only at the very start of a path, ".." and names count
// anywhere, and repeated or trailing separators yield nothing.

#include "veltaro/base/utf8.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace veltaro::extract::detail {

enum class ComponentKind { Root, CurDir, ParentDir, Name };

struct Component {
    ComponentKind kind;
    std::string_view name;  // the bytes of a Name; empty otherwise

    friend bool operator==(const Component& a, const Component& b) {
        return a.kind == b.kind && (a.kind != ComponentKind::Name || a.name == b.name);
    }
};

// Splits `path`; the views point into `path`.
std::vector<Component> split_components(std::string_view path);

// Drops "." and lets each ".." remove the name just before it; a ".." with no
// name before it stays.
std::vector<Component> resolve_lexically(const std::vector<Component>& components);

using utf8::display;

}  // namespace veltaro::extract::detail

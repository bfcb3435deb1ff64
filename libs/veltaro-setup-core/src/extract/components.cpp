/*
 * Splits a slash-separated path into components and folds them lexically. The split's views point
 * into the given text, and the folded result copies those views, so both live only as long as that
 * text.
 */
#include "extract/components.hpp"

#include "veltaro/base/utf8.hpp"

namespace veltaro::extract::detail {

std::vector<Component> split_components(std::string_view path) {
    std::vector<Component> out;
    std::size_t i = 0;
    bool first = true;
    // A leading run of slashes becomes one Root, and "/" or "///" alone yields just that. A "."
    // right after it is dropped, since first is cleared.
    if (!path.empty() && path.front() == '/') {
        out.push_back({ComponentKind::Root, {}});
        i = path.find_first_not_of('/');
        if (i == std::string_view::npos)
            return out;
        first = false;
    }
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view piece = path.substr(i, end - i);
        if (piece == ".") {
            if (first)
                out.push_back({ComponentKind::CurDir, {}});
        } else if (piece == "..") {
            out.push_back({ComponentKind::ParentDir, {}});
        } else if (!piece.empty()) {
            out.push_back({ComponentKind::Name, piece});
        }
        // Empty pieces from doubled slashes leave first set, so "./a//../b/" gives CurDir, a,
        // ParentDir, b.
        if (!piece.empty())
            first = false;
        i = end + 1;
    }
    return out;
}

std::vector<Component> resolve_lexically(const std::vector<Component>& components) {
    std::vector<Component> out;
    for (const Component& c : components) {
        switch (c.kind) {
            case ComponentKind::CurDir:
                break;
            case ComponentKind::ParentDir:
                // A ".." only cancels a Name. After Root or another "..", it stays, so [CurDir, a,
                // .., b] folds to [b] and "../x" to [ParentDir, x].
                if (!out.empty() && out.back().kind == ComponentKind::Name) {
                    out.pop_back();
                } else {
                    out.push_back(c);
                }
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace veltaro::extract::detail

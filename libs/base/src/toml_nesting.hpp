#pragma once
// The nesting guard of TOML reading: measures how deep a TOML text nests
// before the TOML library builds (and later tears down) its tree, which it
// does recursively.

#include "veltaro/base/error.hpp"

#include <cstddef>
#include <string_view>

namespace veltaro::toml_reader::detail {

// Checks that no table or array of `text` lies deeper than `max_depth`,
// counted as in a JSON document of the same shape: the document's own table
// is level 1, and every table and array inside a table or array is one
// level below it. So each key of a table header ([a.b] opens a and b), each
// key of a dotted key before its last ("a.b.c = 1" opens a and b), every
// array and inline table of a value, and both the array and its element of
// an array of tables ([[a]]; a later [a.b] steps through both) count one
// level. Strings and comments are skipped, whatever they hold. Fails with
// "nesting deeper than {max_depth} levels at line {} column {}" at the key,
// "[" or "{" that opens the first level too many.
//
// The text is only measured, not judged: what is not valid TOML is passed
// over for the TOML library to refuse, and a valid text is measured exactly.
Result<void> check_nesting(std::string_view text, std::size_t max_depth);

}  // namespace veltaro::toml_reader::detail

// UTF-8 sequences, as the JSON text and the log's escaping read them.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmarond {

// The length of the well-formed UTF-8 sequence at s[i] (1 to 4), or 0 when
// the bytes there are not one (stray continuation byte, overlong form,
// surrogate, beyond U+10FFFF, cut short).
size_t utf8SequenceLength(std::string_view s, size_t i);

}  // namespace velmarond

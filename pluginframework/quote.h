// Quoting of texts for messages: the text in double quotes, with backslash escapes for quotes,
// backslashes and control characters (\n, \t, \r, \a, \b, \f, \v, else \xNN). Bytes of 0x80 and
// above are kept as they are.
#pragma once

#include <string>
#include <string_view>

namespace plugin {

std::string Quote(std::string_view text);

}  // namespace plugin

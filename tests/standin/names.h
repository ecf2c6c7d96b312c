// Oracle's SQL keywords, as V$RESERVED_WORDS lists them: the reserved words of the SQL Language
// Reference (never an unquoted identifier) and a few keywords that are not reserved. Constant
// data; thread-safe.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace standin {

// Whether `upper` (an unquoted identifier, upper-cased) is a reserved word.
bool ReservedWord(std::string_view upper);

// Every keyword with whether it is reserved, in alphabetical order.
const std::vector<std::pair<std::string_view, bool>>& Keywords();

}  // namespace standin

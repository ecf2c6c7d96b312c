// Strict base64 decoding and encoding for the TLS bootstrap.
//
// `DecodeStd` takes the standard alphabet with "=" padding (line breaks are ignored);
// `DecodeRawURL` the URL-safe alphabet without padding. Both refuse any other character, a
// missing or misplaced padding and a dangling final character, naming the offset of the first bad
// byte. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "helper/fault/error.h"

namespace pluginutil {

fault::Result<std::string> DecodeStd(std::string_view in);
fault::Result<std::string> DecodeRawURL(std::string_view in);
std::string EncodeStd(std::string_view in);
std::string EncodeRawURL(std::string_view in);

}  // namespace pluginutil

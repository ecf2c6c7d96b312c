// The plugin's handshake line as the host reads it from the plugin's standard output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pluginframework/handshake_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  static const plugin::HandshakeAcceptance kAccept = {
      {3, 4}, {plugin::kProtocolGRPC, plugin::kProtocolNetRPC}};
  (void)plugin::ParseHandshake(line, kAccept);
  return 0;
}

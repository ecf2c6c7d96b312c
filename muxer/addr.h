// Network addresses as the multiplexer reports them.
//
// An `Addr` is a plain value: a network name ("unix", "tcp", or "trelk" for the placeholder of
// a connection that has no address of its own) and a text form.
#pragma once

#include <string>

namespace muxer {

struct Addr {
  std::string network;
  std::string text;

  const std::string& Network() const { return network; }
  const std::string& String() const { return text; }
  friend bool operator==(const Addr&, const Addr&) = default;
};

// The placeholder address "trelk:<side>" of network "trelk", for connections without one.
Addr PlaceholderAddr(const std::string& side);

}  // namespace muxer

/*
 * Joins side onto a fixed prefix: "client" gives "trelk:client".
 */
#include "muxer/addr.h"

namespace muxer {

Addr PlaceholderAddr(const std::string& side) { return Addr{"trelk", "trelk:" + side}; }

}  // namespace muxer

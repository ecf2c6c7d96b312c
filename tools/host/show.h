// How the host tool prints what it sends and receives: secrets hidden unless asked for.
#pragma once

#include <string>

#include "helper/configmap/config_map.h"

namespace host {

// The connection string with the password of its "user/password@" or "user:password@" part
// (after an optional "oracle://") replaced by "[hidden]". A "{{password}}" template stays, as it
// holds no secret; a string without a password comes back as it is.
std::string MaskConnectionURL(const std::string& url);

// The map as JSON text, with the "password" key and the password inside "connection_url"
// hidden unless `show_secrets`; "null" for the absent map.
std::string ShowConfig(const configmap::ConfigMap& map, bool show_secrets);

}  // namespace host

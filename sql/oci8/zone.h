// Offsets of time zones, for reading Oracle's zone-less DATE and TIMESTAMP values as points in
// time in the zone the connection string names (`loc`).
//
// A named zone is read from its TZif file of the zone database ($ZONEINFO, then
// /usr/share/zoneinfo), once per process and name; the process's own zone is the C library's
// (TZ, /etc/localtime). A wall-clock time in a gap or an overlap of a change takes one of the two
// offsets around it; a time past the last transition of a file takes the last offset (the files
// carry transitions up to 2037).
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "helper/fault/error.h"

namespace oci8 {

// The offset east of UTC, in seconds, of the zone `name` at the wall-clock time `local_seconds`
// (seconds since 1970-01-01T00:00:00 of that wall clock).
fault::Result<int32_t> NamedZoneOffset(std::string_view name, int64_t local_seconds);

// The same for the process's local zone.
int32_t LocalZoneOffset(int64_t local_seconds);

// The files that may hold the zone `name`, in the order they are tried: under $ZONEINFO (when
// set), then under /usr/share/zoneinfo.
std::vector<std::string> ZoneFilePaths(std::string_view name);

}  // namespace oci8

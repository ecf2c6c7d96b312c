#include "sql/oci8/zone.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "helper/locks/locks.h"
#include "helper/strutil/strutil.h"

namespace oci8 {

namespace {

// The transitions of one zone, from its TZif file.
struct Zone {
  std::vector<int64_t> times;    // transition instants, ascending
  std::vector<int32_t> offsets;  // the offset from each transition on
  int32_t initial = 0;           // the offset before the first transition
  int32_t OffsetAt(int64_t instant) const {
    auto it = std::upper_bound(times.begin(), times.end(), instant);
    if (it == times.begin()) return initial;
    return offsets[static_cast<size_t>(std::distance(times.begin(), it)) - 1];
  }
};

// Big-endian integers from a byte buffer; false once past its end.
class Reader {
 public:
  explicit Reader(const std::string& data) : data_(data) {}
  bool Skip(size_t n) {
    if (n > data_.size() - pos_) return false;
    pos_ += n;
    return true;
  }
  bool Int(size_t width, int64_t* out) {
    if (width > data_.size() - pos_) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = v << 8 | static_cast<unsigned char>(data_[pos_ + i]);
    pos_ += width;
    // Sign-extend 4-byte values.
    *out = width == 4 ? static_cast<int32_t>(static_cast<uint32_t>(v)) : static_cast<int64_t>(v);
    return true;
  }
  bool Byte(uint8_t* out) {
    if (pos_ >= data_.size()) return false;
    *out = static_cast<unsigned char>(data_[pos_++]);
    return true;
  }
  size_t pos() const { return pos_; }

 private:
  const std::string& data_;
  size_t pos_ = 0;
};

struct Counts {
  int64_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

bool ReadHeader(Reader& r, char* version, Counts* c) {
  int64_t magic = 0;
  uint8_t v = 0;
  if (!r.Int(4, &magic) || magic != 0x545A6966 /* "TZif" */ || !r.Byte(&v) || !r.Skip(15))
    return false;
  *version = static_cast<char>(v);
  int64_t* fields[] = {&c->isut, &c->isstd, &c->leap, &c->time, &c->type, &c->chars};
  for (int64_t* f : fields) {
    if (!r.Int(4, f) || *f < 0 || *f > 100000) return false;
  }
  return c->type > 0;
}

// The data block after a header, with `width`-byte transition times (4: version 1, 8: later).
bool ReadBlock(Reader& r, const Counts& c, size_t width, Zone* z) {
  std::vector<int64_t> times(static_cast<size_t>(c.time));
  for (int64_t& t : times) {
    if (!r.Int(width, &t)) return false;
  }
  std::vector<uint8_t> index(static_cast<size_t>(c.time));
  for (uint8_t& i : index) {
    if (!r.Byte(&i) || i >= c.type) return false;
  }
  std::vector<int32_t> type_offset(static_cast<size_t>(c.type));
  std::vector<bool> type_dst(static_cast<size_t>(c.type));
  for (size_t i = 0; i < type_offset.size(); ++i) {
    int64_t off = 0;
    uint8_t dst = 0, designation = 0;
    if (!r.Int(4, &off) || !r.Byte(&dst) || !r.Byte(&designation)) return false;
    type_offset[i] = static_cast<int32_t>(off);
    type_dst[i] = dst != 0;
  }
  z->times = std::move(times);
  z->offsets.clear();
  for (uint8_t i : index) z->offsets.push_back(type_offset[i]);
  // Before the first transition: the first standard-time type, as the format's readers do.
  z->initial = type_offset[0];
  for (size_t i = 0; i < type_offset.size(); ++i) {
    if (!type_dst[i]) {
      z->initial = type_offset[i];
      break;
    }
  }
  return true;
}

fault::Result<std::shared_ptr<const Zone>> LoadZone(const std::string& name) {
  for (const std::string& path : ZoneFilePaths(name)) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() > (1 << 20)) break;  // no zone file is that large
    Reader r(data);
    char version = 0;
    Counts c;
    auto zone = std::make_shared<Zone>();
    if (!ReadHeader(r, &version, &c)) break;
    if (version >= '2') {
      // Skip the 32-bit block; the 64-bit one follows with its own header.
      size_t v1 =
          static_cast<size_t>(c.time * 5 + c.type * 6 + c.chars + c.leap * 8 + c.isstd + c.isut);
      if (!r.Skip(v1) || !ReadHeader(r, &version, &c) || !ReadBlock(r, c, 8, zone.get())) break;
    } else if (!ReadBlock(r, c, 4, zone.get())) {
      break;
    }
    return std::shared_ptr<const Zone>(std::move(zone));
  }
  return fault::New("unknown time zone " + strutil::Capped(name));
}

// The offset at a wall-clock time, from the offsets at instants: the one in force at the instant
// the wall time would be with the offset of the instant that has the wall time's digits.
template <typename OffsetAt>
int32_t WallOffset(int64_t local, OffsetAt offset_at) {
  return offset_at(local - offset_at(local));
}

}  // namespace

std::vector<std::string> ZoneFilePaths(std::string_view name) {
  std::vector<std::string> paths;
  if (const char* zoneinfo = std::getenv("ZONEINFO"); zoneinfo && *zoneinfo) {
    paths.push_back(std::string(zoneinfo) + "/" + std::string(name));
  }
  paths.push_back("/usr/share/zoneinfo/" + std::string(name));
  return paths;
}

fault::Result<int32_t> NamedZoneOffset(std::string_view name, int64_t local_seconds) {
  static locks::Mutex mu;
  static std::map<std::string, std::shared_ptr<const Zone>, std::less<>> zones ABSL_GUARDED_BY(mu);
  std::shared_ptr<const Zone> zone;
  {
    locks::MutexLock lock(mu);
    if (auto it = zones.find(name); it != zones.end()) zone = it->second;
  }
  if (!zone) {
    auto loaded = LoadZone(std::string(name));
    if (!loaded.ok()) return loaded.error();
    locks::MutexLock lock(mu);
    zone = zones.emplace(std::string(name), *loaded).first->second;
  }
  return WallOffset(local_seconds, [&](int64_t t) { return zone->OffsetAt(t); });
}

int32_t LocalZoneOffset(int64_t local_seconds) {
  return WallOffset(local_seconds, [](int64_t t) {
    time_t when = static_cast<time_t>(t);
    struct tm parts {};
    if (!localtime_r(&when, &parts)) return int32_t{0};
    return static_cast<int32_t>(parts.tm_gmtoff);
  });
}

}  // namespace oci8

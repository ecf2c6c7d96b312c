#include "tests/standin/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "helper/locks/locks.h"

namespace standin {

namespace {

std::string SysErr(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

bool ReadAll(int fd, std::string* out) {
  out->clear();
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
    off += n;
  }
}

bool WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The side log named by the document, or the empty text.
std::string LogFilePath(const nlohmann::json& doc, const std::string& state_path) {
  auto it = doc.find("log_file");
  if (it == doc.end() || !it->is_string()) return "";
  std::string name = it->get<std::string>();
  if (name.empty() || name[0] == '/') return name;
  size_t slash = state_path.rfind('/');
  return slash == std::string::npos ? name : state_path.substr(0, slash + 1) + name;
}

// Appends the lines in one write, so that writers in other processes never interleave with
// them. Best effort: the side log is a record for tests, not part of the database.
void AppendLines(const std::string& path, const std::string& lines) {
  if (lines.empty()) return;
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)WriteAll(fd, lines);
  close(fd);
}

std::string Line(const nlohmann::json& entry) {
  return entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The document this process last read or wrote, with its exact text: reading the same bytes
// again (nobody changed the file meanwhile) takes a copy instead of parsing them anew, which
// costs several times as much.
struct DocCache {
  locks::Mutex mu;
  std::string path ABSL_GUARDED_BY(mu);
  std::string text ABSL_GUARDED_BY(mu);
  nlohmann::json doc ABSL_GUARDED_BY(mu);  // `text` parsed and normalised
};

DocCache& Cache() {
  static DocCache cache;  // goes with the library's other globals
  return cache;
}

void Remember(const std::string& path, const std::string& text, const nlohmann::json& doc) {
  DocCache& c = Cache();
  locks::MutexLock lock(c.mu);
  c.path = path;
  c.text = text;
  c.doc = doc;
}

// The document of `text` as last remembered for `path`, if the text is the same.
bool Recall(const std::string& path, const std::string& text, nlohmann::json* doc) {
  DocCache& c = Cache();
  locks::MutexLock lock(c.mu);
  if (c.path != path || c.text != text) return false;
  *doc = c.doc;
  return true;
}

}  // namespace

void Normalize(nlohmann::json& doc) {
  if (!doc.is_object()) doc = nlohmann::json::object();
  auto ensure = [&](const char* key, nlohmann::json def) {
    if (!doc.contains(key) || doc[key].is_null()) doc[key] = std::move(def);
  };
  ensure("users", nlohmann::json::object());
  ensure("sessions", nlohmann::json::array());
  ensure("log", nlohmann::json::array());
  ensure("faults", nlohmann::json::array());
  ensure("latency_ms", 0);
  ensure("connect", nlohmann::json::array());
}

std::unique_ptr<StateFile> StateFile::Open(const std::string& path, bool exclusive, bool create,
                                           std::string* err) {
  std::unique_ptr<StateFile> sf(new StateFile());
  sf->path_ = path;
  sf->exclusive_ = exclusive;
  sf->create_ = create;
  if (path.empty()) {
    *err = "ORACLE_STANDIN_STATE is not set";
    return nullptr;
  }
  // The file is replaced by rename on every save: after taking the lock, make sure the locked
  // file is still the one the path names, else retry on the new one.
  for (;;) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) {
        sf->data_ = nlohmann::json::object();
        Normalize(sf->data_);
        return sf;
      }
      *err = SysErr("cannot open", path);
      return nullptr;
    }
    int rc;
    do {
      rc = flock(fd, exclusive ? LOCK_EX : LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      *err = SysErr("cannot lock", path);
      close(fd);
      return nullptr;
    }
    struct stat held {
    }, named{};
    if (fstat(fd, &held) != 0) {
      *err = SysErr("cannot stat", path);
      close(fd);
      return nullptr;
    }
    if (stat(path.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
        named.st_dev != held.st_dev) {
      close(fd);
      continue;
    }
    sf->fd_ = fd;
    break;
  }
  std::string text;
  if (!ReadAll(sf->fd_, &text)) {
    *err = SysErr("cannot read", path);
    return nullptr;
  }
  if (Recall(path, text, &sf->data_)) {
    // As saved or read before.
  } else if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    sf->data_ = nlohmann::json::object();
    Normalize(sf->data_);
  } else {
    sf->data_ = nlohmann::json::parse(text, nullptr, false);
    if (sf->data_.is_discarded() || !sf->data_.is_object()) {
      *err = "state file " + path + " is not a JSON object";
      return nullptr;
    }
    Normalize(sf->data_);
    Remember(path, text, sf->data_);
  }
  if (sf->data_["log"].is_array()) sf->log_at_open_ = sf->data_["log"].size();
  return sf;
}

nlohmann::json StateFile::PeekKeys(const std::string& path,
                                   std::initializer_list<const char*> keys) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::string text;
  bool ok = ReadAll(fd, &text);
  close(fd);
  if (!ok) return nullptr;
  auto pick = [&](const nlohmann::json& doc) {
    nlohmann::json out = nlohmann::json::object();
    for (const char* key : keys) {
      if (auto it = doc.find(key); it != doc.end()) out[key] = *it;
    }
    return out;
  };
  {
    DocCache& c = Cache();
    locks::MutexLock lock(c.mu);
    if (c.path == path && c.text == text) return pick(c.doc);
  }
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return nullptr;
  return pick(doc);
}

nlohmann::json StateFile::PeekKey(const std::string& path, const char* key) {
  nlohmann::json got = PeekKeys(path, {key});
  if (!got.is_object()) return nullptr;
  auto it = got.find(key);
  return it == got.end() ? nlohmann::json() : *it;
}

StateFile::~StateFile() {
  if (fd_ >= 0) close(fd_);  // releases the lock
}

bool StateFile::Save(std::string* err) {
  if (!exclusive_) {
    *err = "state file opened for reading only";
    return false;
  }
  if (fd_ < 0 && !create_) {
    *err = "state file " + path_ + " does not exist";
    return false;
  }
  nlohmann::json& log = data_["log"];
  const std::string side = LogFilePath(data_, path_);
  if (!side.empty() && log.is_array() && log.size() > log_at_open_) {
    std::string lines;
    for (size_t i = log_at_open_; i < log.size(); ++i) lines += Line(log[i]);
    AppendLines(side, lines);
    log.erase(log.begin() + static_cast<std::ptrdiff_t>(log_at_open_), log.end());
  }
  mode_t mode = 0600;
  struct stat st {};
  if (fd_ >= 0 && fstat(fd_, &st) == 0) mode = st.st_mode & 07777;
  std::string tmpl = path_ + ".XXXXXX";
  int tfd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (tfd < 0) {
    *err = SysErr("cannot create a temporary file beside", path_);
    return false;
  }
  std::string text = data_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // The new file is locked before it takes the path's name: a process that opens it from then on
  // waits for this one, which holds the lock until it is done (it may save again).
  bool ok = flock(tfd, LOCK_EX) == 0 && WriteAll(tfd, text) && fchmod(tfd, mode) == 0;
  if (!ok || rename(tmpl.c_str(), path_.c_str()) != 0) {
    *err = SysErr("cannot write", path_);
    close(tfd);
    unlink(tmpl.c_str());
    return false;
  }
  Remember(path_, text, data_);
  if (fd_ >= 0) close(fd_);
  fd_ = tfd;
  return true;
}

void StateFile::AppendToLog(const nlohmann::json& line) {
  const std::string side = LogFilePath(data_, path_);
  if (!side.empty()) AppendLines(side, Line(line));
}

}  // namespace standin

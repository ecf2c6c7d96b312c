/*
 * Builds certificate pools from PEM data on disk and installs them in TLS settings. ConfigureTLS
 * goes through LoadCACerts, which picks the single-file or the directory loader; both read with
 * ReadFile into a pool of their own and give it out only when every file has parsed. Failed system
 * calls travel up as PathError values that keep the errno.
 */
#include "httpclient/ca_loader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace httpclient {

std::string PathError::Text() const {
  std::string reason = std::strerror(errno_);
  // Only the first letter is lowered, so "No such file or directory" reads well after the colon
  // while later capitals stay.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return op_ + " " + path_ + ": " + reason;
}

fault::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fault::Make<PathError>("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing is lost by trying again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return fault::Make<PathError>("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

fault::Result<std::shared_ptr<CertPool>> LoadCAFile(const std::string& path) {
  auto pool = std::make_shared<CertPool>();
  auto data = ReadFile(path);
  if (!data.ok()) return fault::Errorf("Error loading CA File: %s", data.error().Text());
  if (!pool->AppendCertsFromPEM(*data)) {
    return fault::Errorf("Error loading CA File: Couldn't parse PEM in: %s", path);
  }
  return pool;
}

namespace {

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Visits `path` (whose lstat result is `st`) the way a lexical tree walk does. `visit` gets
// each path with the error met for it (none on success) and returns the error that stops the
// walk, or none to go on.
using VisitFn = std::function<fault::Error(const std::string& path, const struct stat* st,
                                           const fault::Error& err)>;

// Visits a directory before its entries, depth first. Anything that is not a directory by lstat,
// symbolic links included, goes straight to the visitor.
fault::Error Walk(const std::string& path, const struct stat& st, const VisitFn& visit) {
  if (!S_ISDIR(st.st_mode)) return visit(path, &st, {});
  std::vector<std::string> names;
  fault::Error list_err;
  if (DIR* dir = ::opendir(path.c_str())) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    while (struct dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    if (errno != 0) list_err = fault::Make<PathError>("readdirent", path, errno);
    ::closedir(dir);
  } else {
    list_err = fault::Make<PathError>("open", path, errno);
  }
  // readdir gives no useful order. Sorting makes the walk repeatable, and with it which bad file
  // is reported first.
  std::sort(names.begin(), names.end());
  fault::Error stop = visit(path, &st, list_err);
  // After a failed listing the entries are not walked, even if the visitor chose to ignore the
  // error; a partial list is never used.
  if (list_err || stop) return stop;
  for (const auto& name : names) {
    std::string child = JoinPath(path, name);
    struct stat child_st;
    // lstat does not follow links, so a link to a parent directory cannot make the walk loop.
    if (::lstat(child.c_str(), &child_st) != 0) {
      if (auto err = visit(child, nullptr, fault::Make<PathError>("lstat", child, errno))) {
        return err;
      }
      continue;
    }
    if (auto err = Walk(child, child_st, visit)) return err;
  }
  return {};
}

}  // namespace

fault::Result<std::shared_ptr<CertPool>> LoadCAPath(const std::string& path) {
  auto pool = std::make_shared<CertPool>();
  VisitFn visit = [&](const std::string& p, const struct stat* st,
                      const fault::Error& err) -> fault::Error {
    // Must come before any use of st, which is null when lstat failed.
    if (err) return err;
    if (S_ISDIR(st->st_mode)) return {};
    auto data = ReadFile(p);
    if (!data.ok()) return fault::Errorf("Error loading file from CAPath: %s", data.error().Text());
    if (!pool->AppendCertsFromPEM(*data)) {
      return fault::Errorf("Error loading CA Path: Couldn't parse PEM in: %s", p);
    }
    return {};
  };
  struct stat st;
  fault::Error err;
  if (::lstat(path.c_str(), &st) != 0) {
    // A failure on the root takes the same route through the visitor as one on an entry below it.
    err = visit(path, nullptr, fault::Make<PathError>("lstat", path, errno));
  } else {
    err = Walk(path, st, visit);
  }
  if (err) return err;
  return pool;
}

fault::Result<std::shared_ptr<CertPool>> LoadCACerts(const CAConfig* config) {
  CAConfig empty;
  if (config == nullptr) config = &empty;
  if (!config->ca_file.empty()) return LoadCAFile(config->ca_file);
  if (!config->ca_path.empty()) return LoadCAPath(config->ca_path);
  return std::shared_ptr<CertPool>();
}

fault::Error ConfigureTLS(TLSClientConfig* tls, const CAConfig& config) {
  if (tls == nullptr) return {};
  auto pool = LoadCACerts(&config);
  if (!pool.ok()) return pool.error();
  tls->root_cas = std::move(pool).value();
  return {};
}

}  // namespace httpclient

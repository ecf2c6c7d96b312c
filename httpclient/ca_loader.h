// Loading trusted CA certificates from a PEM file or a directory tree of PEM files.
//
// Every call makes a new pool; nothing is cached, so all functions may be called from any
// thread. A failure never leaves a partly filled pool anywhere: `ConfigureTLS` installs the pool
// only after a complete load.
#pragma once

#include <memory>
#include <string>

#include "helper/fault/error.h"
#include "httpclient/tls.h"

namespace httpclient {

struct CAConfig {
  std::string ca_file;  // a PEM file; wins over ca_path
  std::string ca_path;  // a directory (or a single file) of PEM files
};

// Loads the pool of `config` and makes it the trusted roots of `tls`. No configuration: nothing
// happens. Neither file nor path: the roots become none (the system's). On failure `tls` is
// left unchanged.
fault::Error ConfigureTLS(TLSClientConfig* tls, const CAConfig& config);

// The file's pool, else the directory's, else none (the system's roots) and no error. A null
// config counts as an empty one.
fault::Result<std::shared_ptr<CertPool>> LoadCACerts(const CAConfig* config);

// Errors: "Error loading CA File: <read error>" and
// "Error loading CA File: Couldn't parse PEM in: <path>".
fault::Result<std::shared_ptr<CertPool>> LoadCAFile(const std::string& path);

// Walks the tree below `path` (the directory first, entries in lexical order, symbolic links
// read as files) and loads every file. Errors: the walk's own error unchanged (a `PathError`,
// e.g. "lstat <path>: no such file or directory"), "Error loading file from CAPath: <read
// error>", "Error loading CA Path: Couldn't parse PEM in: <file>".
fault::Result<std::shared_ptr<CertPool>> LoadCAPath(const std::string& path);

// A failed file-system call: "<op> <path>: <reason>" with the reason in lower case
// ("no such file or directory").
class PathError : public fault::ErrorValue {
 public:
  PathError(std::string op, std::string path, int err_no)
      : op_(std::move(op)), path_(std::move(path)), errno_(err_no) {}
  std::string Text() const override;
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  int err_no() const { return errno_; }

 private:
  std::string op_, path_;
  int errno_;
};

// Reads a whole file; failures are `PathError`s ("open <path>: ...", "read <path>: ...").
fault::Result<std::string> ReadFile(const std::string& path);

}  // namespace httpclient

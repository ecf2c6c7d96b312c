/*
 * Creates a uniquely named directory, writes files below it on request and deletes the tree at the
 * end of the object's life. Failures to create or write abort through Fail; failures to delete are
 * ignored.
 */
#include "tests/testutil/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace testutil {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "test temporary directory: %s\n", what.c_str());
  std::abort();
}

std::string Base() {
  for (const char* var : {"TEST_TMPDIR", "TMPDIR"}) {
    const char* v = std::getenv(var);
    // An empty variable counts as unset, so the next one is tried.
    if (v != nullptr && *v != '\0') return v;
  }
  return "/tmp";
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so this string then holds the real path.
  std::string tmpl = Base() + "/testutil-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp " + tmpl + ": " + std::strerror(errno));
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::filesystem::path full = std::filesystem::path(path_) / name;
  std::error_code ec;
  std::filesystem::create_directories(full.parent_path(), ec);
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes the buffer, so a late write error still shows in the check below.
  out.close();
  if (ec || !out) Fail("writing " + full.string());
  return full.string();
}

}  // namespace testutil

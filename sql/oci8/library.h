// The Oracle client library, loaded at run time.
//
// `Library::Load` dlopen()s the first of `kLibraryNames` that loads and resolves every function
// the driver calls into a table of pointers; a library that lacks one is refused (and closed).
// The loaded library is kept for the process and shared by every connection, each of which holds
// a reference, so it is closed (dlclose) only after the last connection is gone and the process
// ends. When nothing loads, the error names the library and the loader's reason, and the next
// call tries again.
//
// Thread-safety: `Load` may be called from any thread; the table is immutable once loaded.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "helper/fault/error.h"
#include "oci/oci_api.h"

namespace oci8 {

// The names tried, in order: the platform's 12.1 client, the unversioned name, later releases.
extern const std::vector<std::string> kLibraryNames;

struct Api {
  oci::OCIEnvNlsCreate_fn EnvNlsCreate = nullptr;
  oci::OCIHandleAlloc_fn HandleAlloc = nullptr;
  oci::OCIHandleFree_fn HandleFree = nullptr;
  oci::OCIDescriptorFree_fn DescriptorFree = nullptr;
  oci::OCIAttrSet_fn AttrSet = nullptr;
  oci::OCIAttrGet_fn AttrGet = nullptr;
  oci::OCIParamGet_fn ParamGet = nullptr;
  oci::OCIErrorGet_fn ErrorGet = nullptr;
  oci::OCIServerAttach_fn ServerAttach = nullptr;
  oci::OCIServerDetach_fn ServerDetach = nullptr;
  oci::OCISessionBegin_fn SessionBegin = nullptr;
  oci::OCISessionEnd_fn SessionEnd = nullptr;
  oci::OCIStmtPrepare2_fn StmtPrepare2 = nullptr;
  oci::OCIStmtRelease_fn StmtRelease = nullptr;
  oci::OCIStmtExecute_fn StmtExecute = nullptr;
  oci::OCIStmtFetch2_fn StmtFetch2 = nullptr;
  oci::OCIBindByPos_fn BindByPos = nullptr;
  oci::OCIDefineByPos_fn DefineByPos = nullptr;
  oci::OCITransStart_fn TransStart = nullptr;
  oci::OCITransCommit_fn TransCommit = nullptr;
  oci::OCITransRollback_fn TransRollback = nullptr;
  oci::OCIPing_fn Ping = nullptr;
  oci::OCIBreak_fn Break = nullptr;
  oci::OCIReset_fn Reset = nullptr;
};

class Library {
 public:
  // The process's client library, loading it on first use.
  static fault::Result<std::shared_ptr<const Library>> Load();
  // Loads from an explicit list of names (for tests); not cached.
  static fault::Result<std::shared_ptr<const Library>> LoadFrom(
      const std::vector<std::string>& names);

  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  const Api& api() const { return api_; }
  const std::string& name() const { return name_; }

 private:
  Library() = default;
  void* handle_ = nullptr;
  std::string name_;
  Api api_;
};

}  // namespace oci8

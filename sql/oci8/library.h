// The Oracle client library, loaded at run time.
//
// `Library::Load` dlopen()s the first of `kLibraryNames` that loads and resolves every function
// the driver needs into a table of pointers; a library that lacks one is closed and the search
// goes on with the next name. `OCIClientVersion` is looked up but not required (a library without
// it counts as a client older than 18.1). The loaded library is kept for the process and shared
// by every connection, each of which holds a reference, so it is closed (dlclose) only after the
// last connection is gone and the process ends. When no name gives a usable library, the one
// error lists every name tried with its reason (the loader's, or the missing function), and the
// next call tries again.
//
// Client releases 12.1 to 23 load: every function the driver needs exists since 11.2.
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

// NOLINTBEGIN(readability-identifier-naming): members named after the OCI functions they hold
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
  oci::OCIDefineDynamic_fn DefineDynamic = nullptr;
  oci::OCIDescriptorAlloc_fn DescriptorAlloc = nullptr;
  oci::OCILobGetLength2_fn LobGetLength2 = nullptr;
  oci::OCILobRead2_fn LobRead2 = nullptr;
  oci::OCILobIsTemporary_fn LobIsTemporary = nullptr;
  oci::OCILobFreeTemporary_fn LobFreeTemporary = nullptr;
  oci::OCIDateTimeGetDate_fn DateTimeGetDate = nullptr;
  oci::OCIDateTimeGetTime_fn DateTimeGetTime = nullptr;
  oci::OCIDateTimeGetTimeZoneOffset_fn DateTimeGetTimeZoneOffset = nullptr;
  oci::OCITransStart_fn TransStart = nullptr;
  oci::OCITransCommit_fn TransCommit = nullptr;
  oci::OCITransRollback_fn TransRollback = nullptr;
  oci::OCIPing_fn Ping = nullptr;
  oci::OCIBreak_fn Break = nullptr;
  oci::OCIClientVersion_fn ClientVersion = nullptr;  // optional: may stay null
};
// NOLINTEND(readability-identifier-naming)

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

#include "sql/oci8/library.h"

#include <dlfcn.h>

#include <mutex>

#include "absl/strings/str_join.h"

namespace oci8 {

const std::vector<std::string> kLibraryNames = {
    "libclntsh.so.12.1", "libclntsh.so",      "libclntsh.so.18.1", "libclntsh.so.19.1",
    "libclntsh.so.20.1", "libclntsh.so.21.1", "libclntsh.so.23.1",
};

Library::~Library() {
  if (handle_) dlclose(handle_);
}

namespace {

template <typename Fn>
bool Resolve(void* handle, const char* symbol, Fn& out, std::string& missing) {
  dlerror();
  void* p = dlsym(handle, symbol);
  if (!p) {
    if (missing.empty()) missing = symbol;
    return false;
  }
  out = reinterpret_cast<Fn>(p);
  return true;
}

}  // namespace

fault::Result<std::shared_ptr<const Library>> Library::LoadFrom(
    const std::vector<std::string>& names) {
  std::string first_reason;
  for (const std::string& name : names) {
    dlerror();
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      if (first_reason.empty()) first_reason = why ? why : "unknown reason";
      continue;
    }
    std::shared_ptr<Library> lib(new Library());
    lib->handle_ = handle;  // closed by the destructor on every way out from here
    lib->name_ = name;
    Api& a = lib->api_;
    std::string missing;
    Resolve(handle, "OCIEnvNlsCreate", a.EnvNlsCreate, missing);
    Resolve(handle, "OCIHandleAlloc", a.HandleAlloc, missing);
    Resolve(handle, "OCIHandleFree", a.HandleFree, missing);
    Resolve(handle, "OCIDescriptorFree", a.DescriptorFree, missing);
    Resolve(handle, "OCIAttrSet", a.AttrSet, missing);
    Resolve(handle, "OCIAttrGet", a.AttrGet, missing);
    Resolve(handle, "OCIParamGet", a.ParamGet, missing);
    Resolve(handle, "OCIErrorGet", a.ErrorGet, missing);
    Resolve(handle, "OCIServerAttach", a.ServerAttach, missing);
    Resolve(handle, "OCIServerDetach", a.ServerDetach, missing);
    Resolve(handle, "OCISessionBegin", a.SessionBegin, missing);
    Resolve(handle, "OCISessionEnd", a.SessionEnd, missing);
    Resolve(handle, "OCIStmtPrepare2", a.StmtPrepare2, missing);
    Resolve(handle, "OCIStmtRelease", a.StmtRelease, missing);
    Resolve(handle, "OCIStmtExecute", a.StmtExecute, missing);
    Resolve(handle, "OCIStmtFetch2", a.StmtFetch2, missing);
    Resolve(handle, "OCIBindByPos", a.BindByPos, missing);
    Resolve(handle, "OCIDefineByPos", a.DefineByPos, missing);
    Resolve(handle, "OCITransStart", a.TransStart, missing);
    Resolve(handle, "OCITransCommit", a.TransCommit, missing);
    Resolve(handle, "OCITransRollback", a.TransRollback, missing);
    Resolve(handle, "OCIPing", a.Ping, missing);
    Resolve(handle, "OCIBreak", a.Break, missing);
    Resolve(handle, "OCIReset", a.Reset, missing);
    if (!missing.empty()) {
      return fault::Errorf("oci8: the Oracle client library %s lacks the function %s", name,
                           missing);
    }
    return std::shared_ptr<const Library>(std::move(lib));
  }
  if (names.empty()) return fault::New("oci8: no Oracle client library name to load");
  std::vector<std::string> others(names.begin() + 1, names.end());
  return fault::Errorf("oci8: cannot load the Oracle client library %s: %s%s", names.front(),
                       first_reason,
                       others.empty() ? "" : " (also tried " + absl::StrJoin(others, ", ") + ")");
}

fault::Result<std::shared_ptr<const Library>> Library::Load() {
  static std::mutex mu;
  static std::shared_ptr<const Library> loaded;  // guarded by mu; kept for the process
  std::lock_guard lock(mu);
  if (loaded) return loaded;
  auto lib = LoadFrom(kLibraryNames);
  if (!lib.ok()) return lib.error();
  loaded = *lib;
  return loaded;
}

}  // namespace oci8

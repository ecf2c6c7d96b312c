/*
 * Opens an Oracle client library with dlopen and fills a table of function pointers from it with
 * dlsym. Load holds a mutex, returns the cached library if there is one, and otherwise runs
 * LoadFrom over kLibraryNames. LoadFrom walks the names in order and returns the first library
 * that has the required functions. Each name that fails leaves a reason in a list, and if none
 * succeeds the list becomes one error text. Only a success is cached.
 */
#include "sql/oci8/library.h"

#include <dlfcn.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "absl/strings/str_join.h"
#include "helper/locks/locks.h"

namespace oci8 {

const std::vector<std::string> kLibraryNames = {
    "libclntsh.so.12.1", "libclntsh.so",      "libclntsh.so.18.1", "libclntsh.so.19.1",
    "libclntsh.so.20.1", "libclntsh.so.21.1", "libclntsh.so.23.1",
};

Library::~Library() {
  // The pointers in api_ lead into this library, so a caller must hold its shared_ptr for as long
  // as it uses them.
  if (handle_) dlclose(handle_);
}

namespace {

// Leaves `out` untouched when the symbol is absent, so a table entry keeps its null default.
// `missing` keeps only the first absent name, so the order of calls decides which function the
// error reports.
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

// The loader's reason without the name it starts with ("NAME: cannot open shared object
// file: ...").
std::string LoaderReason(const std::string& name) {
  const char* why = dlerror();
  std::string reason = why ? why : "unknown reason";
  // Names that failed alike must give equal texts, or LoadFrom could not group them. For
  // "libclntsh.so" this cuts 12 + 2 characters; a text that starts with another file's name stays
  // whole.
  if (reason.rfind(name + ": ", 0) == 0) reason.erase(0, name.size() + 2);
  return reason;
}

}  // namespace

fault::Result<std::shared_ptr<const Library>> Library::LoadFrom(
    const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> tried;  // name and why it gave no library
  for (const std::string& name : names) {
    // Clears any older loader error, so that LoaderReason reads the one from this dlopen.
    dlerror();
    // RTLD_NOW makes a library with unresolved functions fail here instead of at a later call;
    // RTLD_LOCAL keeps its symbols from resolving references in libraries loaded afterwards.
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      tried.emplace_back(name, LoaderReason(name));
      continue;
    }
    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<Library> lib(new Library());
    lib->handle_ = handle;  // closed by the destructor on every way out from here
    lib->name_ = name;
    Api& a = lib->api_;
    std::string missing;
    // The results are ignored on purpose: `missing` gathers the outcome of the whole run and is
    // tested once at the end.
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
    Resolve(handle, "OCIDefineDynamic", a.DefineDynamic, missing);
    Resolve(handle, "OCIDescriptorAlloc", a.DescriptorAlloc, missing);
    Resolve(handle, "OCILobGetLength2", a.LobGetLength2, missing);
    Resolve(handle, "OCILobRead2", a.LobRead2, missing);
    Resolve(handle, "OCILobIsTemporary", a.LobIsTemporary, missing);
    Resolve(handle, "OCILobFreeTemporary", a.LobFreeTemporary, missing);
    Resolve(handle, "OCIDateTimeGetDate", a.DateTimeGetDate, missing);
    Resolve(handle, "OCIDateTimeGetTime", a.DateTimeGetTime, missing);
    Resolve(handle, "OCIDateTimeGetTimeZoneOffset", a.DateTimeGetTimeZoneOffset, missing);
    Resolve(handle, "OCITransStart", a.TransStart, missing);
    Resolve(handle, "OCITransCommit", a.TransCommit, missing);
    Resolve(handle, "OCITransRollback", a.TransRollback, missing);
    Resolve(handle, "OCIPing", a.Ping, missing);
    Resolve(handle, "OCIBreak", a.Break, missing);
    if (!missing.empty()) {
      tried.emplace_back(name, "it lacks the function " + missing);
      continue;  // `lib` closes the handle
    }
    // A separate string, so that lacking this function does not reject the library. ClientVersion
    // may then be null, and callers must test it first.
    std::string optional;
    Resolve(handle, "OCIClientVersion", a.ClientVersion, optional);
    return std::shared_ptr<const Library>(std::move(lib));
  }
  // With no names, `tried` is empty and the text below would list nothing.
  if (names.empty()) return fault::New("oci8: no Oracle client library name to load");
  // Names that failed for the same reason share it: "a, b (reason); c (other reason)".
  std::vector<std::pair<std::string, std::vector<std::string>>> by_reason;
  for (const auto& [name, reason_of_name] : tried) {
    const std::string& reason = reason_of_name;  // a lambda may not capture a structured binding
    auto it = std::find_if(by_reason.begin(), by_reason.end(),
                           [&](const auto& group) { return group.first == reason; });
    // The insertion may move the vector's elements, so `it` is taken anew from its result.
    if (it == by_reason.end()) it = by_reason.insert(by_reason.end(), {reason, {}});
    it->second.push_back(name);
  }
  std::vector<std::string> parts;
  for (const auto& [reason, group] : by_reason) {
    parts.push_back(absl::StrJoin(group, ", ") + " (" + reason + ")");
  }
  std::string text =
      "oci8: cannot load the Oracle client library; tried " + absl::StrJoin(parts, "; ");
  // A library the loader found nowhere: say what to install and how the loader finds it.
  const bool not_found = std::any_of(tried.begin(), tried.end(), [](const auto& entry) {
    return entry.second.find("No such file or directory") != std::string::npos;
  });
  // One such entry is enough, even when other names failed for other reasons.
  if (not_found) {
    text +=
        "; hint: install Oracle Instant Client Basic or Basic Light and point the loader at its "
        "directory: a file naming it in /etc/ld.so.conf.d then ldconfig, or LD_LIBRARY_PATH in "
        "the plugin's environment";
  }
  return fault::New(std::move(text));
}

fault::Result<std::shared_ptr<const Library>> Library::Load() {
  static locks::Mutex mu;
  static std::shared_ptr<const Library> loaded ABSL_GUARDED_BY(mu);  // kept for the process
  // Held during the search too, so threads that race on first use wait and share one library.
  locks::MutexLock lock(mu);
  if (loaded) return loaded;
  auto lib = LoadFrom(kLibraryNames);
  if (!lib.ok()) return lib.error();
  loaded = *lib;
  return loaded;
}

}  // namespace oci8

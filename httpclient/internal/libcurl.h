// libcurl, loaded at run time. Not part of the public interface.
//
// The program does not link libcurl: its tree of shared objects (TLS, Kerberos, LDAP, SSH, IDN
// libraries...) would be mapped into every process, also one that never makes an HTTP request.
// `Curl::Load` dlopen()s the SONAME `kCurlLibraryName` the first time a transfer or a URL needs
// it, resolves the functions this package calls into a table, and runs `curl_global_init`. Every
// user holds a reference (each cached handle pair, each transfer, each URL parse), so the library
// stays loaded while anything can still call into it; when the last reference goes,
// `curl_global_cleanup` runs and the library is closed (dlclose). The next `Load` loads it anew.
//
// The types and constants come from libcurl's public header (`<curl/curl.h>`); only the
// functions are looked up, so their signatures are the header's own.
//
// Thread-safety: `Load` may be called from any thread; the table is immutable once loaded.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "helper/fault/error.h"

namespace httpclient::internal {

// The name loaded: libcurl's ABI 4 (OpenSSL flavour on Debian, package libcurl4).
inline constexpr char kCurlLibraryName[] = "libcurl.so.4";

// The functions this package calls. The members are not named like libcurl's functions: those
// names may be macros (type-checking wrappers of curl_easy_setopt and friends).
struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_global_cleanup) global_cleanup = nullptr;
  decltype(&::curl_version_info) version_info = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_option_by_id) easy_option_by_id = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
};

class Curl {
 public:
  // The process's libcurl, loading it when no reference is held. Fails, naming the library and
  // the package to install, when it cannot be loaded or lacks a function.
  static fault::Result<std::shared_ptr<const Curl>> Load();
  // Loads `name` on its own, not shared with `Load` (for tests of the failure).
  static fault::Result<std::shared_ptr<const Curl>> LoadFrom(const std::string& name);

  ~Curl();
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;

  const CurlApi& api() const { return api_; }

  // Keeps the library mapped for the rest of the process: called for a transfer given up before
  // libcurl finished it, whose name resolution may go on in a thread libcurl detached (running
  // code of an unmapped library would crash the process). Once called, the library is never
  // unloaded again; a later Load maps it again only if it was not loaded then.
  static void KeepMapped();

 private:
  Curl() = default;
  void* handle_ = nullptr;
  bool initialised_ = false;
  CurlApi api_;
};

using CurlRef = std::shared_ptr<const Curl>;

}  // namespace httpclient::internal

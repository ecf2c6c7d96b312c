#include "httpclient/internal/libcurl.h"

#include <dlfcn.h>

#include <atomic>

#include "absl/strings/str_cat.h"
#include "helper/locks/locks.h"

namespace httpclient::internal {
namespace {

// Serialises dlopen + curl_global_init against curl_global_cleanup + dlclose: libcurl's global
// set-up is not safe to run concurrently with its own tear-down.
locks::Mutex& GlobalMutex() {
  static locks::Mutex* mu = new locks::Mutex;
  return *mu;
}

// Set once a transfer was given up midway (see KeepMapped).
std::atomic<bool> keep_mapped{false};

// The library shared by `Load` callers while any of them holds it.
struct Shared {
  locks::Mutex mu;
  std::weak_ptr<const Curl> loaded ABSL_GUARDED_BY(mu);
};

Shared& TheShared() {
  static Shared* shared = new Shared;
  return *shared;
}

std::string LoadError(const std::string& name, const std::string& why) {
  return absl::StrCat("cannot load ", name, " (", why,
                      "): the TLS bootstrap's HTTPS request needs libcurl; install it "
                      "(Debian: the libcurl4 package)");
}

template <typename Fn>
bool Resolve(void* handle, const char* symbol, Fn* out, std::string* missing) {
  dlerror();
  void* p = dlsym(handle, symbol);
  if (p == nullptr) {
    if (missing->empty()) *missing = symbol;
    return false;
  }
  *out = reinterpret_cast<Fn>(p);
  return true;
}

}  // namespace

void Curl::KeepMapped() { keep_mapped.store(true); }

Curl::~Curl() {
  if (keep_mapped.load()) return;  // a detached thread of libcurl's may still run its code
  locks::MutexLock lock(GlobalMutex());
  if (initialised_) api_.global_cleanup();
  if (handle_ != nullptr) dlclose(handle_);
}

fault::Result<std::shared_ptr<const Curl>> Curl::LoadFrom(const std::string& name) {
  std::shared_ptr<Curl> curl(new Curl);
  locks::UniqueLock lock(GlobalMutex());
  dlerror();
  curl->handle_ = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (curl->handle_ == nullptr) {
    const char* why = dlerror();
    std::string text = LoadError(name, why != nullptr ? why : "not found");
    lock.unlock();  // `curl` takes the lock again when it goes
    return fault::New(text);
  }
  void* h = curl->handle_;
  CurlApi& a = curl->api_;
  std::string missing;
  bool ok = Resolve(h, "curl_global_init", &a.global_init, &missing);
  ok &= Resolve(h, "curl_global_cleanup", &a.global_cleanup, &missing);
  ok &= Resolve(h, "curl_version_info", &a.version_info, &missing);
  ok &= Resolve(h, "curl_free", &a.free, &missing);
  ok &= Resolve(h, "curl_easy_init", &a.easy_init, &missing);
  ok &= Resolve(h, "curl_easy_cleanup", &a.easy_cleanup, &missing);
  ok &= Resolve(h, "curl_easy_reset", &a.easy_reset, &missing);
  ok &= Resolve(h, "curl_easy_setopt", &a.easy_setopt, &missing);
  ok &= Resolve(h, "curl_easy_pause", &a.easy_pause, &missing);
  ok &= Resolve(h, "curl_easy_strerror", &a.easy_strerror, &missing);
  ok &= Resolve(h, "curl_easy_option_by_id", &a.easy_option_by_id, &missing);
  ok &= Resolve(h, "curl_multi_init", &a.multi_init, &missing);
  ok &= Resolve(h, "curl_multi_cleanup", &a.multi_cleanup, &missing);
  ok &= Resolve(h, "curl_multi_setopt", &a.multi_setopt, &missing);
  ok &= Resolve(h, "curl_multi_add_handle", &a.multi_add_handle, &missing);
  ok &= Resolve(h, "curl_multi_remove_handle", &a.multi_remove_handle, &missing);
  ok &= Resolve(h, "curl_multi_perform", &a.multi_perform, &missing);
  ok &= Resolve(h, "curl_multi_poll", &a.multi_poll, &missing);
  ok &= Resolve(h, "curl_multi_wakeup", &a.multi_wakeup, &missing);
  ok &= Resolve(h, "curl_multi_info_read", &a.multi_info_read, &missing);
  ok &= Resolve(h, "curl_multi_strerror", &a.multi_strerror, &missing);
  ok &= Resolve(h, "curl_slist_append", &a.slist_append, &missing);
  ok &= Resolve(h, "curl_slist_free_all", &a.slist_free_all, &missing);
  ok &= Resolve(h, "curl_url", &a.url, &missing);
  ok &= Resolve(h, "curl_url_cleanup", &a.url_cleanup, &missing);
  ok &= Resolve(h, "curl_url_set", &a.url_set, &missing);
  ok &= Resolve(h, "curl_url_get", &a.url_get, &missing);
  ok &= Resolve(h, "curl_url_strerror", &a.url_strerror, &missing);
  if (!ok) {
    std::string text = LoadError(name, "it lacks " + missing + ", libcurl 7.80 or later is needed");
    lock.unlock();
    return fault::New(text);
  }
  CURLcode rc = a.global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    std::string text = absl::StrCat("cannot initialise ", name, ": ", a.easy_strerror(rc));
    lock.unlock();
    return fault::New(text);
  }
  curl->initialised_ = true;
  lock.unlock();
  return std::shared_ptr<const Curl>(std::move(curl));
}

fault::Result<std::shared_ptr<const Curl>> Curl::Load() {
  Shared& shared = TheShared();
  locks::MutexLock lock(shared.mu);
  if (auto held = shared.loaded.lock()) return held;
  auto curl = LoadFrom(kCurlLibraryName);
  if (curl.ok()) shared.loaded = *curl;
  return curl;
}

}  // namespace httpclient::internal

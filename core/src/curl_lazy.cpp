// libcurl opened on first use instead of when the module is loaded.
//
// libcurl brings its TLS, Kerberos, LDAP, SSH and RTMP libraries along, and
// loading that chain is most of what importing the module would cost, even
// for programs that never make a request. Where the build asks for it
// (ORVAN_CURL_SONAME is the library's file name), the module is not linked
// to libcurl: this file defines the libcurl functions the HTTP engine calls,
// and each one forwards to the real function, the library being opened by
// the first call. The engine's code is unchanged; when the library cannot
// be opened, every call fails the way libcurl reports failures
// (CURLE_FAILED_INIT, null handles), which the engine already handles.
#if defined(ORVAN_CURL_SONAME)

#define CURL_DISABLE_TYPECHECK  // the option checks are macros named like the functions
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <type_traits>

namespace {

struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_mime_init) mime_init;
  decltype(&::curl_mime_free) mime_free;
  decltype(&::curl_mime_addpart) mime_addpart;
  decltype(&::curl_mime_data) mime_data;
  decltype(&::curl_mime_type) mime_type;
  decltype(&::curl_mime_headers) mime_headers;
};

CurlApi load() noexcept {
  CurlApi a{};
  void* lib = dlopen(ORVAN_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return a;
  bool complete = true;
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
    complete = complete && fn != nullptr;
  };
  bind(a.global_init, "curl_global_init");
  bind(a.easy_init, "curl_easy_init");
  bind(a.easy_cleanup, "curl_easy_cleanup");
  bind(a.easy_reset, "curl_easy_reset");
  bind(a.easy_setopt, "curl_easy_setopt");
  bind(a.easy_getinfo, "curl_easy_getinfo");
  bind(a.easy_pause, "curl_easy_pause");
  bind(a.easy_strerror, "curl_easy_strerror");
  bind(a.multi_init, "curl_multi_init");
  bind(a.multi_cleanup, "curl_multi_cleanup");
  bind(a.multi_setopt, "curl_multi_setopt");
  bind(a.multi_add_handle, "curl_multi_add_handle");
  bind(a.multi_remove_handle, "curl_multi_remove_handle");
  bind(a.multi_socket_action, "curl_multi_socket_action");
  bind(a.multi_info_read, "curl_multi_info_read");
  bind(a.multi_strerror, "curl_multi_strerror");
  bind(a.slist_append, "curl_slist_append");
  bind(a.slist_free_all, "curl_slist_free_all");
  bind(a.mime_init, "curl_mime_init");
  bind(a.mime_free, "curl_mime_free");
  bind(a.mime_addpart, "curl_mime_addpart");
  bind(a.mime_data, "curl_mime_data");
  bind(a.mime_type, "curl_mime_type");
  bind(a.mime_headers, "curl_mime_headers");
  // A library without one of them is not the one the engine was built for.
  if (!complete) a = CurlApi{};
  return a;
}

// The functions, all null when the library could not be opened. Opened
// once, by whichever thread calls first; the library stays for the process.
const CurlApi& api() noexcept {
  static const CurlApi loaded = load();
  return loaded;
}

constexpr const char* kNotLoaded = "libcurl could not be loaded";

// Passes an option's one variadic argument on to `setopt`, read with the
// type that the option's number range gives it, as libcurl itself reads it
// (the same ranges serve easy and multi options).
template <class Setopt, class Handle, class Option>
auto forward_option(Setopt setopt, Handle* handle, Option option, va_list ap) {
  if (option < CURLOPTTYPE_OBJECTPOINT) return setopt(handle, option, va_arg(ap, long));
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return setopt(handle, option, va_arg(ap, void*));
  if (option < CURLOPTTYPE_OFF_T) return setopt(handle, option, va_arg(ap, void (*)(void)));
  if (option < CURLOPTTYPE_BLOB) return setopt(handle, option, va_arg(ap, curl_off_t));
  return setopt(handle, option, va_arg(ap, void*));
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const CurlApi& a = api();
  return a.global_init != nullptr ? a.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  const CurlApi& a = api();
  return a.easy_init != nullptr ? a.easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
  if (handle != nullptr) api().easy_cleanup(handle);
}

void curl_easy_reset(CURL* handle) {
  if (handle != nullptr) api().easy_reset(handle);
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const CurlApi& a = api();
  if (a.easy_setopt == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  const CURLcode rc = forward_option(a.easy_setopt, handle, option, ap);
  va_end(ap);
  return rc;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const CurlApi& a = api();
  if (a.easy_getinfo == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  const CURLcode rc = a.easy_getinfo(handle, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  const CurlApi& a = api();
  return a.easy_pause != nullptr ? a.easy_pause(handle, bitmask) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  const CurlApi& a = api();
  return a.easy_strerror != nullptr ? a.easy_strerror(code) : kNotLoaded;
}

CURLM* curl_multi_init(void) {
  const CurlApi& a = api();
  return a.multi_init != nullptr ? a.multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const CurlApi& a = api();
  return a.multi_cleanup != nullptr ? a.multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  const CurlApi& a = api();
  if (a.multi_setopt == nullptr) return CURLM_BAD_HANDLE;
  va_list ap;
  va_start(ap, option);
  const CURLMcode rc = forward_option(a.multi_setopt, multi, option, ap);
  va_end(ap);
  return rc;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  const CurlApi& a = api();
  return a.multi_add_handle != nullptr ? a.multi_add_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  const CurlApi& a = api();
  return a.multi_remove_handle != nullptr ? a.multi_remove_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t s, int ev_bitmask, int* running_handles) {
  const CurlApi& a = api();
  return a.multi_socket_action != nullptr ? a.multi_socket_action(multi, s, ev_bitmask, running_handles)
                                          : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  const CurlApi& a = api();
  if (a.multi_info_read == nullptr) {
    *msgs_in_queue = 0;
    return nullptr;
  }
  return a.multi_info_read(multi, msgs_in_queue);
}

const char* curl_multi_strerror(CURLMcode code) {
  const CurlApi& a = api();
  return a.multi_strerror != nullptr ? a.multi_strerror(code) : kNotLoaded;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  const CurlApi& a = api();
  return a.slist_append != nullptr ? a.slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (list != nullptr) api().slist_free_all(list);
}

curl_mime* curl_mime_init(CURL* easy) {
  const CurlApi& a = api();
  return a.mime_init != nullptr ? a.mime_init(easy) : nullptr;
}

void curl_mime_free(curl_mime* mime) {
  if (mime != nullptr) api().mime_free(mime);
}

curl_mimepart* curl_mime_addpart(curl_mime* mime) {
  const CurlApi& a = api();
  return a.mime_addpart != nullptr ? a.mime_addpart(mime) : nullptr;
}

CURLcode curl_mime_data(curl_mimepart* part, const char* data, size_t datasize) {
  const CurlApi& a = api();
  return a.mime_data != nullptr ? a.mime_data(part, data, datasize) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_type(curl_mimepart* part, const char* mimetype) {
  const CurlApi& a = api();
  return a.mime_type != nullptr ? a.mime_type(part, mimetype) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_headers(curl_mimepart* part, struct curl_slist* headers, int take_ownership) {
  const CurlApi& a = api();
  return a.mime_headers != nullptr ? a.mime_headers(part, headers, take_ownership) : CURLE_FAILED_INIT;
}

}  // extern "C"

#endif  // ORVAN_CURL_SONAME

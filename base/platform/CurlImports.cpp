/*
 * Defines libcurl's functions under libcurl's own names and passes the calls on to the real
 * library, which is opened when the first of them is called. Curl() does the loading and hands out
 * a table of function pointers, or null; the forwarders test it and return a libcurl failure
 * value, or do nothing, when it is null. The functions with a variable argument list also have to
 * read their argument with the right type before they can pass it on. The library is not closed
 * again, so the pointers stay valid until the process ends.
 */
#include "base/platform/CurlImports.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <mutex>

namespace Vell::Platform {

namespace {

// The real library's functions, with libcurl's signatures. A further libcurl function needs a
// member here, a Resolve in Curl() and a forwarder below.
struct CurlFunctions {
  CURLcode (*globalInit)(long);
  void (*globalCleanup)();
  CURL* (*easyInit)();
  void (*easyCleanup)(CURL*);
  void (*easyReset)(CURL*);
  CURLcode (*easySetopt)(CURL*, CURLoption, ...);
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easyPause)(CURL*, int);
  CURLM* (*multiInit)();
  CURLMcode (*multiCleanup)(CURLM*);
  CURLMcode (*multiAddHandle)(CURLM*, CURL*);
  CURLMcode (*multiRemoveHandle)(CURLM*, CURL*);
  CURLMsg* (*multiInfoRead)(CURLM*, int*);
  CURLMcode (*multiSetopt)(CURLM*, CURLMoption, ...);
  CURLMcode (*multiSocketAction)(CURLM*, curl_socket_t, int, int*);
  CURLMcode (*multiPerform)(CURLM*, int*);
  CURLMcode (*multiPoll)(CURLM*, struct curl_waitfd*, unsigned int, int, int*);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
};

// Kept apart from Curl() so that IsCurlLoaded can answer without causing a load. It stays false
// after a load that failed.
std::atomic<bool> gLoaded{false};

template <typename Function>
bool Resolve(void* library, const char* name, Function& function) {
  // Looking the name up through the library's handle finds the library's function and not the
  // forwarder of the same name. The address takes the type of the table member; nothing checks
  // that the signature fits.
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

// The functions of the loaded library; null when it cannot be loaded or lacks one.
const CurlFunctions* Curl() {
  static CurlFunctions functions;
  // Initialising a function's static makes threads that call at the same time wait for the one
  // that loads. The outcome is kept, null included, so a failed load is not tried again.
  static const CurlFunctions* loaded = [] () -> const CurlFunctions* {
    // RTLD_NOW binds the library's symbols here, so a missing one makes the load fail instead of a
    // later call. RTLD_LOCAL keeps its names from serving libraries loaded afterwards.
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    CurlFunctions& f = functions;
    const bool complete =
        Resolve(library, "curl_global_init", f.globalInit) && Resolve(library, "curl_global_cleanup", f.globalCleanup) &&
        Resolve(library, "curl_easy_init", f.easyInit) && Resolve(library, "curl_easy_cleanup", f.easyCleanup) &&
        Resolve(library, "curl_easy_reset", f.easyReset) && Resolve(library, "curl_easy_setopt", f.easySetopt) &&
        Resolve(library, "curl_easy_getinfo", f.easyGetinfo) && Resolve(library, "curl_easy_pause", f.easyPause) &&
        Resolve(library, "curl_multi_init", f.multiInit) && Resolve(library, "curl_multi_cleanup", f.multiCleanup) &&
        Resolve(library, "curl_multi_add_handle", f.multiAddHandle) &&
        Resolve(library, "curl_multi_remove_handle", f.multiRemoveHandle) &&
        Resolve(library, "curl_multi_info_read", f.multiInfoRead) &&
        Resolve(library, "curl_multi_setopt", f.multiSetopt) &&
        Resolve(library, "curl_multi_socket_action", f.multiSocketAction) &&
        Resolve(library, "curl_multi_perform", f.multiPerform) && Resolve(library, "curl_multi_poll", f.multiPoll) &&
        Resolve(library, "curl_slist_append", f.slistAppend) && Resolve(library, "curl_slist_free_all", f.slistFreeAll);
    // One missing function makes the whole library count as not loaded, so a forwarder needs to
    // test the table alone and not its own pointer.
    if (!complete) return nullptr;
    // Stored with release after the table is filled; the acquire in IsCurlLoaded pairs with it.
    gLoaded.store(true, std::memory_order_release);
    return &functions;
  }();
  return loaded;
}

// The value of an option as its number says it is passed: a long, an object pointer, a
// function pointer, a curl_off_t or a blob pointer (libcurl's CURLOPTTYPE_* bases).
template <typename Call>
auto ForwardOption(int option, va_list arguments, const Call& call) {
  // The tests go upwards, so each one catches the numbers below the next base. CURLOPT_TIMEOUT is
  // 13 and is read as a long, CURLOPT_URL is 10002 and is read as an object pointer,
  // CURLOPT_WRITEFUNCTION is 20011 and is read as a function pointer. The type has to be the one
  // the caller passed, because va_arg with an incompatible type is undefined. The multi options
  // are numbered on the same bases.
  if (option < CURLOPTTYPE_OBJECTPOINT) return call(va_arg(arguments, long));
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return call(va_arg(arguments, void*));
  if (option < CURLOPTTYPE_OFF_T) return call(reinterpret_cast<void (*)()>(va_arg(arguments, void (*)())));
  if (option < CURLOPTTYPE_BLOB) return call(va_arg(arguments, curl_off_t));
  return call(va_arg(arguments, void*));
}

}  // namespace

bool IsCurlLoaded() { return gLoaded.load(std::memory_order_acquire); }

bool LoadCurl() { return Curl() != nullptr; }

}  // namespace Vell::Platform

using Vell::Platform::Curl;

extern "C" {

// libcurl declares its three functions with a variable argument list with the option as
// an enum, and the list cannot start after a parameter of a type that is promoted when
// passed (an enum becomes an int). So they are defined under names of their own, with
// the option as the int it arrives as, and take libcurl's names as their symbols.
CURLcode VellCurlEasySetopt(CURL* handle, int option, ...) __asm__("curl_easy_setopt");
CURLcode VellCurlEasyGetinfo(CURL* handle, int info, ...) __asm__("curl_easy_getinfo");
CURLMcode VellCurlMultiSetopt(CURLM* multi, int option, ...) __asm__("curl_multi_setopt");

// After the first call Curl() only returns the stored pointer, so asking it twice costs next to
// nothing.
CURLcode curl_global_init(long flags) { return Curl() ? Curl()->globalInit(flags) : CURLE_FAILED_INIT; }

void curl_global_cleanup(void) {
  // Without the library nothing was initialised, so there is nothing to undo. The test itself
  // loads the library if no earlier call did.
  if (Curl()) Curl()->globalCleanup();
}

CURL* curl_easy_init(void) { return Curl() ? Curl()->easyInit() : nullptr; }

void curl_easy_cleanup(CURL* handle) {
  if (Curl()) Curl()->easyCleanup(handle);
}

void curl_easy_reset(CURL* handle) {
  if (Curl()) Curl()->easyReset(handle);
}

CURLcode VellCurlEasySetopt(CURL* handle, int option, ...) {
  if (!Curl()) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, option);
  // The lambda is instantiated for each type ForwardOption reads, so the value goes into the
  // library's variable argument list with the type it arrived with.
  const CURLcode result = Vell::Platform::ForwardOption(option, arguments, [&](auto value) {
    return Curl()->easySetopt(handle, static_cast<CURLoption>(option), value);
  });
  va_end(arguments);
  return result;
}

CURLcode VellCurlEasyGetinfo(CURL* handle, int info, ...) {
  if (!Curl()) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, info);
  // curl_easy_getinfo takes a pointer to the place for the answer whatever the answer's type, so
  // there is no choice by number as there is for the options.
  void* out = va_arg(arguments, void*);
  va_end(arguments);
  return Curl()->easyGetinfo(handle, static_cast<CURLINFO>(info), out);
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) { return Curl() ? Curl()->easyPause(handle, bitmask) : CURLE_FAILED_INIT; }

CURLM* curl_multi_init(void) { return Curl() ? Curl()->multiInit() : nullptr; }

CURLMcode curl_multi_cleanup(CURLM* multi) { return Curl() ? Curl()->multiCleanup(multi) : CURLM_INTERNAL_ERROR; }

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  return Curl() ? Curl()->multiAddHandle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  return Curl() ? Curl()->multiRemoveHandle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  // Cleared first, so that the caller finds a count of 0 and not an old value when the library
  // could not be loaded.
  if (queued != nullptr) *queued = 0;
  return Curl() ? Curl()->multiInfoRead(multi, queued) : nullptr;
}

// Works as VellCurlEasySetopt does, with the multi interface's error code.
CURLMcode VellCurlMultiSetopt(CURLM* multi, int option, ...) {
  if (!Curl()) return CURLM_INTERNAL_ERROR;
  va_list arguments;
  va_start(arguments, option);
  const CURLMcode result = Vell::Platform::ForwardOption(option, arguments, [&](auto value) {
    return Curl()->multiSetopt(multi, static_cast<CURLMoption>(option), value);
  });
  va_end(arguments);
  return result;
}

// Without the library `running` is not written, so its value counts only after the result has been
// checked. The same goes for the counts of curl_multi_perform and curl_multi_poll.
CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t socket, int events, int* running) {
  return Curl() ? Curl()->multiSocketAction(multi, socket, events, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return Curl() ? Curl()->multiPerform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd* extra, unsigned int count, int timeoutMs, int* ready) {
  return Curl() ? Curl()->multiPoll(multi, extra, count, timeoutMs, ready) : CURLM_INTERNAL_ERROR;
}

// Null means that nothing was appended, as with libcurl itself; the list passed in is unchanged
// and still the caller's to free.
curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return Curl() ? Curl()->slistAppend(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (Curl()) Curl()->slistFreeAll(list);
}

}  // extern "C"

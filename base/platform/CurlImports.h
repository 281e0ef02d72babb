// libcurl is loaded on first use, not when the program starts.
//
// Loading libcurl brings in some thirty libraries (Kerberos, LDAP, GnuTLS and more) and
// their initialisers, which cost a process several milliseconds before main even when
// it never makes a request, as the launcher handing over to its client does not. So the
// program does not link libcurl: CurlImports.cpp defines the libcurl functions the
// program calls, and the first call of any of them loads "libcurl.so.4" and forwards
// every call to it from then on (the way a delay-loaded import works). When libcurl
// cannot be loaded, every function fails as libcurl fails when it cannot start
// (CURLE_FAILED_INIT, CURLM_INTERNAL_ERROR, null handles), and the HTTP client reports
// that it could not start.
//
// The functions are libcurl's own (<curl/curl.h>); thread-safe as libcurl's are, the
// loading itself happening once.
#pragma once

namespace Vell::Platform {

// True once libcurl has been loaded by a call into it.
bool IsCurlLoaded();

// Loads libcurl now, on the calling thread: for a caller that will make requests soon
// and has a thread with nothing else to do meanwhile. Whether it is loaded.
bool LoadCurl();

}  // namespace Vell::Platform

#pragma once
// libcurl's functions, from the library loaded by soname on first use and
// initialised once for the process (libcurl is not linked).
#include <curl/curl.h>

#include "platform/immortal.h"
#include "platform/sharedlib.h"

namespace platform::http {

#define ZORV_CURL_FUNCTIONS(X)                                                                              \
    X(global_init) X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo) X(easy_pause) X(free)        \
    X(multi_init) X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle) X(multi_perform) X(multi_poll) \
    X(multi_info_read) X(multi_wakeup) X(slist_append) X(slist_free_all) X(url) X(url_cleanup) X(url_get)   \
    X(url_set)

struct CurlLibrary {
#define ZORV_CURL_POINTER(name) decltype(&::curl_##name) name = nullptr;
    ZORV_CURL_FUNCTIONS(ZORV_CURL_POINTER)
#undef ZORV_CURL_POINTER
    SharedLibrary library{ZORV_CURL_SONAME};
    bool ok = false;  // every function is there and the library is initialised

    CurlLibrary() {
        bool all = library.loaded();
#define ZORV_CURL_BIND(name) all = library.bind(name, "curl_" #name) && all;
        ZORV_CURL_FUNCTIONS(ZORV_CURL_BIND)
#undef ZORV_CURL_BIND
        ok = all && global_init(CURL_GLOBAL_ALL) == CURLE_OK;
    }
};

// Loads and initialises libcurl on the first call; every later call answers the
// same table. Until ok holds, no other function of it may be called.
inline const CurlLibrary& curl() { return immortal<CurlLibrary>(); }

}  // namespace platform::http

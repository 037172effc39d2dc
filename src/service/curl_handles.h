#pragma once

#include <curl/curl.h>

#include "util/handle.h"

namespace certpull {

// Owning handles for libcurl's objects.
using CurlEasy = Handle<CURL, curl_easy_cleanup>;
using CurlList = Handle<curl_slist, curl_slist_free_all>;  // headers, addresses to resolve
using CurlUrl = Handle<CURLU, curl_url_cleanup>;
using CurlString = Handle<char, curl_free>;  // text libcurl made

}  // namespace certpull

#pragma once

#include <curl/curl.h>

#include "util/handle.h"

namespace certpull {

using CurlEasy = Handle<CURL, curl_easy_cleanup>;
using CurlList = Handle<curl_slist, curl_slist_free_all>;
using CurlUrl = Handle<CURLU, curl_url_cleanup>;
using CurlString = Handle<char, curl_free>;

}  // namespace certpull

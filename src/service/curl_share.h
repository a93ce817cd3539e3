#pragma once
// The one libcurl client state of the program: global initialisation and the shared connection, DNS and TLS
// session caches that every transfer (web service, updater) attaches with CURLOPT_SHARE.
#include <curl/curl.h>

namespace kr::net {

// Initialises libcurl once and returns the share handle (null only when libcurl could not make one).
CURLSH* curl_share();

} // namespace kr::net

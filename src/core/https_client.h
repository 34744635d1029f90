// HTTPS requests of the agent (libcurl): GET into memory or into a file, POST
// of a JSON document, and a status probe for the connectivity check. The
// server certificate and host name are always verified, against the ca_file
// setting when it is set. Every call takes its time-outs in seconds (0 = none)
// and, where a body is kept, a size bound; a stop request ends a transfer.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct HttpsLimits {
    long timeout_s = 0;          // whole transfer, 0 = none
    long connect_timeout_s = 0;  // connection set-up, 0 = curl's default
    size_t max_bytes = 0;        // body bound, 0 = none; a longer body fails the request
};

// HTTPS GET of url into body. 0; -1 on a transport failure (or a body over
// the bound) with curl's error text; -2 when no handle can be made.
int https_get(const std::string& url, std::string& body, std::string& error, long timeout_s = 0,
              long connect_timeout_s = 0);
int https_get_bounded(const std::string& url, std::string& body, std::string& error, const HttpsLimits& limits);

// HTTPS GET of url into `path`: the body goes to a temporary file in the same
// folder, renamed to `path` only when the transfer completed with a success
// status, so an interrupted download never leaves a partial file under the
// final name. 0; -1 transport failure or HTTP status of 400 and above; -2 no
// handle; -3 the temporary file cannot be made or renamed.
int https_download_file(const std::string& url, const std::string& path, std::string& error,
                        const HttpsLimits& limits);

// HTTPS GET of url written to `fd` from its current position (an HTTP error
// status fails it). 0, or -1 with curl's error text (or the write error).
int https_download_to_fd(const std::string& url, int fd, std::string& error, long timeout_s, long connect_timeout_s);
// As https_download_to_fd, but a plain http:// link (or redirect) is fetched
// too. Only for a file the caller then checks against a hash that came over
// a verified HTTPS answer: the hash, not the transport, vouches for it.
int download_to_fd_hash_checked(const std::string& url, int fd, std::string& error, long timeout_s,
                                long connect_timeout_s);

// HTTPS POST of `body` with the given header lines; the answer into response
// (bounded by limits.max_bytes). Results as https_get.
int https_post(const std::string& url, const std::string& body, const std::vector<std::string>& headers,
               std::string& response, std::string& error, const HttpsLimits& limits);

// The HTTP status of a GET of url (http:// or https://, redirects followed,
// body discarded), or -1 when no answer came within the limit.
long http_probe_status(const std::string& url, long timeout_ms);

// Percent-encodes text for a URL query value ("" when curl cannot).
std::string url_escape(const std::string& text);

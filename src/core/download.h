// HTTPS GET of a file into an open descriptor: certificate and host name
// always verified (the ca_file setting when set), redirects followed but only
// to https, a total and a connect time-out so a stalled server never holds
// the caller for ever, and cut short by a stop request.
#pragma once

#include <string>

// Writes the body to `fd` from its current position. 0, or -1 with curl's
// error text (or the write error) in `error`.
int https_download_to_fd(const std::string& url, int fd, std::string& error, long timeout_s, long connect_timeout_s);

// Sets up curl's process-wide state once (safe from any thread, any number of
// times); every module that makes curl handles calls this first.
void curl_global_once();

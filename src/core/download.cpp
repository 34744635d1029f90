/*
 * Downloads an https URL with libcurl straight into a caller's file descriptor. Each call builds
 * its own easy handle, which the unique_ptr deleter frees on every return. Received bytes go
 * through download_sink, which writes them fully to the descriptor, and download_progress aborts
 * the transfer once a stop is requested. Only https is allowed, redirects included, and an HTTP
 * error status fails the call. A failure returns -1 with a message taken from the write error
 * first, then from curl's error buffer, then from its code text.
 */
#include "core/download.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/settings.h"
#include "core/stop.h"

namespace {

struct DownloadCurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct DownloadSink {
    int fd;
    std::string write_error;
};

// Short writes are retried until the whole chunk is written, so a partial write never loses bytes;
// the first failure is recorded for the caller.
size_t download_sink(char* data, size_t size, size_t count, void* userdata) {
    auto* sink = static_cast<DownloadSink*>(userdata);
    const size_t total = size * count;
    size_t done = 0;
    while (done < total) {
        const ssize_t n = ::write(sink->fd, data + done, total - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            sink->write_error = std::string("write failed: ") + std::strerror(errno);
            return 0;  // curl ends the transfer with a write error
        }
        done += static_cast<size_t>(n);
    }
    return total;
}

// A non-zero return aborts the transfer, so a stop request ends a download at curl's next progress
// call.
int download_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return stop_requested() ? 1 : 0; }

}  // namespace

// curl_global_init is not thread-safe on every library version; it runs once
// and is never undone while the process runs (other threads may hold handles).
void curl_global_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

int https_download_to_fd(const std::string& url, int fd, std::string& error, long timeout_s, long connect_timeout_s) {
    error.clear();
    curl_global_once();
    std::unique_ptr<CURL, DownloadCurlDeleter> handle(curl_easy_init());
    if (!handle) {
        error = "Failed to init curl";
        return -1;
    }
    CURL* h = handle.get();
    DownloadSink sink{fd, {}};
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, "libcurl-agent/1.0");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, download_sink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings().ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings().ca_file.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
#else
    curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);  // an error page is not the file
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout_s);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connect_timeout_s);
    // The progress callback only runs with progress enabled; without this line, stop requests
    // would not end a download.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, download_progress);
    const CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK) return 0;
    // A sink error takes precedence, since curl then reports only a generic write error.
    if (!sink.write_error.empty()) {
        error = sink.write_error;
    } else {
        error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    }
    return -1;
}

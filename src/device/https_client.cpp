// HTTPS GET for the cloud device API. One easy handle per request, owned by
// a unique_ptr; the body is collected in a std::string (always NUL-terminated).
// Certificate and host-name checks are never switched off: the answer decides
// which brokers the vehicle obeys.
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>

#include "core/settings.h"
#include "core/stop.h"
#include "device/cloud_config.h"

namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

// curl_global_init is not thread-safe and must run once before any handle;
// it is never undone while the process runs (other threads may hold handles).
void https_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlPtr https_new_handle() {
    https_global_init();
    return CurlPtr(curl_easy_init());
}

size_t https_body_sink(char* data, size_t size, size_t count, void* userdata) {
    auto* body = static_cast<std::string*>(userdata);
    body->append(data, size * count);
    return size * count;
}

// Ends a transfer in progress when the agent is asked to stop, so shutdown
// never waits for a slow or silent server's time-out.
int https_progress(void* /*userdata*/, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/,
                   curl_off_t /*ulnow*/) {
    return stop_requested() ? 1 : 0;
}

void https_set_options(CURL* h, const std::string& url, std::string& body, char* error_buffer, long timeout_s,
                       long connect_timeout_s) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, "libcurl-agent/1.0");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, https_body_sink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings().ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings().ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    // A redirect must not downgrade the request to plain HTTP. The string form
    // replaced the bit mask in 7.85; boards may carry an older library.
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
#else
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#endif
    // Requests run on worker threads: no signals for DNS time-outs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout_s);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, https_progress);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connect_timeout_s);
}

}  // namespace

int https_get(const std::string& url, std::string& body, std::string& error, long timeout_s,
              long connect_timeout_s) {
    body.clear();
    error.clear();
    CurlPtr handle = https_new_handle();
    if (!handle) {
        error = "Failed to initialize CURL";
        return -2;
    }
    char error_buffer[CURL_ERROR_SIZE] = {};
    https_set_options(handle.get(), url, body, error_buffer, timeout_s, connect_timeout_s);
    const CURLcode rc = curl_easy_perform(handle.get());
    if (rc != CURLE_OK) {
        // The buffer carries the detail (host, certificate problem); the code's text is the fallback.
        error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
        return -1;
    }
    return 0;
}

std::string url_escape(const std::string& text) {
    CurlPtr handle = https_new_handle();
    if (!handle) return std::string();
    std::unique_ptr<char, CurlTextDeleter> escaped(
        curl_easy_escape(handle.get(), text.data(), static_cast<int>(text.size())));
    return escaped ? std::string(escaped.get()) : std::string();
}

// HTTPS through libcurl. One easy handle per request, owned by a unique_ptr;
// bodies are collected in std::string (or a file) with an optional bound.
// Certificate and host-name checks are never switched off: the answers decide
// which brokers the vehicle obeys and what it plays on its speaker.
#include "core/https_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "core/handles.h"
#include "core/settings.h"
#include "core/stop.h"

namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlListPtr = std::unique_ptr<curl_slist, CurlListDeleter>;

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

// Where a body goes: a string, a file or a descriptor, with the bound on
// what is taken.
struct BodySink {
    std::string* text = nullptr;
    std::FILE* file = nullptr;
    size_t max_bytes = 0;
    size_t taken = 0;
    int fd = -1;
    std::string write_error;  // why a descriptor write failed
};

bool write_all(int fd, const char* data, size_t n, std::string& error) {
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            error = std::string("write failed: ") + std::strerror(errno);
            return false;
        }
        done += static_cast<size_t>(w);
    }
    return true;
}

// Returning less than offered makes curl fail the transfer (CURLE_WRITE_ERROR).
size_t https_body_sink(char* data, size_t size, size_t count, void* userdata) {
    auto* sink = static_cast<BodySink*>(userdata);
    const size_t n = size * count;
    if (sink->max_bytes != 0 && sink->taken + n > sink->max_bytes) return 0;
    sink->taken += n;
    if (sink->text != nullptr) sink->text->append(data, n);
    if (sink->file != nullptr && std::fwrite(data, 1, n, sink->file) != n) return 0;
    if (sink->fd >= 0 && !write_all(sink->fd, data, n, sink->write_error)) return 0;
    return n;
}

// Ends a transfer in progress when the agent is asked to stop, so shutdown
// never waits for a slow or silent server's time-out.
int https_progress(void* /*userdata*/, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/,
                   curl_off_t /*ulnow*/) {
    return stop_requested() ? 1 : 0;
}

void https_set_protocols(CURL* h, const char* protocols, long mask) {
    // A redirect must not leave the allowed schemes. The string form replaced
    // the bit mask in 7.85; boards may carry an older library.
#if LIBCURL_VERSION_NUM >= 0x075500
    (void)mask;
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
#else
    (void)protocols;
    curl_easy_setopt(h, CURLOPT_PROTOCOLS, mask);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, mask);
#endif
}

void https_set_options(CURL* h, const std::string& url, BodySink& sink, char* error_buffer,
                       const HttpsLimits& limits) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, "libcurl-agent/1.0");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, https_body_sink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings().ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings().ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    https_set_protocols(h, "https", static_cast<long>(CURLPROTO_HTTPS));
    // Requests run on worker threads: no signals for DNS time-outs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, limits.timeout_s);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, https_progress);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_s);
}

// Runs the prepared transfer; 0, or -1 with the error text.
int https_perform(CURL* h, const char* error_buffer, std::string& error) {
    const CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK) return 0;
    // The buffer carries the detail (host, certificate problem); the code's text is the fallback.
    error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    return -1;
}

}  // namespace

int https_get_bounded(const std::string& url, std::string& body, std::string& error, const HttpsLimits& limits) {
    body.clear();
    error.clear();
    CurlPtr handle = https_new_handle();
    if (!handle) {
        error = "Failed to initialize CURL";
        return -2;
    }
    char error_buffer[CURL_ERROR_SIZE] = {};
    BodySink sink{&body, nullptr, limits.max_bytes, 0, -1, {}};
    https_set_options(handle.get(), url, sink, error_buffer, limits);
    return https_perform(handle.get(), error_buffer, error);
}

namespace {

int download_to_fd(const std::string& url, int fd, std::string& error, const HttpsLimits& limits, bool plain_http) {
    error.clear();
    CurlPtr handle = https_new_handle();
    if (!handle) {
        error = "Failed to init curl";
        return -1;
    }
    char error_buffer[CURL_ERROR_SIZE] = {};
    BodySink sink;
    sink.fd = fd;
    https_set_options(handle.get(), url, sink, error_buffer, limits);
    if (plain_http)
        https_set_protocols(handle.get(), "http,https", static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(handle.get(), CURLOPT_FAILONERROR, 1L);  // an error page is not the file
    if (https_perform(handle.get(), error_buffer, error) == 0) return 0;
    if (!sink.write_error.empty()) error = sink.write_error;
    return -1;
}

}  // namespace

int https_download_to_fd(const std::string& url, int fd, std::string& error, long timeout_s, long connect_timeout_s) {
    return download_to_fd(url, fd, error, HttpsLimits{timeout_s, connect_timeout_s, 0}, false);
}

int download_to_fd_hash_checked(const std::string& url, int fd, std::string& error, long timeout_s,
                                long connect_timeout_s) {
    return download_to_fd(url, fd, error, HttpsLimits{timeout_s, connect_timeout_s, 0}, true);
}

int https_get(const std::string& url, std::string& body, std::string& error, long timeout_s,
              long connect_timeout_s) {
    return https_get_bounded(url, body, error, HttpsLimits{timeout_s, connect_timeout_s, 0});
}

int https_download_file(const std::string& url, const std::string& path, std::string& error,
                        const HttpsLimits& limits) {
    error.clear();
    CurlPtr handle = https_new_handle();
    if (!handle) {
        error = "Failed to initialize CURL";
        return -2;
    }
    std::string temp = path + ".part-XXXXXX";
    UniqueFd fd(::mkstemp(temp.data()));
    if (!fd.valid()) {
        error = "cannot create " + temp + ": " + std::strerror(errno);
        return -3;
    }
    FilePtr file(::fdopen(fd.release(), "wb"));
    if (!file) {
        error = "cannot open " + temp + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return -3;
    }
    char error_buffer[CURL_ERROR_SIZE] = {};
    BodySink sink{nullptr, file.get(), limits.max_bytes, 0, -1, {}};
    https_set_options(handle.get(), url, sink, error_buffer, limits);
    curl_easy_setopt(handle.get(), CURLOPT_FAILONERROR, 1L);
    int rc = https_perform(handle.get(), error_buffer, error);
    // fclose flushes: a full disk shows here, not in the transfer.
    if (std::fclose(file.release()) != 0 && rc == 0) {
        error = "cannot write " + temp + ": " + std::strerror(errno);
        rc = -3;
    }
    if (rc == 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + temp + ": " + std::strerror(errno);
        rc = -3;
    }
    if (rc != 0) ::unlink(temp.c_str());
    return rc;
}

int https_post(const std::string& url, const std::string& body, const std::vector<std::string>& headers,
               std::string& response, std::string& error, const HttpsLimits& limits) {
    response.clear();
    error.clear();
    CurlPtr handle = https_new_handle();
    if (!handle) {
        error = "Failed to initialize CURL";
        return -2;
    }
    CurlListPtr list;
    for (const std::string& line : headers) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (grown == nullptr) {
            error = "cannot build the request headers";
            return -2;
        }
        (void)list.release();
        list.reset(grown);
    }
    char error_buffer[CURL_ERROR_SIZE] = {};
    BodySink sink{&response, nullptr, limits.max_bytes, 0, -1, {}};
    https_set_options(handle.get(), url, sink, error_buffer, limits);
    curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    return https_perform(handle.get(), error_buffer, error);
}

long http_probe_status(const std::string& url, long timeout_ms) {
    CurlPtr handle = https_new_handle();
    if (!handle || timeout_ms <= 0) return -1;
    char error_buffer[CURL_ERROR_SIZE] = {};
    BodySink sink{nullptr, nullptr, 0, 0, -1, {}};  // the body is read and dropped
    https_set_options(handle.get(), url, sink, error_buffer, HttpsLimits{});
    // The connectivity check asks over HTTPS and then plain HTTP: only the status is used.
    https_set_protocols(handle.get(), "http,https", static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
    std::string error;
    if (https_perform(handle.get(), error_buffer, error) != 0) return -1;
    long status = -1;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
}

std::string url_escape(const std::string& text) {
    CurlPtr handle = https_new_handle();
    if (!handle) return std::string();
    std::unique_ptr<char, CurlTextDeleter> escaped(
        curl_easy_escape(handle.get(), text.data(), static_cast<int>(text.size())));
    return escaped ? std::string(escaped.get()) : std::string();
}

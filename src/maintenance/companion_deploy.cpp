#include "maintenance/companion_deploy.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/log_text.h"
#include "core/command_runner.h"
#include "core/https_client.h"
#include "core/file_util.h"
#include "core/handles.h"
#include "core/json.h"
#include "core/mylog.h"
#include "core/settings.h"
#include "maintenance/apt.h"
#include "maintenance/companion_internal.h"

namespace {

constexpr unsigned kDirMode = 0755;  // not world-writable: the agent runs what is inside
constexpr unsigned kExecutableMode = 0755;
constexpr unsigned kArchiveMode = 0644;
constexpr long kDownloadTimeout_s = 600;
constexpr long kConnectTimeout_s = 20;
constexpr size_t kModeMax = 31;

std::mutex s_mode_mutex;
std::string s_webrtc_mode = "web";  // guarded by s_mode_mutex

struct cloud_links_t {
    const char* mode = nullptr;
    const char* relaycam_url = nullptr;
    const char* relaycam_hash = nullptr;
    const char* python_url = nullptr;
    const char* python_hash = nullptr;
};

std::string companion_dir() { return board_path(settings().companion_dir); }

bool hash_equal(const std::string& local, const char* cloud) { return ::strcasecmp(local.c_str(), cloud) == 0; }

// The folder sits in the desktop user's home, which that user can rearrange:
// a link (or a folder of theirs) put in its place would make the agent, as
// root, change modes and write through it. Only a real folder of the
// agent's own user is used.
int prepare_directory() {
    const std::string dir = companion_dir();
    if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) {
        my_zlog_error("Failed to create directory: %s", dir.c_str());
        return -1;
    }
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) {
        my_zlog_error("Refusing companion directory %s: not a directory of this user", dir.c_str());
        return -1;
    }
    // Earlier versions left it 0777: any local user could have replaced the program.
    ::fchmod(fd.get(), kDirMode);
    return 0;
}

// Mode of a file in the companion folder, never through a link.
void set_file_mode(const std::string& path, unsigned mode) {
    ::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW);
}

void ensure_pip() {
    if (program_on_path("pip3")) return;
    my_zlog_info("pip3 not found. Installing python3-pip...");
    const int rc = apt_install_package("python3-pip");
    if (rc != 0) {
        my_zlog_error("Failed to install python3-pip, return code: %d", rc);
    } else {
        my_zlog_info("python3-pip installation completed successfully.");
    }
}

// The executable: kept when its hash matches (or the cloud gives none),
// fetched when missing or different.
int update_executable(const cloud_links_t& links) {
    const std::string path = companion_executable_path();
    if (!file_exists(path)) {
        my_zlog_info("relaycam file not found, downloading...");
    } else if (links.relaycam_hash == nullptr) {
        my_zlog_warn("relaycamHash is missing, skipping hash check");
        set_file_mode(path, kExecutableMode);
        return 0;
    } else {
        std::string local;
        if (calculate_file_hash(path, local) != 0) {
            my_zlog_error("Failed to calculate local hash");
        } else if (hash_equal(local, links.relaycam_hash)) {
            set_file_mode(path, kExecutableMode);
            return 0;
        } else {
            my_zlog_info("Hash mismatch. Local: %s, Cloud: %s. Re-downloading...", local.c_str(), links.relaycam_hash);
        }
    }
    my_zlog_info("Downloading from: %s", log_printable(links.relaycam_url).c_str());
    if (companion_fetch(links.relaycam_url, path, links.relaycam_hash ? links.relaycam_hash : "", kExecutableMode) != 0) {
        my_zlog_error("Download failed.");
        return -1;
    }
    my_zlog_info("Download success.");
    return 0;
}

void update_archive(const cloud_links_t& links) {
    if (links.python_url == nullptr || links.python_url[0] == '\0') return;
    const std::string path = companion_archive_path();
    if (file_exists(path)) {
        if (links.python_hash == nullptr) {
            my_zlog_warn("relaycamHash missing for 7z check");
            return;
        }
        std::string local;
        if (calculate_file_hash(path, local) != 0) {
            my_zlog_error("Failed to calculate 7z local hash");
        } else if (hash_equal(local, links.python_hash)) {
            // The same archive: extract it again only when the last extraction failed.
            if (!companion_extracted(links.python_hash)) companion_extract(path, links.python_hash);
            return;
        } else {
            my_zlog_info("7z Hash mismatch. Local: %s, Cloud: %s. Re-downloading...", local.c_str(), links.python_hash);
        }
    } else {
        my_zlog_info("video_proxy.7z not found, need download.");
    }
    my_zlog_info("Downloading 7z from: %s", log_printable(links.python_url).c_str());
    if (companion_fetch(links.python_url, path, links.python_hash ? links.python_hash : "", kArchiveMode) != 0) {
        my_zlog_error("Download 7z failed.");
        return;
    }
    my_zlog_info("Download 7z success. Preparing to extract...");
    companion_extract(path, links.python_hash);
}

// Reads the members this step needs; -1 (logged) when the answer is unusable.
int read_links(const cJSON* root, cloud_links_t& links) {
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(root, "data");
    if (!cJSON_IsObject(data)) return -1;
    const cJSON* more = cJSON_GetObjectItemCaseSensitive(data, "moreInfo");
    if (!cJSON_IsObject(more)) {
        my_zlog_warn("moreInfo is null");
        return -1;
    }
    links.mode = json_get_string(more, "webrtcMode");
    if (links.mode == nullptr) return -1;
    links.relaycam_url = json_get_string(more, "relaycamUrl");
    links.relaycam_hash = json_get_string(more, "relaycamHash");
    links.python_url = json_get_string(more, "pythonUrl");
    links.python_hash = json_get_string(more, "pythonHash");
    return 0;
}

}  // namespace

std::string companion_executable_path() { return companion_dir() + "/relaycam"; }
std::string companion_archive_path() { return companion_dir() + "/video_proxy.7z"; }

std::string companion_webrtc_mode() {
    std::lock_guard<std::mutex> lock(s_mode_mutex);
    return s_webrtc_mode;
}

void companion_forget() {
    std::lock_guard<std::mutex> lock(s_mode_mutex);
    s_webrtc_mode = "web";
}

int relaycam_deploy_check_and_update(const companion_source_t& source) {
    if (prepare_directory() != 0) return -1;
    if (source.device_number.empty()) {
        my_zlog_error("deviceNo is empty");
        return -1;
    }
    std::string body;
    std::string error;
    if (source.fetch_config == nullptr || source.fetch_config(body, error) != 0) {
        my_zlog_error("curl_easy_perform() failed: %s", error.c_str());
        return -1;
    }
    JsonPtr root = json_parse(body);
    if (!root) {
        my_zlog_error("JSON Parse Error");
        return -1;
    }
    cloud_links_t links;
    if (read_links(root.get(), links) != 0) return -1;
    {
        std::lock_guard<std::mutex> lock(s_mode_mutex);
        s_webrtc_mode = std::string(links.mode).substr(0, kModeMax);
    }
    if (std::strcmp(links.mode, "relaycam") != 0) return 0;
    ensure_pip();
    if (links.relaycam_url == nullptr) {
        my_zlog_error("relaycamUrl is missing");
        return -1;
    }
    update_executable(links);
    update_archive(links);
    return 0;
}

int companion_fetch(const std::string& url, const std::string& target, const std::string& cloud_hash, unsigned mode) {
    // Some fleets keep the files on a plain-HTTP store. The MD5 from the
    // configuration answer (fetched over verified HTTPS) is then what makes
    // the file trustworthy, so a plain link is taken only with a hash.
    const bool https = url.rfind("https://", 0) == 0;
    const bool plain_http = url.rfind("http://", 0) == 0;
    if (!https && !(plain_http && !cloud_hash.empty())) {
        my_zlog_error("Download failed: %s", plain_http ? "an http:// URL without a hash" : "not an https:// URL");
        return -1;
    }
    std::string pattern = target + ".part-XXXXXX";
    UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd.valid()) {
        my_zlog_error("Failed to open file for writing: %s", pattern.c_str());
        return -1;
    }
    std::string error;
    std::string local;
    const bool downloaded =
        (https ? https_download_to_fd(url, fd.get(), error, kDownloadTimeout_s, kConnectTimeout_s)
               : download_to_fd_hash_checked(url, fd.get(), error, kDownloadTimeout_s, kConnectTimeout_s)) == 0;
    // On the descriptor: the folder's parent is the desktop user's, and a
    // chmod by name could be led elsewhere.
    const bool moded = ::fchmod(fd.get(), mode) == 0;
    fd.reset();
    if (!downloaded) my_zlog_error("Download failed: %s", error.c_str());
    if (downloaded) calculate_file_hash(pattern, local);
    const bool verified = downloaded && !cloud_hash.empty() && !local.empty() && hash_equal(local, cloud_hash.c_str());
    if (downloaded && !verified)
        my_zlog_error("Download hash check failed. Local: %s, Cloud: %s", local.c_str(),
                      cloud_hash.empty() ? "(none)" : cloud_hash.c_str());
    if (!verified || !moded || ::rename(pattern.c_str(), target.c_str()) != 0) {
        ::unlink(pattern.c_str());
        return -1;
    }
    return 0;
}

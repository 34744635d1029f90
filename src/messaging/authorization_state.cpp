// The state shared by the token check, the cloud's replies and the switch,
// with what they all need: the reports to the cloud, request ids and the
// masking of tokens for the log.
#include "messaging/authorization_state.h"

#include <algorithm>
#include <atomic>
#include <random>

#include "core/clock.h"
#include "core/json.h"
#include "core/publish.h"
#include "core/time_base.h"
#include "messaging/authorization.h"

namespace {

// Every field of s_verify_state is reached only through VerifyStateLock, which holds this mutex.
std::mutex s_verify_state_mutex;
verify_state_t s_verify_state;  // guarded by s_verify_state_mutex

std::atomic<bool> s_verified_mode{false};   // VERIFIED_MODE: tokens required
std::atomic<bool> s_service_verify{true};   // the cloud's last answer was good
std::atomic<int> s_verify_index{0};         // g_verify_index, the last decision
std::atomic<void (*)()> s_driver_switch_hook{nullptr};

constexpr char kIdSymbols[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// sizeof counts the terminating NUL, hence the -1, which leaves 62 symbols.
constexpr size_t kIdSymbolCount = sizeof kIdSymbols - 1;
constexpr size_t kIdLength = 10;
constexpr size_t kMaskMaxChars = 6;

// Request ids must not repeat across restarts, so the generator is seeded
// from the system's entropy rather than the time.
std::mutex s_id_rng_mutex;
// The engine is built once, on first use, from eight random_device draws. Callers hold
// s_id_rng_mutex while drawing from it, as generate_random_id does.
std::mt19937_64& id_rng() {
    static std::mt19937_64 rng = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    return rng;
}

}  // namespace

// The mutex is taken here and released when the object goes; state() and operator-> reach the
// state only through a live lock.
VerifyStateLock::VerifyStateLock() : lock_(s_verify_state_mutex) {}

verify_state_t& VerifyStateLock::state() { return s_verify_state; }

bool verify_service_ok() { return s_service_verify.load(); }
void verify_service_set(bool ok) { s_service_verify.store(ok); }
void verify_result_set(int result) { s_verify_index.store(result); }
void verify_mode_set(bool on) { s_verified_mode.store(on); }

bool verify_mode_on() { return s_verified_mode.load(); }
int verify_last_result() { return s_verify_index.load(); }

void verify_set_driver_switch_hook(void (*hook)()) { s_driver_switch_hook.store(hook); }

void verify_notify_driver_switch() {
    // The hook is loaded once, so a concurrent change cannot swap it between the test and the
    // call.
    if (void (*hook)() = s_driver_switch_hook.load()) hook();
}

void verify_set_topic(const std::string& device_number_topic) {
    VerifyStateLock lock;
    lock->topic = device_number_topic;
}

void verify_reset() {
    {
        // The state is replaced under the lock, and the atomics are reset afterwards. A reader may
        // briefly see the new state with the old flags.
        VerifyStateLock lock;
        lock.state() = verify_state_t{};
    }
    s_verified_mode.store(false);
    s_service_verify.store(true);
    s_verify_index.store(0);
    time_base_verify_set(kVerifyCountStart);
}

int64_t verify_now_us() { return clock_get().monotonic_us(); }

std::string verify_token_mask(const std::string& token) {
    // Example: a 20-character token shows min(6, 5) = 5 characters, then "..."; a token shorter
    // than 4 characters shows only "...".
    const size_t shown = std::min(kMaskMaxChars, token.size() / 4);
    return token.substr(0, shown) + "...";
}

int verify_send_report(int message_type, cJSON* body) {
    JsonPtr root(cJSON_CreateObject());
    // On early failure, body is freed here so ownership is kept; once body is added, root frees it
    // on every later return.
    if (!root || body == nullptr) {
        cJSON_Delete(body);
        return -1;
    }
    cJSON_AddItemToObject(root.get(), "body", body);
    cJSON* head = cJSON_AddObjectToObject(root.get(), "head");
    if (head == nullptr || cJSON_AddNumberToObject(head, "message_type", message_type) == nullptr) return -1;
    const std::string text = json_print(root.get());
    std::string topic;
    {
        VerifyStateLock lock;
        topic = lock->topic;
    }
    if (topic.empty() || text.empty()) return -1;
    return publish_to_all(topic.c_str(), text.c_str(), 0);
}

std::string generate_random_id() {
    std::lock_guard<std::mutex> lock(s_id_rng_mutex);
    std::uniform_int_distribution<size_t> pick(0, kIdSymbolCount - 1);
    std::string id(kIdLength, '\0');
    for (char& c : id) c = kIdSymbols[pick(id_rng())];
    return id;
}

// The caller must hold VerifyStateLock; the id is stored before release so the state names the
// request about to be sent.
std::string verify_new_request_locked(verify_state_t& state) {
    state.request_id = generate_random_id();
    return state.request_id;
}

void verify_send_request(const std::string& token, const std::string& id) {
    cJSON* body = cJSON_CreateObject();
    cJSON_AddStringToObject(body, "data", token.c_str());
    cJSON_AddStringToObject(body, "only_id", id.c_str());
    verify_send_report(kMsgVerifyRequest, body);
}

void send_jwtser(const char* token) {
    if (token == nullptr) return;
    std::string id;
    {
        VerifyStateLock lock;
        id = verify_new_request_locked(lock.state());
    }
    verify_send_request(token, id);
}

/*
 * Real loopback servers and an MQTT 5 client for component tests. free_loopback_port and
 * wait_for_port find a free port and poll it until it accepts. BackgroundProcess spawns a program
 * with redirected output and ends it on destruction. MosquittoBroker writes a configuration into
 * its temporary directory, runs mosquitto through BackgroundProcess and waits for its ports.
 * set_account rewrites the password file, sends SIGHUP and probes until the new login works.
 * MqttTestClient's libmosquitto callbacks run on the library's network thread and record under one
 * mutex, then notify the condition variable that the constructor, subscribe and wait_for_messages
 * wait on.
 */
#include "support/mosquitto_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/command_runner.h"

extern char** environ;

namespace testsupport {

namespace {

// Each wait on a listener port gets this long.
constexpr auto kStartTimeout = std::chrono::seconds(5);
// Bounds the wait for a CONNACK, a SUBACK, or an account change to take effect.
constexpr auto kReplyTimeout = std::chrono::seconds(5);

// Closes on every way out of scope, exceptions included; a failed socket() leaves -1, which is
// skipped.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) close(fd);
    }
};

// inet_pton takes only a dotted IPv4 literal, so a host name such as "localhost" throws. Port 0
// leaves the choice to bind.
sockaddr_in loopback_address(const std::string& address, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) throw std::runtime_error("bad address " + address);
    return sa;
}

// The broker lives in sbin, which is not on every user's PATH.
std::string mosquitto_binary() {
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/sbin:/usr/local/sbin";
    size_t start = 0;
    // PATH entries are tried in order before the two sbin directories appended after them; empty
    // entries are skipped and the first executable match wins.
    while (start <= dirs.size()) {
        const size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && access((dir + "/mosquitto").c_str(), X_OK) == 0) return dir + "/mosquitto";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    throw std::runtime_error("mosquitto broker not found");
}

// Run as root the broker drops to the "mosquitto" user, which cannot read a
// private temporary directory: keep whoever runs the tests.
std::string current_user() {
    const passwd* pw = getpwuid(geteuid());
    // With no passwd entry for the effective uid, the fallback is "root".
    return pw != nullptr ? pw->pw_name : "root";
}

void lib_init_once() {
    // A function-local static is initialised once even with concurrent callers, so the library
    // init runs before the first mosquitto_new and never again.
    static const int rc = mosquitto_lib_init();
    (void)rc;
}

struct ProbeCloser {
    void operator()(struct mosquitto* mosq) const { mosquitto_destroy(mosq); }
};

// One blocking MQTT 5 connection attempt: the CONNACK's reason code (0 =
// accepted), or -1 when no answer came.
int probe_connect(const std::string& address, int port, const std::string& username, const std::string& password) {
    lib_init_once();
    int reason = -1;
    // reason is the callback's userdata, so the connect callback writes the CONNACK code straight
    // into it; it stays -1 until a CONNACK arrives.
    std::unique_ptr<struct mosquitto, ProbeCloser> probe(mosquitto_new(nullptr, true, &reason));
    if (!probe) return -1;
    mosquitto_int_option(probe.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_callback_set(probe.get(), [](struct mosquitto* m, void* out, int rc) {
        *static_cast<int*>(out) = rc;
        mosquitto_disconnect(m);
    });
    mosquitto_username_pw_set(probe.get(), username.c_str(), password.c_str());
    if (mosquitto_connect(probe.get(), address.c_str(), port, 60) != MOSQ_ERR_SUCCESS) return -1;
    const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
    // Pumps the network in 100 ms steps until a reason is recorded or the deadline passes. A loop
    // error also ends the wait, keeping whatever reason was already recorded.
    while (reason < 0 && std::chrono::steady_clock::now() < deadline)
        if (mosquitto_loop(probe.get(), 100, 1) != MOSQ_ERR_SUCCESS) break;
    return reason;
}

}  // namespace

// The kernel picks the port for a bind to 0, and getsockname reads it back. The socket closes on
// return, so the port is only known to be free at that moment.
int free_loopback_port() {
    FdCloser s{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in sa = loopback_address("127.0.0.1", 0);
    socklen_t len = sizeof sa;
    if (s.fd < 0 || bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(s.fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        throw std::runtime_error("no free loopback port");
    return ntohs(sa.sin_port);
}

bool wait_for_port(const std::string& address, int port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const sockaddr_in sa = loopback_address(address, port);
    for (;;) {
        // Each attempt uses a new socket, since a socket whose connect failed is not reused. A
        // successful probe connection is closed at once by FdCloser.
        FdCloser s{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        if (connect(s.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& output_path,
                                     const std::string& cwd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input reads /dev/null. Output goes to output_path, truncated, with mode 0600, and
    // standard error is duplicated onto it.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Sockets of the test's own clients must not live on in the server.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> args;
    // The pointers refer into argv's strings, which outlive the spawn call. posix_spawnp looks up
    // args[0] on PATH.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

// SIGTERM first, then a check every 5 ms for up to 2 s. running() reaps the child once it exits;
// otherwise SIGKILL and a blocking waitpid follow.
BackgroundProcess::~BackgroundProcess() {
    if (!running()) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool BackgroundProcess::signal(int sig) { return running() && kill(pid_, sig) == 0; }

// While the child lives, WNOHANG returns 0. Once it is reaped, or waitpid fails, pid_ becomes -1,
// so later calls never signal a recycled pid.
bool BackgroundProcess::running() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
}

MosquittoBroker::MosquittoBroker() : MosquittoBroker(Options{}) {}

MosquittoBroker::MosquittoBroker(const Options& options)
    : address_(options.address), port_(options.port != 0 ? options.port : free_loopback_port()), plain_port_(port_) {
    std::string conf = "listener " + std::to_string(port_) + " " + address_ + "\n";
    // In mosquitto's configuration, certfile, keyfile and tls_version follow the first listener
    // line, so they apply to it. The second listener on plain_port_ stays plain.
    if (!options.tls_cert.empty()) {
        plain_port_ = free_loopback_port();
        conf += "certfile " + options.tls_cert + "\nkeyfile " + options.tls_key + "\ntls_version tlsv1.2\n" +
                "listener " + std::to_string(plain_port_) + " " + address_ + "\n";
    }
    conf += "persistence false\nuser " + current_user() + "\n";
    if (options.username.empty()) {
        conf += "allow_anonymous true\n";
    } else {
        write_password_file(options.username, options.password);
        conf += "allow_anonymous false\npassword_file " + dir_ / "passwd" + "\n";
    }
    write_file(dir_ / "mosquitto.conf", conf);
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{mosquitto_binary(), "-c", dir_ / "mosquitto.conf"}, dir_ / "broker.log");
    // Both listeners must accept before the broker counts as started; otherwise the error carries
    // the broker's own log.
    if (!wait_for_port(address_, port_, kStartTimeout) ||
        (plain_port_ != port_ && !wait_for_port(address_, plain_port_, kStartTimeout)))
        throw std::runtime_error("broker did not start: " + output());
}

std::string MosquittoBroker::output() const { return read_file(dir_ / "broker.log"); }

void MosquittoBroker::write_password_file(const std::string& username, const std::string& password) {
    // -c recreates the file, so it only ever holds this one account; -b takes the password from
    // the command line.
    const CommandResult r = run_command({"mosquitto_passwd", "-b", "-c", dir_ / "passwd", username, password});
    if (r.status != 0) throw std::runtime_error("mosquitto_passwd failed: " + r.error);
}

void MosquittoBroker::set_account(const std::string& username, const std::string& password) {
    write_password_file(username, password);
    // SIGHUP makes mosquitto reload its configuration and password file.
    if (!process_->signal(SIGHUP)) throw std::runtime_error("broker is not running: " + output());
    const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
    // Polls with the new credentials until the broker answers CONNACK 0, which shows the reload
    // has finished.
    while (probe_connect(address_, port_, username, password) != 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("broker did not take the new account: " + output());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// With no accept call, the kernel still completes handshakes up to the backlog of 16, so clients
// connect and then hear nothing. Port 0 is resolved through getsockname.
SilentTcpListener::SilentTcpListener(const std::string& address, int port)
    : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa = loopback_address(address, port);
    socklen_t len = sizeof sa;
    // Like a broker: a port whose earlier connections linger in TIME_WAIT is still free to listen on.
    const int reuse = 1;
    if (fd_.valid()) setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (!fd_.valid() || bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(fd_.get(), 16) != 0 || getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        throw std::runtime_error("cannot listen on " + address);
    port_ = ntohs(sa.sin_port);
}

MqttTestClient::MqttTestClient(const std::string& address, int port, const std::string& username,
                               const std::string& password) {
    lib_init_once();
    // this is the userdata, so the static callbacks find the object.
    mosq_.reset(mosquitto_new(nullptr, true, this));
    mosquitto* m = mosq_.get();
    if (m == nullptr) throw std::runtime_error("mosquitto_new failed");
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_callback_set(m, &MqttTestClient::on_connect);
    mosquitto_subscribe_callback_set(m, &MqttTestClient::on_subscribe);
    mosquitto_message_callback_set(m, &MqttTestClient::on_message);
    if (!username.empty()) mosquitto_username_pw_set(m, username.c_str(), password.c_str());
    if (mosquitto_connect(m, address.c_str(), port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("test client cannot connect");
    std::unique_lock<std::mutex> lock(mutex_);
    // Only a code of 0 ends the wait early. A refusal sets a nonzero code and the wait runs to the
    // time-out before throwing. If that throw happens, mosq_ is already built, so Closer still
    // runs.
    if (!changed_.wait_for(lock, kReplyTimeout, [this] { return connect_rc_ == 0; }))
        throw std::runtime_error("test client not accepted");
}

MqttTestClient::~MqttTestClient() = default;

void MqttTestClient::Closer::operator()(struct mosquitto* mosq) const {
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false);  // INVAL (harmless) when the thread never started
    mosquitto_destroy(mosq);
}

void MqttTestClient::subscribe(const std::string& topic) {
    int mid = 0;
    if (mosquitto_subscribe(mosq_.get(), &mid, topic.c_str(), 0) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("subscribe failed: " + topic);
    std::unique_lock<std::mutex> lock(mutex_);
    // acked_mids_ is never cleared, so the wait looks for this particular mid among every
    // acknowledgement so far.
    if (!changed_.wait_for(lock, kReplyTimeout, [&] {
            for (int m : acked_mids_)
                if (m == mid) return true;
            return false;
        }))
        throw std::runtime_error("subscription not acknowledged: " + topic);
}

void MqttTestClient::publish(const std::string& topic, const std::string& payload) {
    // QoS 0 and not retained; nothing waits for the broker to receive it.
    if (mosquitto_publish(mosq_.get(), nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                          false) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("publish failed: " + topic);
}

std::vector<MqttTestClient::Message> MqttTestClient::wait_for_messages(size_t count,
                                                                        std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The time-out result is ignored: the caller gets every message since construction, possibly
    // fewer than count, and must check the size itself.
    changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
    return messages_;
}

std::vector<MqttTestClient::Message> MqttTestClient::messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

// Runs on libmosquitto's thread. The field is updated under the lock before notifying, so a
// waiter's predicate cannot miss the change.
void MqttTestClient::on_connect(struct mosquitto*, void* self, int rc) {
    auto* client = static_cast<MqttTestClient*>(self);
    std::lock_guard<std::mutex> lock(client->mutex_);
    client->connect_rc_ = rc;
    client->changed_.notify_all();
}

void MqttTestClient::on_subscribe(struct mosquitto*, void* self, int mid, int, const int*) {
    auto* client = static_cast<MqttTestClient*>(self);
    std::lock_guard<std::mutex> lock(client->mutex_);
    client->acked_mids_.push_back(mid);
    client->changed_.notify_all();
}

void MqttTestClient::on_message(struct mosquitto*, void* self, const struct mosquitto_message* message) {
    auto* client = static_cast<MqttTestClient*>(self);
    std::lock_guard<std::mutex> lock(client->mutex_);
    client->messages_.push_back(
        {message->topic, std::string(static_cast<const char*>(message->payload), message->payloadlen)});
    client->changed_.notify_all();
}

}  // namespace testsupport

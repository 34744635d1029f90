// Real servers for component tests: a background process owned by a scope,
// a mosquitto broker on a free loopback port, and a small MQTT 5 client that
// subscribes and collects what the agent publishes. The test machine has
// loopback only; every address here is on 127.0.0.0/8.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/handles.h"
#include "support/test_support.h"

struct mosquitto;
struct mosquitto_message;

namespace testsupport {

// A TCP port on 127.0.0.1 that nobody listens on at the moment of the call.
int free_loopback_port();

// True once address:port accepts a TCP connection (polled every 10 ms).
bool wait_for_port(const std::string& address, int port, std::chrono::milliseconds timeout);

// A program started in the background with posix_spawn (the command runner
// only runs programs to completion). Standard output and error go to
// output_path; cwd, when not empty, is its working directory. Terminated
// (SIGTERM, then SIGKILL after 2 s) and reaped on destruction.
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv, const std::string& output_path,
                      const std::string& cwd = "");
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    bool running();
    // Sends sig to the program; false when it is no longer running.
    bool signal(int sig);

private:
    pid_t pid_ = -1;
};

// A TCP listener on address:port that never accepts nor answers: clients
// get their connection (the kernel completes it) and then wait for ever.
class SilentTcpListener {
public:
    explicit SilentTcpListener(const std::string& address = "127.0.0.1", int port = 0);
    int port() const { return port_; }

private:
    UniqueFd fd_;
    int port_ = 0;
};

// A mosquitto broker listening on address:port with a generated
// configuration. With an account, only that user name and password are let
// in (password file made by mosquitto_passwd); without one, anyone is.
// The constructor returns once the broker accepts connections.
class MosquittoBroker {
public:
    struct Options {
        std::string address = "127.0.0.1";
        int port = 0;  // 0 = a free port
        std::string username;
        std::string password;
        // With both, address:port speaks TLS with this certificate and a
        // plain listener on plain_port() serves the test's own clients.
        std::string tls_cert = {};
        std::string tls_key = {};
    };
    MosquittoBroker();
    explicit MosquittoBroker(const Options& options);
    int port() const { return port_; }
    int plain_port() const { return plain_port_; }
    const std::string& address() const { return address_; }
    // What the broker has written so far (for failure messages).
    std::string output() const;
    // Replaces the account (a broker started with one) and has the broker
    // reload it; returns once the broker accepts the new password.
    void set_account(const std::string& username, const std::string& password);

private:
    void write_password_file(const std::string& username, const std::string& password);

    TempDir dir_;
    std::string address_;
    int port_ = 0;
    int plain_port_ = 0;
    std::unique_ptr<BackgroundProcess> process_;
};

// A plain MQTT 5 client with its own network thread. The constructor
// returns once the broker accepted it; subscribe() once the broker
// acknowledged the subscription.
class MqttTestClient {
public:
    struct Message {
        std::string topic;
        std::string payload;
    };
    MqttTestClient(const std::string& address, int port, const std::string& username = "",
                   const std::string& password = "");
    ~MqttTestClient();
    MqttTestClient(const MqttTestClient&) = delete;
    MqttTestClient& operator=(const MqttTestClient&) = delete;

    void subscribe(const std::string& topic);
    void publish(const std::string& topic, const std::string& payload);
    // Waits until at least count messages arrived (or the time-out) and returns all so far.
    std::vector<Message> wait_for_messages(size_t count, std::chrono::milliseconds timeout);
    std::vector<Message> messages();

private:
    static void on_connect(struct mosquitto*, void* self, int rc);
    static void on_subscribe(struct mosquitto*, void* self, int mid, int, const int*);
    static void on_message(struct mosquitto*, void* self, const struct mosquitto_message* message);

    struct Closer {
        void operator()(struct mosquitto* mosq) const;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    int connect_rc_ = -1;
    std::vector<int> acked_mids_;
    std::vector<Message> messages_;
    // Last: destroyed first, so its network thread stops before the state it writes.
    std::unique_ptr<struct mosquitto, Closer> mosq_;
};

}  // namespace testsupport

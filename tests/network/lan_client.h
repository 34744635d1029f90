// A test App on the LAN: a UDP socket on loopback that sends requests to the
// agent's port and reads its answers with a time limit.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/handles.h"
#include "core/json.h"
#include "core/settings.h"

// A port that was free a moment ago (bound to 0 and released).
inline int free_port(int type = SOCK_DGRAM) {
    UniqueFd fd(::socket(AF_INET, type, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Settings whose LAN agent and log transfer ports were free a moment ago.
inline Settings lan_port_settings() {
    Settings s;
    s.lan_agent_udp_port = free_port();
    s.log_transfer_tcp_port = free_port(SOCK_STREAM);
    return s;
}

class LanClient {
public:
    explicit LanClient(int agent_port, const char* source = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in me{};
        me.sin_family = AF_INET;
        inet_pton(AF_INET, source, &me.sin_addr);
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&me), sizeof me);
        to_.sin_family = AF_INET;
        to_.sin_port = htons(static_cast<uint16_t>(agent_port));
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    void send_raw(const std::string& text) {
        ::sendto(fd_.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
    }
    // The next answer as JSON (null after `timeout_ms` without one).
    JsonPtr receive(int timeout_ms = 5000) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return nullptr;
        char buf[65536];
        const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n <= 0) return nullptr;
        last_text_.assign(buf, static_cast<size_t>(n));
        return json_parse(last_text_);
    }
    JsonPtr ask(const std::string& text, int timeout_ms = 5000) {
        send_raw(text);
        return receive(timeout_ms);
    }
    const std::string& last_text() const { return last_text_; }

private:
    UniqueFd fd_;
    sockaddr_in to_{};
    std::string last_text_;
};

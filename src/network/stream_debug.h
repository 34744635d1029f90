// The App's stream debug commands on the LAN agent: which streaming mode the
// board uses, which page its browser shows, and pointing the browser at
// another stream page. A LAN host may only choose an https page on a host
// the stream_url_hosts setting names (by default the host of the cloud's own
// stream page): any other would let it send the camera and microphone to a
// page of its choosing.
#pragma once

#include <netinet/in.h>

#include <string>

struct cJSON;

void stream_debug_handle_mode_query(const sockaddr_in& from);
void stream_debug_handle_url_update(const sockaddr_in& from, const cJSON* request);
void stream_debug_handle_url_query(const sockaddr_in& from);
void stream_debug_send_url_result(const sockaddr_in& to, bool success, const std::string& message,
                                  const std::string& url);

// True when a LAN host may switch the browser to `url`.
bool stream_url_allowed_from_lan(const std::string& url);
// The host part of an http(s) address, lower-cased ("" when there is none).
std::string url_host(const std::string& url);

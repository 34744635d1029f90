// The TURN relay URLs handed to the peer connection: the configured
// "turn:host:port?transport=..." with the relay's user and password put in
// as userinfo ("turn:user:password@host:port?..."). webrtcbin reads the user
// up to the first ':' and percent-decodes both parts, so each is
// percent-escaped: a password holding '@', '/', '?', '#', ':' or '%' would
// otherwise move the host or cut the password short, and the relay would
// refuse us without a word in any log.
#pragma once

#include <string>

// Every byte but RFC 3986's unreserved characters (ALPHA DIGIT - . _ ~) as %XX.
std::string uri_escape_userinfo_part(const std::string& text);
// `server` ("turn:host:port?..." or "turns:...") with the escaped credentials.
std::string turn_url_with_credentials(const std::string& server, const std::string& user,
                                      const std::string& password);

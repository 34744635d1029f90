// Command authorization: the cloud's encrypted switch (2013, asked for with
// 3013), the token check of gated commands with verification by the cloud
// (3006 out, 2006 in) and the forced re-verification (2016, answered by 3021).
// Reports go to the device-number topic through core/publish.h.
#pragma once

#include <cjson/cJSON.h>

#include <string>

// The topic of 3006/3013/3021 (the device-number topic), set by the app once
// the identity is known.
void verify_set_topic(const std::string& device_number_topic);

// Called (on the command's thread) when a gated command carries a token
// other than the one seen before: the vehicle has a new driver. The first
// token of the run is no switch. Installed by the app; null: nobody is told.
void verify_set_driver_switch_hook(void (*hook)());

// True while the cloud requires tokens (VERIFIED_MODE).
bool verify_mode_on();

// Token check of one gated command. Returns 0 when "token"/"token_time" were
// usable, 1 when missing, empty or the token longer than 1023 characters. `*allowed` receives this caller's decision
// (true: the command may run); the process-wide last result is kept for
// inspection only.
int receive_jwt(const cJSON* body, bool* allowed);
int verify_last_result();  // g_verify_index: 0 may run, non-zero refused

void send_jwtser(const char* token);
std::string generate_random_id();

// Handlers; body as delivered (2013's is normally a string). Each broker
// delivers its own copy of a 2006: a copy of a reply already counted changes
// nothing and returns 0.
int message2006_verify(const cJSON* body);
int message2013_recverigy_open(const cJSON* body);
void mqtt_verify_data_clear(const cJSON* body);
void mqtt_verify_clear_send(const char* status);

// Decrypts a 2013 body: 0 with a NUL-terminated text in *out (free with
// free()), or -1.
int mqtt_aes_decrypt_body(const char* body, const char* key, char** out);

// The switch query (heartbeat thread).
int verify_open_index_init();
void verify_open_query_poll();
int message_sendopen_verify();

// Back to the state of a fresh process (stop path, tests, fuzzing).
void verify_reset();

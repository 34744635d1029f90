// The signaling client: one WebSocket (libsoup 3) to the signaling server
// for the life of a native-push run. Offers and candidates arrive; answers,
// candidates and keep-alive pings leave through one bounded queue drained on
// the run's main loop, one message every 15 ms. Offers wait for the member
// id and are debounced for 40 ms; a "leave" defers the peer reset by 8 s so
// a phone switching networks can offer again without losing the pipeline.
// A socket that brings nothing (the server answers every ping with a pong)
// for three ping periods is dropped and connected again.
#pragma once

#include <string>

struct stream_context_t;

// Creates the run's client (queue, ping timer) and connects; 0, or -1.
int ws_signaling_start(stream_context_t& app);
// Closes the socket and cancels every timer; the queue object stays until
// ws_signaling_release, so the peer session may still queue (and drop) text
// while it stops.
void ws_signaling_stop(stream_context_t& app);
void ws_signaling_release(stream_context_t& app);
// From any thread: queue a copy of `text` and schedule a flush.
void ws_send_text(stream_context_t& app, const std::string& text);
void ws_signaling_service_burst(stream_context_t& app);
bool ws_signaling_ready(stream_context_t& app);
void ws_signaling_request_refresh(stream_context_t& app);
void ws_signaling_request_soft_refresh(stream_context_t& app);

// The speaker volume in the device API's status answer. The answer is a JSON
// object carrying a text member "businessJson", itself a JSON object whose
// number "volume" is the volume the cloud chose. "businessJson" is taken from
// the first of these places that holds it as a string: the top level;
// "data"; "data"."data"; "data"."result"; "result". A pure function of the
// text, so the poller's parsing is tested and fuzzed without a server.
#pragma once

#include <string>

struct volume_answer_t {
    bool found = false;   // a finite volume >= 0 was found
    double volume = 0.0;  // valid when found
    // Why a document did not parse ("parse outer JSON failed: ..." or
    // "parse businessJson failed: ..."), for the log; "" otherwise.
    std::string problem;
};

volume_answer_t volume_from_answer(const std::string& body);

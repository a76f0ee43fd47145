#pragma once
// The answer of load_logs for one slice of a log (see read_log_slice).
#include <string>

#include "services/log_store.hpp"

namespace twk::desktop {

// The JSON object {"start":S,"end":E,"valid":V,"data":D,"file":F}: the slice's range and
// validity, D its text (the lines, each followed by an LF) compressed as raw DEFLATE (RFC 1951)
// and then put in base64, and F the file it was read from, to be handed back with `before`; and
// "changed":true after them when `before` no longer fits the file (see LogSlice). Logs are
// repetitive text: the page gets a small fraction of their size, and a text without escapes in
// it, which the web view parses many times faster.
std::string log_slice_json(const LogSlice& slice);

}  // namespace twk::desktop

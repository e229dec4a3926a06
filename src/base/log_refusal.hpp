// Whether a line about a refused request is written now. Every local user may call the
// API, so the lines its refusals cause are written per user up to an allowance and then
// left out and counted (api/http/refusal_log.hpp). Work that writes such lines away from
// the API (the authentication worker's log-ins, the builder set-up) is handed the
// requester's allowance as this callback; work the daemon does on its own carries none and
// writes every line.
//
//   if (writes_refusal(log_refusal)) QV_ERROR("Login failure", field("error", text));
#pragma once

#include <functional>

namespace quorveld {

// Whether the next line is written; a line left out is counted by the callback's owner.
using LogRefusal = std::function<bool()>;

// Every line without a callback.
inline bool writes_refusal(const LogRefusal& log_refusal) { return !log_refusal || log_refusal(); }

}  // namespace quorveld

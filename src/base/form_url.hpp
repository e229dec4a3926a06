// Percent-decoding, and the application/x-www-form-urlencoded form of names and values (the
// query texts that HTML forms and token services use).
#pragma once

#include <string>
#include <string_view>

namespace quorveld {

// "%XX" as its byte; a "%" not followed by two hex digits stands for itself.
std::string percent_decode(std::string_view text);

// One name or value: A-Z, a-z, 0-9 and "*-._" stay, a space becomes "+" and every other
// byte "%XX".
std::string form_url_encode(std::string_view text);
// The reverse: "+" is a space, and then as percent_decode.
std::string form_url_decode(std::string_view text);

}  // namespace quorveld

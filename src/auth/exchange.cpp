#include "auth/exchange.hpp"

#include "json/read.hpp"
#include "json/write.hpp"

namespace quorveld::auth::detail {

std::string token_input_json(std::string_view zrn, std::string_view token) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.member("zrn", zrn);
  w.member("token", token);
  w.end_object();
  return out;
}

SecretString read_token_output(std::string_view body, std::string_view record) {
  std::string token;
  json::Parsed parsed(body);
  try {
    json::read_struct(parsed.root(), record, json::field("token", token));
    parsed.finish();
  } catch (...) {
    secret_wipe(token);
    throw;
  }
  SecretString secret(std::move(token));
  secret_wipe(token);
  return secret;
}

}  // namespace quorveld::auth::detail

// What the daemon's API routes read from a request besides the HTTP framing, one per first
// byte of the input (the rest is the query or body): the query string's pairs, the
// options of GET /info and GET /events/recent, the login, bind and information bodies and
// the builder set-up's body. Each ends in a value or the route's own error (a Report for
// a query, json::Error for a body); pairs re-encoded read back the same, a body written
// back reads back the same, the options are what their pairs say, and a `since` after now
// selects no events while one before it never selects a later instant.
#include <string>
#include <utility>
#include <vector>

#include "api/http/router.hpp"
#include "api/http/routes.hpp"
#include "api_bodies/bodies.hpp"
#include "base/format.hpp"
#include "base/report.hpp"
#include "fuzz.hpp"
#include "json/error.hpp"

namespace {

using namespace quorveld;
using namespace quorveld::api::http;

std::string encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c))
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

void query_pairs(std::string_view query) {
  const auto pairs = parse_query(query);
  std::string written;
  for (const auto& [key, value] : pairs) {
    if (!written.empty()) written += '&';
    written += encode(key) + "=" + encode(value);
  }
  QV_FUZZ_CHECK(parse_query(written) == pairs);
}

// The values of `key` among the query's pairs.
std::vector<std::string> values_of(std::string_view query, std::string_view key) {
  std::vector<std::string> out;
  for (auto& [k, v] : parse_query(query))
    if (k == key) out.push_back(std::move(v));
  return out;
}

void query_options(std::string_view query) {
  // "fresh" at most once, "true" or "false"; other keys are ignored.
  const auto fresh = values_of(query, "fresh");
  try {
    const InfoOptions options = parse_info_options(query);
    QV_FUZZ_CHECK(fresh.size() <= 1);
    QV_FUZZ_CHECK(options.fresh == (fresh.size() == 1 && fresh[0] == "true"));
    if (fresh.size() == 1) QV_FUZZ_CHECK(fresh[0] == "true" || fresh[0] == "false");
  } catch (const Report&) {
    QV_FUZZ_CHECK(fresh.size() > 1 || (fresh.size() == 1 && fresh[0] != "true" && fresh[0] != "false"));
  }
  std::optional<UtcInstant> since;
  try {
    since = parse_recent_events(query).since;
    QV_FUZZ_CHECK(since.has_value() == (values_of(query, "since").size() == 1));
  } catch (const Report&) {
    QV_FUZZ_CHECK(!values_of(query, "since").empty());
    return;
  }
  static const SystemTime now_wall = parse_rfc3339("2026-12-14T03:00:00Z");
  const log_memory::Instant now_mono = std::chrono::steady_clock::now();
  const RecentBound bound = recent_instant(since, now_wall, now_mono);
  if (!since) {
    QV_FUZZ_CHECK(std::holds_alternative<Unbounded>(bound));
  } else if (*since > UtcInstant::from(now_wall)) {
    QV_FUZZ_CHECK(std::holds_alternative<NoEvents>(bound));
  } else {
    QV_FUZZ_CHECK(std::holds_alternative<log_memory::Instant>(bound));
    QV_FUZZ_CHECK(std::get<log_memory::Instant>(bound) <= now_mono);
  }
}

void login_body(std::string_view body) {
  try {
    const auto read = read_login_body(body);
    if (const auto* tagged = std::get_if<NetrcTokenAddRequest>(&read)) {
      const std::string text = to_json(*tagged);
      const auto again = read_login_body(text);
      QV_FUZZ_CHECK(std::holds_alternative<NetrcTokenAddRequest>(again));
      QV_FUZZ_CHECK(to_json(std::get<NetrcTokenAddRequest>(again)) == text);
      (void)mechanism_name(*tagged);
    }
  } catch (const json::Error&) {
  }
}

void other_bodies(std::string_view body) {
  try {
    const auto bind = read_bind_request(body);
    QV_FUZZ_CHECK(read_bind_request(to_json(bind)).customer_name == bind.customer_name);
  } catch (const json::Error&) {
  }
  try {
    const auto info = read_daemon_info(body);
    (void)debug(info);
    const std::string text = to_json(info);
    QV_FUZZ_CHECK(to_json(read_daemon_info(text)) == text);
  } catch (const json::Error&) {
  }
  try {
    (void)read_setup_nlb_request(body);
  } catch (const json::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = quorveld::fuzz::text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: query_pairs(input); break;
    case 1: query_options(input); break;
    case 2: login_body(input); break;
    default: other_bodies(input); break;
  }
  return 0;
}

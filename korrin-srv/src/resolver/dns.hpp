// The system DNS resolver for SRV lookups, over c-ares: name servers from resolv.conf
// (or given explicitly, for tests), every lookup bounded by a short overall deadline so
// that a host without network never holds a run up for long.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/system/result.hpp>

#include "korrin_srv/resolver/resolver.hpp"

namespace quorveld::korrin_srv {

struct DnsResolverOptions {
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
  // Name servers as c-ares reads them ("127.0.0.1:5353,[::1]:53"), in place of those of
  // resolv.conf.
  std::optional<std::string> servers;
  // Time-out of the first try at one server and the number of tries.
  std::chrono::milliseconds attempt_timeout{250};
  int tries = 2;
  // No lookup lasts longer than this, whatever the server does.
  std::chrono::milliseconds deadline{800};
};

class DnsResolver final : public SrvResolver {
 public:
  // Reads the configuration. When resolv.conf cannot be read the resolver asks the local
  // host's name server, never a public one.
  static boost::system::result<std::shared_ptr<DnsResolver>, ResolverError> create(
      DnsResolverOptions options = {});
  ~DnsResolver() override;

  boost::asio::awaitable<SrvLookup> get_srv_records_unordered(std::string name) override;

  struct Impl;
  explicit DnsResolver(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// The SRV records and the smallest of their time-to-live values (in seconds) from a raw
// DNS answer; other answer records are passed over. Exposed for tests.
struct RawSrvAnswer {
  std::vector<SrvRecord> records;
  std::uint32_t min_ttl = 0;
};
boost::system::result<RawSrvAnswer, ResolverError> parse_srv_answer(const unsigned char* data,
                                                                    std::size_t size);

}  // namespace quorveld::korrin_srv

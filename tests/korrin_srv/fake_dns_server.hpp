// A tiny DNS server for tests on 127.0.0.1 (UDP, ephemeral port): answers every SRV
// question with the scripted records, with NXDOMAIN, or not at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korrin_srv/record.hpp"

namespace quorveld::testing {

class FakeDnsServer {
 public:
  enum class Mode { Answer, NxDomain, Silent };

  FakeDnsServer();
  ~FakeDnsServer();
  FakeDnsServer(const FakeDnsServer&) = delete;
  FakeDnsServer& operator=(const FakeDnsServer&) = delete;

  void set_mode(Mode mode);
  void set_records(std::vector<korrin_srv::SrvRecord> records, std::uint32_t ttl);
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:{port}", the form c-ares takes for its servers.
  std::string servers() const;
  std::size_t queries() const { return queries_.load(); }

 private:
  void serve();

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> queries_{0};
  mutable std::mutex mutex_;
  Mode mode_ = Mode::Answer;
  std::vector<korrin_srv::SrvRecord> records_;
  std::uint32_t ttl_ = 60;
  std::thread thread_;
};

}  // namespace quorveld::testing

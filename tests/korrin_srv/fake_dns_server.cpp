/*
 * Answers DNS queries on a loopback UDP socket from a background thread that the constructor
 * starts and the destructor stops. The test thread changes the mode, records and time to live
 * under mutex_, and serve copies them once for each query it handles, so a change shows from the
 * next such copy. Replies are built by hand as bytes: header, echoed question, then one record per
 * scripted entry.
 */
#include "fake_dns_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "base/format.hpp"

namespace quorveld::testing {

namespace {

// DNS integers are big-endian: 0x8183 goes out as 81 then 83.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
}
// Writes a name as length-prefixed labels closed by a zero byte: "a.example.com." becomes 1 a, 7
// example, 3 com, 0. A final dot adds no extra label, because the loop ends once start reaches the
// size.
void put_name(std::string& out, const std::string& name) {
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<char>(dot - start));
    out.append(name, start, dot - start);
    start = dot + 1;
  }
  out.push_back('\0');
}

}  // namespace

FakeDnsServer::FakeDnsServer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("bind");
  // The address was bound with port 0, so the system chose a free port; it has to be read back
  // here.
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since serve uses fd_ as soon as it runs.
  thread_ = std::thread([this] { serve(); });
}

FakeDnsServer::~FakeDnsServer() {
  // The join must come before the close, or serve could poll a descriptor that is already closed.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void FakeDnsServer::set_mode(Mode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

void FakeDnsServer::set_records(std::vector<korrin_srv::SrvRecord> records, std::uint32_t ttl) {
  std::lock_guard lock(mutex_);
  records_ = std::move(records);
  ttl_ = ttl;
}

std::string FakeDnsServer::servers() const { return fmt::format("127.0.0.1:{}", port_); }

void FakeDnsServer::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms timeout lets the loop notice stop_ when no query arrives.
    if (::poll(&p, 1, 50) <= 0) continue;
    unsigned char buffer[512];
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer),
                           &peer_len);
    if (n < 12) continue;
    // Counted before the mode is looked at, so queries left unanswered are included.
    ++queries_;
    Mode mode;
    std::vector<korrin_srv::SrvRecord> records;
    std::uint32_t ttl;
    {
      std::lock_guard lock(mutex_);
      mode = mode_;
      records = records_;
      ttl = ttl_;
    }
    if (mode == Mode::Silent) continue;
    // The question ends after its name and four bytes of type and class.
    std::size_t q = 12;
    while (q < static_cast<std::size_t>(n) && buffer[q] != 0) q += buffer[q] + 1;
    // q stands on the name's zero byte, so one byte plus four are skipped. For the name "a.b",
    // bytes 12 to 16, q goes from 16 to 21. A question cut short puts q past n and is dropped.
    q += 5;
    if (q > static_cast<std::size_t>(n)) continue;
    std::string out;
    out.append(reinterpret_cast<char*>(buffer), 2);            // id
    put16(out, mode == Mode::NxDomain ? 0x8183 : 0x8180);      // response, recursion, rcode
    put16(out, 1);                                             // questions
    put16(out, mode == Mode::NxDomain ? 0 : static_cast<std::uint16_t>(records.size()));
    put16(out, 0);
    put16(out, 0);
    out.append(reinterpret_cast<char*>(buffer) + 12, q - 12);  // the question
    if (mode == Mode::Answer) {
      for (const auto& r : records) {
        // A compression pointer: the two top bits mark it, and the rest is offset 12, where the
        // question starts right after the header.
        put16(out, 0xc00c);  // the question's name
        put16(out, 33);      // SRV
        put16(out, 1);       // IN
        put32(out, ttl);
        // Built apart because its length has to be written before it.
        std::string rdata;
        put16(rdata, r.priority);
        put16(rdata, r.weight);
        put16(rdata, r.port);
        put_name(rdata, r.target);
        put16(out, static_cast<std::uint16_t>(rdata.size()));
        out += rdata;
      }
    }
    ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_len);
  }
}

}  // namespace quorveld::testing

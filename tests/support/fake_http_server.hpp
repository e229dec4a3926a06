// A scriptable HTTP/1.1 server for tests, on 127.0.0.1 (ephemeral port) and optionally on a
// Unix socket, running on its own thread. Tests register handlers per method and path, the
// server records every request it reads. Given a `FakeTls` (support/fake_tls.hpp, a library
// of its own so that only the tests that serve HTTPS build it) it serves HTTPS with a
// certificate for 127.0.0.1 and localhost, signed by a CA made up at start: clients trust
// it by taking ca_pem() as their extra root (http::ClientOptions::extra_ca_pem).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorveld::testing {

struct FakeRequest {
  std::string method;
  std::string target;  // as on the request line: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool over_unix_socket = false;
  // The connection it came on: 1 for the first the server accepted, 2 for the next...
  std::size_t connection = 0;

  // The path without the query.
  std::string_view path() const;
  // The first value of a header, names compared ignoring case.
  std::optional<std::string> header(std::string_view name) const;
};

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Waits this long before answering (a long delay holds the connection without an answer).
  std::chrono::milliseconds delay{0};
  // Closes the connection instead of answering.
  bool drop = false;
};

using FakeHandler = std::function<FakeResponse(const FakeRequest&)>;

class FakeTls;

class FakeHttpServer {
 public:
  struct Options {
    // Serve HTTPS on the TCP port with this; plain HTTP when null.
    std::shared_ptr<const FakeTls> tls;
    // Also serve on this Unix socket (plain HTTP, whatever `tls` says).
    std::optional<std::filesystem::path> unix_socket;
  };

  FakeHttpServer();
  explicit FakeHttpServer(Options options);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}{path}" (https with TLS).
  std::string url(std::string_view path = "/") const;
  // PEM of the CA that signed the server certificate (empty without TLS).
  std::string ca_pem() const;

  // Handlers run on the server thread. A request matches method and path (query ignored);
  // unmatched requests go to the default handler, else get 404.
  void on(std::string method, std::string path, FakeHandler handler);
  void on_default(FakeHandler handler);

  std::vector<FakeRequest> requests() const;
  std::size_t request_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Helpers for handlers.
FakeResponse respond(int status, std::string body = {},
                     std::vector<std::pair<std::string, std::string>> headers = {});

}  // namespace quorveld::testing

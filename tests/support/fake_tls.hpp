// HTTPS for the fake HTTP server (support/fake_http_server.hpp), kept in a library of its
// own: only the tests that serve HTTPS pay for building TLS.
//
//   testing::FakeHttpServer server({.tls = testing::fake_tls()});
#pragma once

#include <memory>

namespace quorveld::testing {

class FakeTls;

// A CA and a server certificate for 127.0.0.1 and localhost, made up anew for each call.
std::shared_ptr<const FakeTls> fake_tls();

}  // namespace quorveld::testing

// Headers of object files in each format, enough for the executable check to judge them.
#pragma once

#include <cstdint>
#include <string>

#include "http_client/http_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_tls.hpp"

namespace quorveld::command::upgrade::test_objects {

inline testing::FakeHttpServer::Options tls_options() {
  testing::FakeHttpServer::Options options;
  options.tls = testing::fake_tls();
  return options;
}
// Listens on a Unix socket and leaves `tls` unset.
inline testing::FakeHttpServer::Options socket_options(std::filesystem::path socket) {
  testing::FakeHttpServer::Options options;
  options.unix_socket = std::move(socket);
  return options;
}
// A client that trusts the test CA besides the system's roots.
inline http::ClientOptions trusting(std::string ca_pem) {
  http::ClientOptions options;
  options.extra_ca_pem = std::move(ca_pem);
  return options;
}

// Writes the low 16 bits of `v` in the asked byte order: 0x01df becomes 01 df when `big`, else df
// 01. The string must already reach past `at + 1`, as nothing checks the index.
inline void put16(std::string& b, std::size_t at, std::uint32_t v, bool big) {
  b[at + (big ? 1 : 0)] = static_cast<char>(v & 0xff);
  b[at + (big ? 0 : 1)] = static_cast<char>((v >> 8) & 0xff);
}
inline void put32(std::string& b, std::size_t at, std::uint32_t v, bool big) {
  for (int i = 0; i < 4; ++i) b[at + (big ? 3 - i : i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// An ELF file of e_type `type` (2 executable, 3 shared object or PIE).
inline std::string elf(std::uint32_t type, bool wide = true, bool big = false) {
  // The ELF header is 64 bytes long in the 64-bit class and 52 in the 32-bit one; the type sits at
  // offset 16 in both.
  std::string b(wide ? 64 : 52, '\0');
  b.replace(0, 4, "\x7f" "ELF");
  b[4] = wide ? 2 : 1;
  b[5] = big ? 2 : 1;
  b[6] = 1;
  put16(b, 16, type, big);
  put16(b, 18, 0x3e, big);
  return b + std::string(200, '\x90');
}

inline std::string macho(std::uint32_t filetype) {
  std::string b(32, '\0');
  put32(b, 0, 0xfeedfacf, false);  // 64-bit, little-endian
  put32(b, 12, filetype, false);
  return b;
}

inline std::string pe(std::uint32_t characteristics) {
  // A 64-byte DOS header, then the 4-byte signature and the 20-byte COFF header, 88 bytes in all.
  // The field at 0x3c points to the signature.
  std::string b(0x40 + 24, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3c, 0x40, false);
  // The explicit length keeps the two zero bytes, which would otherwise end the literal.
  b.replace(0x40, 4, std::string("PE\0\0", 4));
  // The characteristics are the last two bytes of the COFF header, at 64 + 4 + 18 = 86.
  put16(b, 0x40 + 4 + 18, characteristics, false);
  return b;
}

inline std::string xcoff(std::uint32_t flags) {
  std::string b(24, '\0');
  put16(b, 0, 0x01df, true);
  put16(b, 18, flags, true);
  return b;
}

// A bare COFF header with only the machine set.
inline std::string coff() {
  std::string b(20, '\0');
  put16(b, 0, 0x8664, false);
  return b;
}

}  // namespace quorveld::command::upgrade::test_objects

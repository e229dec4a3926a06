#include "support/fake_http_server.hpp"

#include <cctype>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quorveld::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A CA and a server certificate for 127.0.0.1 / localhost, made up for this server alone.
struct TestPki {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

template <class T, void (*Free)(T*)>
struct Owned {
  T* p;
  explicit Owned(T* p) : p(p) {
    if (p == nullptr) throw std::runtime_error("OpenSSL allocation failed");
  }
  ~Owned() { Free(p); }
  operator T*() const { return p; }
};

using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Cert = Owned<X509, X509_free>;

EVP_PKEY* new_key() { return EVP_EC_gen("prime256v1"); }

X509* new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("bad certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
    add(NID_subject_key_identifier, "hash");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add(NID_ext_key_usage, "serverAuth");
    add(NID_authority_key_identifier, "keyid");
  }
  if (X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    throw std::runtime_error("signing a test certificate failed");
  }
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return text;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return text;
}

TestPki make_pki() {
  Key ca_key(new_key());
  Cert ca(new_cert(ca_key, "quorveld test CA", nullptr, nullptr, true));
  Key server_key(new_key());
  Cert server(new_cert(server_key, "127.0.0.1", ca, ca_key, false));
  return {pem_of(ca), pem_of(server), pem_of(server_key)};
}

}  // namespace

std::string_view FakeRequest::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return v;
  }
  return std::nullopt;
}

FakeResponse respond(int status, std::string body,
                     std::vector<std::pair<std::string, std::string>> headers) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

struct FakeHttpServer::Impl {
  Options options;
  asio::io_context io;
  asio::ip::tcp::acceptor tcp{io};
  asio::local::stream_protocol::acceptor local{io};
  std::optional<asio::ssl::context> tls;
  std::string ca_pem;
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, FakeHandler> handlers;
  FakeHandler fallback;
  std::vector<FakeRequest> requests;

  FakeResponse dispatch(const FakeRequest& request) {
    FakeHandler handler;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      auto it = handlers.find({request.method, std::string(request.path())});
      if (it != handlers.end()) {
        handler = it->second;
      } else {
        handler = fallback;
      }
    }
    if (!handler) return respond(404, "no handler");
    return handler(request);
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, bool over_unix) {
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      FakeRequest request;
      request.method = std::string(req.method_string());
      request.target = std::string(req.target());
      for (const auto& field : req) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = req.body();
      request.over_unix_socket = over_unix;
      FakeResponse response = dispatch(request);
      if (response.delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, response.delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (response.drop) co_return;
      bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(response.status),
                                              req.version());
      for (const auto& [name, value] : response.headers) res.insert(name, value);
      res.body() = response.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !req.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> serve_tcp(asio::ip::tcp::socket socket) {
    if (!tls) {
      co_await serve(socket, false);
      co_return;
    }
    beast::ssl_stream<asio::ip::tcp::socket> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await serve(stream, false);
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> serve_local(asio::local::stream_protocol::socket socket) {
    co_await serve(socket, true);
  }

  asio::awaitable<void> accept_tcp() {
    for (;;) {
      auto [ec, socket] = co_await tcp.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (!ec) asio::co_spawn(io, serve_tcp(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> accept_local() {
    for (;;) {
      auto [ec, socket] = co_await local.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (!ec) asio::co_spawn(io, serve_local(std::move(socket)), asio::detached);
    }
  }
};

FakeHttpServer::FakeHttpServer() : FakeHttpServer(Options{}) {}

FakeHttpServer::FakeHttpServer(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.options = std::move(options);
  if (s.options.tls) {
    TestPki pki = make_pki();
    s.ca_pem = pki.ca_pem;
    s.tls.emplace(asio::ssl::context::tls_server);
    s.tls->use_certificate_chain(asio::buffer(pki.cert_pem));
    s.tls->use_private_key(asio::buffer(pki.key_pem), asio::ssl::context::pem);
  }
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  s.tcp.open(endpoint.protocol());
  s.tcp.set_option(asio::socket_base::reuse_address(true));
  s.tcp.bind(endpoint);
  s.tcp.listen();
  s.port = s.tcp.local_endpoint().port();
  asio::co_spawn(s.io, s.accept_tcp(), asio::detached);
  if (s.options.unix_socket) {
    std::filesystem::remove(*s.options.unix_socket);
    asio::local::stream_protocol::endpoint local_endpoint(s.options.unix_socket->string());
    s.local.open(local_endpoint.protocol());
    s.local.bind(local_endpoint);
    s.local.listen();
    asio::co_spawn(s.io, s.accept_local(), asio::detached);
  }
  s.thread = std::thread([&s] { s.io.run(); });
}

FakeHttpServer::~FakeHttpServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->options.unix_socket) {
    std::error_code ignored;
    std::filesystem::remove(*impl_->options.unix_socket, ignored);
  }
}

std::uint16_t FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::url(std::string_view path) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(impl_->port) + std::string(path);
}

const std::string& FakeHttpServer::ca_pem() const { return impl_->ca_pem; }

void FakeHttpServer::on(std::string method, std::string path, FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeHttpServer::on_default(FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(handler);
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

}  // namespace quorveld::testing

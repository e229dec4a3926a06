/*
 * Makes a certificate authority and a server certificate in memory and serves HTTP over TLS with
 * them. Constructing MadeUpTls generates both, loads the server's certificate and key into the SSL
 * context and keeps the CA's PEM for clients to trust. Each connection is then handshaken, handed
 * to serve_http and shut down.
 */
#include "support/fake_tls.hpp"

#include <stdexcept>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/fake_http_session.hpp"

namespace quorveld::testing {

namespace asio = boost::asio;

namespace {

// A CA and a server certificate for 127.0.0.1 / localhost, made up for this server alone.
struct TestPki {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

// Frees an OpenSSL object at the end of the scope and turns a null result into an exception, so
// code holding one need not check it again.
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

// A null issuer makes the certificate self-signed: its own name becomes the issuer and its own key
// signs. The caller owns the result.
X509* new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  X509* cert = X509_new();
  // X.509 versions count from zero: 2 means v3, the version that allows extensions.
  X509_set_version(cert, 2);
  // Shared by all calls, so serials differ within the process: the first CA gets 1, its server
  // certificate 2.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Valid from an hour ago until a day (86400 seconds) ahead, so a clock slightly behind still
  // accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // "hash" and "keyid" below are worked out from these certificates, so the public key must
  // already be set, and the issuer must already carry its subject key identifier.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("bad certificate extension");
    // X509_add_ext stores a copy, hence the free that follows.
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
  // Signing comes last because the signature covers everything set above.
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
  // data points into the BIO's own buffer, so the text is copied before the BIO is freed.
  std::string text(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return text;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Without a cipher the key is written unencrypted, so the context can load it without a
  // password.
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

class MadeUpTls final : public FakeTls {
 public:
  MadeUpTls() : context_(asio::ssl::context::tls_server) {
    TestPki pki = make_pki();
    ca_pem_ = pki.ca_pem;
    context_.use_certificate_chain(asio::buffer(pki.cert_pem));
    context_.use_private_key(asio::buffer(pki.key_pem), asio::ssl::context::pem);
  }

  const std::string& ca_pem() const override { return ca_pem_; }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket, FakeHandler dispatch) const override {
    boost::beast::ssl_stream<asio::ip::tcp::socket> stream(std::move(socket), context_);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    // A client that rejects the certificate during the handshake ends here, and no request is
    // recorded.
    if (ec) co_return;
    co_await serve_http(stream, false, dispatch);
    // The result is ignored, as the peer may already have closed the connection.
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }

 private:
  // The stream takes the context by reference and does not change it.
  mutable asio::ssl::context context_;
  std::string ca_pem_;
};

}  // namespace

// Each call makes a new CA, so clients need the ca_pem() of the same object that the server was
// given.
std::shared_ptr<const FakeTls> fake_tls() { return std::make_shared<MadeUpTls>(); }

}  // namespace quorveld::testing

/*
 * Turns an optional endpoint text into one of four transports and passes batches and check-ins on
 * to it. Building runs once, in try_new, which picks the transport from the endpoint and its URL
 * scheme and reports bad input as a TransportsError. After that submit and checkin look only at
 * which alternative the variant holds, await that transport and wrap its own error type in the
 * shared one. With no transport held, both succeed without sending.
 */
#include "korrin_uvq_client/transport/transport.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>

#include <boost/asio/this_coro.hpp>

#include "base/debug_quote.hpp"
#include "base/report.hpp"
#include "base/url.hpp"
#include "korrin_srv/resolver/dns.hpp"
#include "korrin_uvq_client/transport/file.hpp"
#include "korrin_uvq_client/transport/http.hpp"
#include "korrin_uvq_client/transport/srv_http.hpp"
#include "runtime/runtime.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("korrin_uvq_client::transport");

namespace quorveld::korrin_uvq_client {

namespace {

using TryNew = boost::system::result<Transports, TransportsError>;

// The certificate as PEM, which the HTTP client takes.
std::optional<std::string> certificate_pem(const Certificate& certificate) {
  // PEM input is parsed only to check it: the caller's bytes are returned unchanged, so any text
  // after the first certificate goes to the HTTP client as well, unchecked here.
  if (certificate.format == Certificate::Format::Pem) {
    BIO* bio = BIO_new_mem_buf(certificate.bytes.data(), static_cast<int>(certificate.bytes.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!x) return std::nullopt;
    X509_free(x);
    return certificate.bytes;
  }
  // d2i_X509 moves the pointer it is given past what it has read, so it gets a local one and the
  // certificate's own bytes stay put.
  const auto* p = reinterpret_cast<const unsigned char*>(certificate.bytes.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(certificate.bytes.size()));
  if (!x) return std::nullopt;
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, x);
  X509_free(x);
  // BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the text must be copied
  // into the string before BIO_free.
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(out);
  return pem;
}

// Either options is set and error is empty, or options is empty and error holds the reason;
// callers test options first.
struct ClientSetup {
  std::optional<http::ClientOptions> options;
  std::string error;
};

// The certificate is checked before the proxy, so when both are bad only the certificate is
// reported. The proxy is passed on as the parsed URL prints it, not as it was typed.
ClientSetup client_options(const std::optional<Certificate>& certificate,
                           const std::optional<std::string>& proxy,
                           std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.default_timeout = timeout;
  if (certificate) {
    options.extra_ca_pem = certificate_pem(*certificate);
    if (!options.extra_ca_pem) return {std::nullopt, "the extra root certificate cannot be read"};
  }
  if (proxy) {
    auto parsed = Url::try_parse(*proxy);
    if (!parsed) return {std::nullopt, fmt::format("invalid proxy URL {}", debug_quoted(*proxy))};
    options.proxy = parsed->str();
  }
  return {std::move(options), {}};
}

}  // namespace

boost::asio::awaitable<TryNew> Transports::try_new(std::optional<Certificate> certificate,
                                                   std::optional<std::string> endpoint,
                                                   std::optional<std::string> proxy,
                                                   std::chrono::milliseconds timeout,
                                                   ResolverSettings resolver) {
  // The HTTP client runs on the runtime's pool, not on the strand of the task that
  // builds the transport, so that task's work never holds telemetry requests up.
  runtime::Executor executor = co_await boost::asio::this_coro::executor;
  // Outside a runtime the executor of the calling coroutine stays in use.
  if (auto* rt = runtime::Runtime::current()) executor = rt->executor();
  if (!endpoint) {
    DefaultBackend backend = default_transport_backend();
    korrin_srv::DnsResolverOptions dns;
    dns.resolv_conf = resolver.resolv_conf;
    dns.servers = resolver.servers;
    auto dns_resolver = korrin_srv::DnsResolver::create(dns);
    if (!dns_resolver)
      co_return TransportsError::from(SrvHttpTransportError{SrvHttpTransportError::Kind::Resolver,
                                                            dns_resolver.error().message});
    // The SRV name, the fallback and the allowed hosts come from the default backend as one set;
    // only the name servers come from the caller.
    auto srv = std::make_shared<korrin_srv::SrvClient>(*dns_resolver, backend.srv_name,
                                                       backend.fallback, backend.allowed_hosts);
    ClientSetup setup = client_options(certificate, proxy, timeout);
    if (!setup.options)
      co_return TransportsError::from(
          SrvHttpTransportError{SrvHttpTransportError::Kind::Http, setup.error});
    auto client = http::make_http_client(executor, *setup.options);
    co_return Transports(Impl(std::make_shared<SrvHttpTransport>(srv, client, timeout)));
  }

  std::optional<Url> url;
  try {
    url = Url::parse(*endpoint);
  } catch (const Report& e) {
    if (!e.message().ends_with("relative URL without a base"))
      co_return TransportsError{TransportsError::Kind::Parse, e.message(), {}};
    QV_DEBUG("Re-parsing the URL with a file:// prefix");
    try {
      url = Url::parse("file://" + *endpoint);
    } catch (const Report& again) {
      co_return TransportsError{TransportsError::Kind::Parse, again.message(), {}};
    }
  }
  if (url->scheme() == "http" || url->scheme() == "https") {
    ClientSetup setup = client_options(certificate, proxy, timeout);
    if (!setup.options)
      co_return TransportsError::from(
          HttpTransportError{HttpTransportError::Kind::Http, setup.error});
    auto client = http::make_http_client(executor, *setup.options);
    co_return Transports(Impl(std::make_shared<HttpTransport>(*url, timeout, client)));
  }
  if (url->scheme() == "file") {
    // Unset, the variable leaves the path empty as an optional; set to an empty text, it still
    // passes a value. The certificate, proxy and timeout play no part for a file.
    std::optional<std::string> checkin_path;
    if (const char* value = std::getenv("KORRIN_UVQ_CHECKIN_FILE")) checkin_path = value;
    auto file = FileTransport::create(std::string(url->path()), std::move(checkin_path));
    if (!file) co_return TransportsError::from(file.error());
    co_return Transports(Impl(*file));
  }
  co_return TransportsError{TransportsError::Kind::UnknownUrlScheme,
                            "Only http, https, and file URL schemes are supported.",
                            {}};
}

boost::asio::awaitable<boost::system::result<void, TransportsError>> Transports::submit(
    std::string batch) const {
  using Result = boost::system::result<void, TransportsError>;
  // The case numbers are positions in Impl, which Kind follows too: 1 file, 2 HTTP, 3 SRV.
  // Reordering one means changing all of them. The coroutine reads impl_ through this, so the
  // object must outlive the await.
  switch (impl_.index()) {
    case 1: {
      auto r = co_await std::get<1>(impl_)->submit(std::move(batch));
      if (!r) co_return TransportsError::from(r.error());
      co_return Result();
    }
    case 2: {
      auto r = co_await std::get<2>(impl_)->submit(std::move(batch));
      if (!r) co_return TransportsError::from(r.error());
      co_return Result();
    }
    case 3: {
      auto r = co_await std::get<3>(impl_)->submit(std::move(batch));
      if (!r) co_return TransportsError::from(r.error());
      co_return Result();
    }
    // No transport: the batch is dropped and the caller sees success.
    default:
      co_return Result();
  }
}

boost::asio::awaitable<boost::system::result<Checkin, TransportsError>> Transports::checkin(
    json::Value::Object session_properties) const {
  switch (impl_.index()) {
    case 1: {
      auto r = co_await std::get<1>(impl_)->checkin();
      if (!r) co_return TransportsError::from(r.error());
      co_return std::move(*r);
    }
    case 2: {
      // The session properties go only to the two HTTP kinds; the file transport's check-in takes
      // none.
      auto r = co_await std::get<2>(impl_)->checkin(std::move(session_properties));
      if (!r) co_return TransportsError::from(r.error());
      co_return std::move(*r);
    }
    case 3: {
      auto r = co_await std::get<3>(impl_)->checkin(std::move(session_properties));
      if (!r) co_return TransportsError::from(r.error());
      co_return std::move(*r);
    }
    // Without a transport the caller gets a default-built Checkin, not an error.
    default:
      co_return Checkin{};
  }
}

}  // namespace quorveld::korrin_uvq_client

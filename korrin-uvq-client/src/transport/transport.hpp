// The telemetry transport of one run, chosen once: none (nothing leaves the host), a
// file, an HTTP endpoint, or the SRV-discovered default. Copies share their files,
// clients and discovery state.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "json/value.hpp"
#include "korrin_uvq_client/checkin/checkin.hpp"
#include "korrin_uvq_client/transport/errors.hpp"

namespace quorveld::korrin_uvq_client {

class FileTransport;
class HttpTransport;
class SrvHttpTransport;

// An extra trusted root certificate.
struct Certificate {
  enum class Format { Der, Pem };
  Format format = Format::Pem;
  std::string bytes;
};

// Where the default transport's resolver reads its name servers; tests point it at a fake.
struct ResolverSettings {
  std::string resolv_conf = "/etc/resolv.conf";
  std::optional<std::string> servers;
};

class Transports {
 public:
  enum class Kind { None, File, Http, SrvHttp };

  // The transport that sends nothing.
  Transports() = default;

  // From the endpoint text: none builds the default SRV transport; an absolute path or a
  // file URL a file transport; an http or https URL an HTTP transport.
  static boost::asio::awaitable<boost::system::result<Transports, TransportsError>> try_new(
      std::optional<Certificate> certificate, std::optional<std::string> endpoint,
      std::optional<std::string> proxy, std::chrono::milliseconds timeout,
      ResolverSettings resolver);
  // With the system's resolver settings.
  static boost::asio::awaitable<boost::system::result<Transports, TransportsError>> try_new(
      std::optional<Certificate> certificate, std::optional<std::string> endpoint,
      std::optional<std::string> proxy, std::chrono::milliseconds timeout) {
    return try_new(std::move(certificate), std::move(endpoint), std::move(proxy), timeout,
                   ResolverSettings{});
  }

  Kind kind() const noexcept { return static_cast<Kind>(impl_.index()); }
  const std::shared_ptr<FileTransport>* file() const { return std::get_if<1>(&impl_); }
  const std::shared_ptr<HttpTransport>* http() const { return std::get_if<2>(&impl_); }
  const std::shared_ptr<SrvHttpTransport>* srv_http() const { return std::get_if<3>(&impl_); }

  // Delivers one batch (its compact JSON text).
  boost::asio::awaitable<boost::system::result<void, TransportsError>> submit(std::string batch) const;
  boost::asio::awaitable<boost::system::result<Checkin, TransportsError>> checkin(
      json::Value::Object session_properties) const;

 private:
  using Impl = std::variant<std::monostate, std::shared_ptr<FileTransport>,
                            std::shared_ptr<HttpTransport>, std::shared_ptr<SrvHttpTransport>>;
  explicit Transports(Impl impl) : impl_(std::move(impl)) {}
  Impl impl_;
};

}  // namespace quorveld::korrin_uvq_client

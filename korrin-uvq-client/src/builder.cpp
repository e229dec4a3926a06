/*
 * Collects the settings of a telemetry client and, in build_with, wires three tasks together with
 * bounded channels. The recorder feeds the collator and the configuration proxy; the proxy also
 * holds a sender to the collator, and the collator has the sender to the submitter, which is given
 * the transport. Identifiers are settled before any task starts: builder values win over stored
 * ones, and stored ones over the correlation document. The build methods move members out of the
 * builder, so one Builder serves for one client.
 */
#include "korrin_uvq_client/builder.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/uuid.hpp"
#include "korrin_uvq_client/configuration_proxy.hpp"
#include "korrin_uvq_client/settings.hpp"
#include "korrin_uvq_client/submitter.hpp"
#include "runtime/task.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("korrin_uvq_client::builder");

namespace quorveld::korrin_uvq_client {

namespace {

// The host facts of events that no transport sends: none. Gathering them costs a
// short command more than the rest of its run (a `nix config show` among them), and
// nothing could observe them.
class NoSnapshot final : public SystemSnapshotter {
 public:
  boost::asio::awaitable<SystemSnapshot> snapshot() override { co_return SystemSnapshot{}; }
};

}  // namespace

// The setters are rvalue-qualified and return the builder by move, so calls chain on a temporary,
// while a named builder has to be moved in and assigned back.
Builder Builder::fact(std::string key, std::string value) && {
  facts_.insert_or_assign(std::move(key), json::Value(std::move(value)));
  return std::move(*this);
}
Builder Builder::endpoint(std::optional<std::string> endpoint) && {
  endpoint_ = std::move(endpoint);
  return std::move(*this);
}
Builder Builder::enable(bool enabled) && {
  enabled_ = enabled;
  return std::move(*this);
}
Builder Builder::certificate(Certificate certificate) && {
  certificate_ = std::move(certificate);
  return std::move(*this);
}
Builder Builder::proxy(std::string proxy) && {
  proxy_ = std::move(proxy);
  return std::move(*this);
}
Builder Builder::timeout(std::chrono::milliseconds timeout) && {
  timeout_ = timeout;
  return std::move(*this);
}
Builder Builder::device_id(std::string id) && {
  device_id_ = std::move(id);
  return std::move(*this);
}
Builder Builder::distinct_id(std::string id) && {
  distinct_id_ = std::move(id);
  return std::move(*this);
}
Builder Builder::anonymous_distinct_id(std::string id) && {
  anonymous_distinct_id_ = std::move(id);
  return std::move(*this);
}
Builder Builder::group(std::string key, std::string id) && {
  groups_.insert_or_assign(std::move(key), std::move(id));
  return std::move(*this);
}
// A nullopt env_value still counts as a given source: build_with then calls import_from rather
// than import.
Builder Builder::correlation(std::optional<std::string> env_value, std::string file) && {
  correlation_source_.emplace(std::move(env_value), std::move(file));
  return std::move(*this);
}
Builder Builder::resolver(ResolverSettings settings) && {
  resolver_ = std::move(settings);
  return std::move(*this);
}
Builder Builder::clock(std::shared_ptr<const runtime::Clock> clock) && {
  clock_ = std::move(clock);
  return std::move(*this);
}

boost::asio::awaitable<Transports> Builder::transport_or_default() {
  if (!enabled_) co_return Transports();
  auto timeout = timeout_.value_or(std::chrono::seconds(settings::kDefaultTimeoutSeconds));
  // The second try needs none of the three members moved out here: it passes nullopt for each and
  // keeps only timeout and resolver_.
  auto first = co_await Transports::try_new(std::move(certificate_), std::move(endpoint_),
                                            std::move(proxy_), timeout, resolver_);
  if (first) co_return std::move(*first);
  QV_WARN("Failed to construct the transport as configured, falling back to the default",
          field("e", first.error().display()));
  auto second = co_await Transports::try_new(std::nullopt, std::nullopt, std::nullopt, timeout,
                                             resolver_);
  if (second) co_return std::move(*second);
  QV_WARN("Failed to construct the default transport, falling back to none",
          field("e", second.error().display()));
  co_return Transports();
}

boost::asio::awaitable<Client> Builder::build_or_default_with(
    std::shared_ptr<SystemSnapshotter> snapshotter, std::shared_ptr<Storage> storage) && {
  auto span = QV_INFO_SPAN("build_or_default_with");
  Transports transport = co_await transport_or_default();
  // build_with runs on this same object although it is cast to an rvalue, so the builder must stay
  // alive until the co_await ends.
  Client client = co_await std::move(*this).build_with(std::move(transport), std::move(snapshotter),
                                                       std::move(storage));
  co_return client;
}

boost::asio::awaitable<Client> Builder::build_with(Transports transport,
                                                   std::shared_ptr<SystemSnapshotter> snapshotter,
                                                   std::shared_ptr<Storage> storage) && {
  auto span = QV_INFO_SPAN("build_with");
  auto [proxy_tx, proxy_rx] = runtime::mpsc_channel<ConfigurationProxySignal>(1000);
  auto [collator_tx, collator_rx] = runtime::mpsc_channel<RawSignal>(1000);
  auto [submitter_tx, submitter_rx] = runtime::mpsc_channel<CollatedSignal>(1000);

  // transport and collator_tx are passed without a move because both are needed again: the
  // recorder takes over collator_tx on the next line, and the submitter takes the transport
  // further down.
  auto proxy = std::make_shared<ConfigurationProxy>(transport, std::move(proxy_rx), collator_tx, clock_);
  Recorder recorder(std::move(collator_tx), std::move(proxy_tx), proxy->features());

  Correlation correlation = correlation_source_
                                ? Correlation::import_from(correlation_source_->first,
                                                           correlation_source_->second)
                                : Correlation::import();
  // Correlation entries replace builder entries of the same key: a fact set to "1" by the builder
  // and "2" by the document ends as "2".
  for (auto& [k, v] : correlation.extra) facts_.insert_or_assign(k, v);
  for (auto& [k, v] : correlation.groups_as_hashmap()) groups_.insert_or_assign(k, v);

  std::optional<StoredProperties> loaded;
  {
    auto result = co_await storage->load();
    // A failed load leaves loaded empty, and the identifiers below then come from the other
    // sources.
    if (result) loaded = std::move(*result);
  }

  Collator::Init init;
  init.snapshotter = transport.kind() == Transports::Kind::None ? std::make_shared<NoSnapshot>() : std::move(snapshotter);
  init.storage = storage;
  // The session is not taken from storage: it comes from the correlation document or is a new
  // UUID.
  init.session_id = correlation.session_id ? *correlation.session_id : Uuid::v7().str();
  // The first match wins. With a stored value "a" and a correlated value "b" the result is "a"; a
  // new one is made only when all three sources are empty.
  init.anonymous_distinct_id = anonymous_distinct_id_   ? *anonymous_distinct_id_
                               : loaded                 ? loaded->anonymous_distinct_id
                               : correlation.anon_distinct_id ? *correlation.anon_distinct_id
                                                        : new_anonymous_distinct_id();
  // Unlike the other identifiers this one may stay empty. A stored identity without a distinct_id
  // falls through to the correlation document rather than ending the search.
  if (distinct_id_)
    init.distinct_id = distinct_id_;
  else if (loaded && loaded->distinct_id)
    init.distinct_id = loaded->distinct_id;
  else
    init.distinct_id = correlation.distinct_id;
  init.device_id = device_id_           ? *device_id_
                   : loaded             ? loaded->device_id
                   : correlation.device_id ? *correlation.device_id
                                        : new_device_id();
  if (loaded) init.checkin = loaded->checkin;
  init.groups = std::move(groups_);
  init.facts = std::move(facts_);
  auto collator = std::make_shared<Collator>(std::move(init), std::move(collator_rx),
                                             std::move(submitter_tx));

  StoredProperties current = collator->properties_to_store();
  // Storage is written when nothing was loaded or when a stored property has changed; an unchanged
  // identity costs no write.
  if (!loaded || !(current == *loaded)) co_await collator->persist_storage();

  // This has to precede the spawns below, which move both proxy and collator away.
  co_await proxy->bootstrap_checkin(collator->checkin());
  auto submitter = std::make_shared<Submitter>(std::move(transport), std::move(submitter_rx), clock_,
                                               settings::kMaxBufferedEvents);

  auto executor = co_await boost::asio::this_coro::executor;
  auto worker_span = QV_DEBUG_SPAN("spawned worker");
  auto collator_task = runtime::spawn(executor, "uvq-collator", Collator::execute(std::move(collator)));
  auto proxy_task =
      runtime::spawn(executor, "uvq-configuration-proxy", ConfigurationProxy::execute(std::move(proxy)));
  auto submitter_task =
      runtime::spawn(executor, "uvq-submitter", Submitter::execute(std::move(submitter)));
  // Worker takes the submitter's task before the proxy's, unlike the order of spawning.
  co_return Client{std::move(recorder),
                   Worker(std::move(collator_task), std::move(submitter_task), std::move(proxy_task))};
}

}  // namespace quorveld::korrin_uvq_client

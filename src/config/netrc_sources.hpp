// The user's own netrc files (config.json's additionalNetrcSources), read, filtered and
// merged once per configuration load into the entries written after the managed ones.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/secret.hpp"
#include "config/netrc.hpp"
#include "endpoints/service_endpoints.hpp"
#include "korrin_uvq_client/recorder.hpp"

namespace quorveld::config {

struct MergedNetrc {
  NetrcDocument document;
  std::uint64_t errors = 0;
};

// Reads the sources in order (store paths, unreadable and unparsable files are skipped)
// and keeps each named entry that is not "default", not a service host and not a machine
// already merged. Every refusal is logged at ERROR and counted. Throws only when a
// service address has no host.
boost::asio::awaitable<MergedNetrc> process_additional_netrc_sources(
    const ServiceEndpoints& endpoints, const std::vector<std::string>& sources);

// The merge, followed by the event "additional_netrc_source_aggregation".
boost::asio::awaitable<Secret<NetrcDocument>> load_combined_netrc(
    const ServiceEndpoints& endpoints, const std::vector<std::string>& sources,
    const korrin_uvq_client::Recorder& recorder);

}  // namespace quorveld::config

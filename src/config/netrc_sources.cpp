/*
 * Turns a list of netrc paths into one filtered document; a bad source or entry is logged, counted
 * and stepped over. Paths are split by prefix and the service hosts gathered before any file is
 * opened; each remaining file is then read on the blocking pool, parsed strictly and filtered
 * entry by entry. The error count travels beside the document until load_combined_netrc reports it
 * and hands on the document alone, wrapped as a secret. Earlier sources win over later ones, so
 * the order of the list matters.
 */
#include "config/netrc_sources.hpp"

#include <variant>  // before runtime.hpp, which uses std::monostate
#include <algorithm>
#include <array>
#include <string_view>

#include "base/atomic_file.hpp"
#include "base/report.hpp"
#include "base/utf8.hpp"
#include "runtime/runtime.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::config");

namespace quorveld::config {

namespace {

// Files in the Nix store are readable by every local user, so a netrc with passwords is not
// accepted from there.
constexpr std::string_view kStorePrefix = "/nix/store";

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += separator;
    out += items[i];
  }
  return out;
}

// The whole file as UTF-8 text, held as a secret from the moment it is read.
SecretString read_source(const std::string& path) {
  SecretString text(read_file(path));
  // The message names the path and quotes none of the text, because it ends up in a log line.
  if (!is_valid_utf8(text.expose()))
    throw report("{} does not hold valid UTF-8 text", path);
  return text;
}

}  // namespace

boost::asio::awaitable<MergedNetrc> process_additional_netrc_sources(
    const ServiceEndpoints& endpoints, const std::vector<std::string>& sources) {
  MergedNetrc merged;

  std::vector<std::string> readable;
  std::vector<std::string> in_store;
  for (const std::string& source : sources)
    (std::string_view(source).starts_with(kStorePrefix) ? in_store : readable).push_back(source);
  if (!in_store.empty()) {
    QV_ERROR(
        "additional_netrc_sources cannot contain paths from the nix store; skipping these sources",
        field("invalid_paths", join(in_store, ", ")));
    // All store paths together count as one error: three of them add 1, not 3.
    merged.errors += 1;
  }

  // The installer's address is not among these, so an entry for its host is not refused below.
  const std::array<std::pair<const Url*, std::string_view>, 3> services = {{
      {&endpoints.zephlar_api_addr, "zephlar api address lacks a host"},
      {&endpoints.zephlar_frontend_addr, "zephlar frontend address lacks a host"},
      {&endpoints.zephlar_cache_addr, "zephlar cache address lacks a host"},
  }};
  std::vector<std::string> service_hosts;
  for (const auto& [url, missing] : services) {
    // Checked before any file is read, and even when there are no sources: without a host, entries
    // for that service could not be recognised.
    if (!url->has_authority() || url->host().empty()) throw Report(std::string(missing));
    service_hosts.emplace_back(url->host());
  }

  for (const std::string& source : readable) {
    SecretString text;
    // The job owns a copy of the path, so it does not depend on this coroutine's frame while it
    // runs on another thread.
    auto read = [source] { return read_source(source); };
    try {
      text = co_await runtime::spawn_blocking(std::move(read));
    } catch (const std::exception& e) {
      QV_ERROR("failed to read additional netrc source; skipping file",
               field("additional_netrc_file", source), field("e", describe(std::current_exception())));
      merged.errors += 1;
      continue;
    }
    // In strict mode one stray word costs the whole file, which counts as a single error however
    // many entries it held.
    auto parsed = parse_netrc(text.expose(), NetrcMode::Strict);
    if (!parsed) {
      QV_ERROR("failed to parse additional netrc source; skipping file",
               field("additional_netrc_file", source), field("e", parsed.error().describe()));
      merged.errors += 1;
      continue;
    }
    for (NetrcEntry& entry : parsed->entries) {
      if (!entry.name) {
        QV_ERROR("netrc source contained a machine without a name; skipping machine",
                 field("additional_netrc_file", source));
        merged.errors += 1;
      } else if (*entry.name == "default") {
        // render_netrc writes a nameless entry as "machine default", so a machine really named
        // "default" would come out as that same catch-all line.
        QV_ERROR(
            "netrc source contained a machine with a default name, which is prohibited by "
            "quorveld; skipping machine",
            field("additional_netrc_file", source));
        merged.errors += 1;
      } else if (std::find(service_hosts.begin(), service_hosts.end(), *entry.name) !=
                 service_hosts.end()) {
        QV_ERROR("netrc source contained a forbidden entry for a zephlar host; skipping machine",
                 field("additional_netrc_file", source));
        merged.errors += 1;
      } else if (std::any_of(merged.document.entries.begin(), merged.document.entries.end(),
                             [&](const NetrcEntry& e) { return e.name == entry.name; })) {
        // The search covers what was kept from earlier files and from this one. An entry refused
        // above was never added, so it does not block a later one of the same name.
        QV_ERROR(
            "netrc source contained a duplicate entry for machine; skipping machine (however the "
            "first occurrence will stay)",
            field("additional_netrc_file", source), field("machine_name", *entry.name));
        merged.errors += 1;
      } else {
        // Only kept entries are moved out; refused ones stay in `parsed` and are wiped with it at
        // the end of this round.
        merged.document.entries.push_back(std::move(entry));
      }
    }
  }
  co_return merged;
}

boost::asio::awaitable<Secret<NetrcDocument>> load_combined_netrc(
    const ServiceEndpoints& endpoints, const std::vector<std::string>& sources,
    const korrin_uvq_client::Recorder& recorder) {
  auto span = QV_INFO_SPAN("load_combined_netrc",
                           debug_field("additional_netrc_sources", sources));
  MergedNetrc merged = co_await process_additional_netrc_sources(endpoints, sources);
  // Counts the sources as given, skipped ones included. With one store path, one unreadable file
  // and one file of four entries with one duplicate, the event says length 3, entries 3, errors 3.
  const std::uint64_t length = sources.size();
  const std::uint64_t total = merged.document.entries.size();
  json::Value::Object properties;
  properties.emplace("additional_netrc_sources_length", json::Value(length));
  properties.emplace("additional_netrc_sources_total_entries", json::Value(total));
  properties.emplace("additional_netrc_num_errors", json::Value(merged.errors));
  co_await recorder.record("additional_netrc_source_aggregation", std::move(properties));
  QV_DEBUG("aggregated additional_netrc_sources", field("additional_netrc_sources_length", length),
           field("additional_netrc_sources_total_entries", total),
           field("additional_netrc_sources_num_errors", merged.errors));
  // The document is moved from here, which is why its entries were counted earlier.
  co_return Secret<NetrcDocument>(std::move(merged.document));
}

}  // namespace quorveld::config

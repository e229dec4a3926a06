// Build-time settings of the telemetry client: the maker's hosts behind the default
// transport, the note's link, and the library's name and version written in every event.
// Every deployment constant of the client is defined here and nowhere else.
#pragma once

#include <string_view>

namespace quorveld::korrin_uvq_client::settings {

// The installer host: the SRV name and the fallback URL are formed from it.
inline constexpr std::string_view kInstallerHost = "install.quorvel.dev";
// The telemetry domain whose hosts may serve as SRV targets too.
inline constexpr std::string_view kTelemetryDomain = "telemetry.quorvel.dev";
// The page the telemetry note points to.
inline constexpr std::string_view kTelemetryNoteLink = "https://quorvel.dev/telemetry";

inline constexpr std::string_view kLibName = "korrin-uvq-client";
inline constexpr std::string_view kLibVersion = "0.7.0";

// Bounds that keep a run from waiting on telemetry.
inline constexpr int kDefaultTimeoutSeconds = 3;
// The submitter keeps at most this many unsent events; older ones are dropped first.
inline constexpr std::size_t kMaxBufferedEvents = 10000;

}  // namespace quorveld::korrin_uvq_client::settings

// The shared handles every token mechanism keeps: the swappable service endpoints of the
// daemon's configuration and a telemetry recorder.
#pragma once

#include <memory>

namespace quorveld::config {
class SharedEndpoints;
}
namespace quorveld::korrin_uvq_client {
class Recorder;
}

namespace quorveld::auth {

// Read anew at every use; mechanisms never store into it.
using EndpointsHandle = std::shared_ptr<config::SharedEndpoints>;
// Copies of a mechanism share one recorder handle (and so its queues).
using RecorderHandle = std::shared_ptr<const korrin_uvq_client::Recorder>;

RecorderHandle share_recorder(const korrin_uvq_client::Recorder& recorder);

}  // namespace quorveld::auth

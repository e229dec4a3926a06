/*
 * Copies a recorder into shared, read-only ownership, so a mechanism doesn't depend on the
 * caller's object.
 */
#include "auth/handles.hpp"

#include "korrin_uvq_client/recorder.hpp"

namespace quorveld::auth {

RecorderHandle share_recorder(const korrin_uvq_client::Recorder& recorder) {
  return std::make_shared<const korrin_uvq_client::Recorder>(recorder);
}

}  // namespace quorveld::auth

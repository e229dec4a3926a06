// A real telemetry Recorder whose queues end in a small task of the test's own instead of
// the telemetry client: it keeps the recorded events, answers feature-flag lookups from
// payloads the test sets, and notes every lookup.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "korrin_uvq_client/recorder.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace quorveld::testing {

class FakeRecorder {
 public:
  struct Event {
    std::string name;
    std::optional<json::Value::Object> properties;
  };

  // Answers on a one-thread runtime of its own, so recorders work from any executor.
  FakeRecorder();
  // Ends the answering tasks; handles still held afterwards see closed queues.
  ~FakeRecorder();
  FakeRecorder(const FakeRecorder&) = delete;
  FakeRecorder& operator=(const FakeRecorder&) = delete;

  // A handle on the fake's queues.
  korrin_uvq_client::Recorder recorder() const;

  // From now on the flag `name` exists with the variant true and this payload.
  void set_payload(std::string name, json::Value payload);
  // The same with the payload's JSON text as the service sent it (a key may repeat).
  void set_payload_text(std::string name, std::string text);

  // The events recorded so far, oldest first. Waits until every event queued before the
  // call has been taken in.
  std::vector<Event> events() const;
  std::vector<std::string> event_names() const;
  // The identity messages, oldest first: "identify ID {$set...}", "set_person_properties
  // {$set...}", "add_group KEY ID" and "reset". Waits like events().
  std::vector<std::string> identity() const;
  // One entry per immediate check-in, answered with no new facts: how many events had been
  // taken in when it arrived.
  std::vector<std::size_t> check_ins() const;
  // The flag names looked up, in order, whether the flag existed or not.
  std::vector<std::string> lookups() const;

  struct State;

 private:
  void settle() const;

  std::shared_ptr<State> state_;
  runtime::Sender<korrin_uvq_client::RawSignal> collator_;
  runtime::Sender<korrin_uvq_client::ConfigurationProxySignal> proxy_;
  runtime::Runtime runtime_;
  runtime::JoinHandle<void> collator_task_;
  runtime::JoinHandle<void> proxy_task_;
};

}  // namespace quorveld::testing

/*
 * Plays the receiving end of a recorder's two queues and keeps what arrives. Two coroutines on a
 * runtime of the fake's own drain the queues into State, under its mutex, and the accessors copy
 * it out for the test. What comes through the collator queue is read after settle(), which waits
 * until the messages already queued there are handled. The destructor aborts and joins both
 * coroutines.
 */
#include "support/fake_recorder.hpp"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "json/read.hpp"
#include "json/write.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "support/async.hpp"
#include "support/eventually.hpp"

namespace quorveld::testing {

namespace kuc = korrin_uvq_client;

// Owned jointly by the fake and its two tasks; the mutex guards all the other fields.
struct FakeRecorder::State {
  std::mutex mutex;
  std::vector<Event> events;
  std::vector<std::string> identity;
  std::vector<std::string> lookups;
  std::vector<std::size_t> check_ins;
  std::map<std::string, std::shared_ptr<const kuc::JsonFeature>> features;
};

namespace {

// The recorder's queue capacity in the client.
constexpr std::size_t kCapacity = 1000;

// State and receiver are taken by value so that the coroutine's frame owns them for as long as it
// is suspended. Messages are handled strictly one at a time, which is what settle() relies on.
boost::asio::awaitable<void> serve_collator(std::shared_ptr<FakeRecorder::State> state,
                                            runtime::Receiver<kuc::RawSignal> inbound) {
  while (auto message = co_await inbound.recv()) {
    if (auto* event = std::get_if<kuc::raw::Event>(&*message)) {
      std::lock_guard lock(state->mutex);
      state->events.push_back({std::move(event->name), std::move(event->properties)});
    } else if (auto* identify = std::get_if<kuc::raw::Identify>(&*message)) {
      std::lock_guard lock(state->mutex);
      state->identity.push_back(fmt::format("identify {} {}", identify->distinct_id,
                                            json::to_string(json::Value(identify->properties.as_map()))));
    } else if (auto* set = std::get_if<kuc::raw::SetPersonProperties>(&*message)) {
      std::lock_guard lock(state->mutex);
      state->identity.push_back(
          fmt::format("set_person_properties {}", json::to_string(json::Value(set->properties.as_map()))));
    } else if (auto* group = std::get_if<kuc::raw::AddGroup>(&*message)) {
      std::lock_guard lock(state->mutex);
      state->identity.push_back(fmt::format("add_group {} {}", group->key, group->id));
    } else if (std::holds_alternative<kuc::raw::Reset>(*message)) {
      std::lock_guard lock(state->mutex);
      state->identity.push_back("reset");
    } else if (auto* request = std::get_if<kuc::raw::GetSessionProperties>(&*message)) {
      (void)request->reply.send(json::Value::Object{});
    }
    // Other messages are dropped with their reply ends, as by a client that is gone.
  }
}

boost::asio::awaitable<void> serve_proxy(std::shared_ptr<FakeRecorder::State> state,
                                         runtime::Receiver<kuc::ConfigurationProxySignal> inbound) {
  while (auto message = co_await inbound.recv()) {
    if (auto* request = std::get_if<kuc::proxy::GetFeature>(&*message)) {
      // Stays null for a flag that was never set, and the null is sent as the answer.
      std::shared_ptr<const kuc::JsonFeature> feature;
      {
        // The name is noted before the reply goes out, so a caller that has its answer finds the
        // lookup in lookups(). Copying the shared pointer keeps this feature intact if a later
        // set_payload replaces the entry.
        std::lock_guard lock(state->mutex);
        state->lookups.push_back(request->name);
        auto it = state->features.find(request->name);
        if (it != state->features.end()) feature = it->second;
      }
      (void)request->reply.send(std::move(feature));
    } else if (auto* check_in = std::get_if<kuc::proxy::CheckInNow>(&*message)) {
      {
        std::lock_guard lock(state->mutex);
        // With three events stored, this records 3. Events still waiting in the collator queue are
        // not counted, since the two queues are drained independently.
        state->check_ins.push_back(state->events.size());
      }
      (void)check_in->reply.send(kuc::CheckInReply{});
    }
  }
}

// Abort comes first: the fake still holds a sender for each queue, so the loops would not end by
// themselves and join would wait forever.
boost::asio::awaitable<void> end_task(runtime::JoinHandle<void> task) {
  task.abort();
  (void)co_await task.join();
}

}  // namespace

FakeRecorder::FakeRecorder()
    : state_(std::make_shared<State>()), runtime_(runtime::RuntimeOptions{1, 1}) {
  // The senders stay in members, to be handed to each recorder; the receivers move into the tasks,
  // one reader per queue.
  auto [collator_tx, collator_rx] = runtime::mpsc_channel<kuc::RawSignal>(kCapacity);
  auto [proxy_tx, proxy_rx] = runtime::mpsc_channel<kuc::ConfigurationProxySignal>(kCapacity);
  collator_ = std::move(collator_tx);
  proxy_ = std::move(proxy_tx);
  collator_task_ = runtime::spawn(runtime_.executor(), "fake-collator",
                                  serve_collator(state_, std::move(collator_rx)));
  proxy_task_ =
      runtime::spawn(runtime_.executor(), "fake-proxy", serve_proxy(state_, std::move(proxy_rx)));
}

FakeRecorder::~FakeRecorder() {
  // Both tasks are ended while runtime_ still exists, since block_on needs it to run the abort and
  // the join.
  runtime_.block_on(end_task(std::move(collator_task_)));
  runtime_.block_on(end_task(std::move(proxy_task_)));
}

kuc::Recorder FakeRecorder::recorder() const { return kuc::Recorder(collator_, proxy_); }

void FakeRecorder::set_payload(std::string name, json::Value payload) {
  std::string text = json::to_string(payload);
  // Going through the text gives both setters one path, so payload and payload_text always come
  // from the same JSON.
  set_payload_text(std::move(name), std::move(text));
}

void FakeRecorder::set_payload_text(std::string name, std::string text) {
  auto feature = std::make_shared<kuc::JsonFeature>();
  feature->variant = json::Value(true);
  // Parse before the move below, which leaves text without its contents.
  feature->payload = json::parse(text);
  feature->payload_text = std::move(text);
  // The feature is complete before the lock is taken and is not changed once stored; a second call
  // for the same name replaces the pointer.
  std::lock_guard lock(state_->mutex);
  state_->features.insert_or_assign(std::move(name), std::move(feature));
}

void FakeRecorder::settle() const {
  // The queue is first in, first out: once the collator task answers a request queued
  // behind the events, it has taken them all in.
  auto [reply, answer] = runtime::oneshot_channel<json::Value::Object>();
  kuc::RawSignal request(kuc::raw::GetSessionProperties{std::move(reply)});
  bool closed = false;
  // A full queue is tried again, while success or a closed queue ends the wait.
  eventually([&] {
    auto sent = collator_.try_send(std::move(request));
    if (sent) return true;
    closed = sent.status == runtime::SendStatus::closed;
    // try_send was given the request by move, so a refused one must be taken back; otherwise the
    // next attempt would send a signal without its reply end.
    if (!closed) request = std::move(*sent.unsent);
    return closed;
  });
  // With the queue closed the request was never accepted, so there is no answer to wait for.
  if (closed) return;
  (void)run_async(answer.recv());
}

std::vector<FakeRecorder::Event> FakeRecorder::events() const {
  settle();
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

std::vector<std::size_t> FakeRecorder::check_ins() const {
  // settle() covers the collator queue only. Check-ins arrive on the proxy queue and are stored
  // before their reply, so a caller that awaited the reply sees its own.
  settle();
  std::lock_guard lock(state_->mutex);
  return state_->check_ins;
}

std::vector<std::string> FakeRecorder::identity() const {
  settle();
  std::lock_guard lock(state_->mutex);
  return state_->identity;
}

std::vector<std::string> FakeRecorder::event_names() const {
  std::vector<std::string> names;
  // events() returns a copy, so moving the names out leaves the recorded events untouched.
  for (auto& event : events()) names.push_back(std::move(event.name));
  return names;
}

std::vector<std::string> FakeRecorder::lookups() const {
  // No settle() here: lookups do not pass through the collator queue.
  std::lock_guard lock(state_->mutex);
  return state_->lookups;
}

}  // namespace quorveld::testing

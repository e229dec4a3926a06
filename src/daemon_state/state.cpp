#include "daemon_state/state.hpp"

#include <cerrno>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/report.hpp"
#include "base/utf8.hpp"
#include "config/daemon_config.hpp"
#include "daemon_state/file_memo.hpp"
#include "daemon_state/tracing.hpp"
#include "runtime/mutex.hpp"
#include "runtime/notify.hpp"
#include "runtime/select.hpp"
#include "runtime/runtime.hpp"
#include "tracing/log.hpp"
#include "zephlar_client/checks.hpp"
#include "zephlar_client/token.hpp"

QV_LOG_TARGET("quorveld::daemon_state");

namespace quorveld::daemon_state {

namespace {
constexpr std::string_view kBindingTarget = "quorveld::daemon_state::binding";
}

#define QV_BINDING_EVENT(level, ...) QV_EVENT_TARGET(level, kBindingTarget, __VA_ARGS__)
#define QV_BINDING_SPAN(...) \
  ::quorveld::tracing::Entered(QV_SPAN_TARGET(::quorveld::tracing::Level::Info, kBindingTarget, __VA_ARGS__))

using tracing::Level;

// Serialises the last read, test and write of a bind with the other binds and unbinds, so
// two overlapping binds cannot both find the installation unbound and write different
// names. A cancelled bind holds it until its file work has ended: a cancelled wait on the
// blocking pool waits for a job that has begun. It is handed over in the order asked for,
// so a bind's wait for it is bounded by the work of those before it.
struct QuorveldStateInner::BindLock {
  runtime::AsyncMutex lock;
  // Rung when a log-in has stored a token.
  runtime::Notify token_changes;
};

namespace {

// The binding file's text; any failure to read it, or bytes that are not UTF-8, is no text.
std::string read_binding(const std::filesystem::path& path) {
  try {
    std::string content = read_file(path);
    return is_valid_utf8(content) ? content : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<SecretString> read_token(const std::filesystem::path& path) {
  return service_token::current_zephlar_token(path);
}

}  // namespace

// The state files as last read: a status request costs a stat() of each, not a read on
// the blocking pool.
struct QuorveldStateInner::Memos {
  explicit Memos(const StatePaths& paths)
      : binding(paths.binding(), read_binding, std::string()), token(paths.token(), read_token, std::nullopt) {}
  FileMemo<std::string> binding;
  FileMemo<std::optional<SecretString>> token;
};

QuorveldStateInner::QuorveldStateInner(std::unique_ptr<const config::DaemonConfig> config,
                                       std::shared_ptr<TracingState> tracing_state, StatePaths paths)
    : config_(std::move(config)),
      tracing_state_(std::move(tracing_state)),
      paths_(std::move(paths)),
      bind_lock_(std::make_unique<BindLock>()),
      memos_(std::make_unique<Memos>(paths_)) {}

QuorveldStateInner::~QuorveldStateInner() = default;

boost::asio::awaitable<std::shared_ptr<QuorveldStateInner>> QuorveldStateInner::create(
    config::DaemonConfig config, std::shared_ptr<TracingState> tracing_state, StatePaths paths) {
  auto span = QV_INFO_SPAN("new", field("config", config::DaemonConfig::debug_form()));
  std::filesystem::path directory = paths.state_directory;
  auto make_directory = [directory] {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    return error;
  };
  std::error_code ec = co_await runtime::spawn_blocking(std::move(make_directory));
  if (ec) throw sys_error(ec.value(), "creating {}", directory.native()).context("failed to ensure state directory");
  co_return std::shared_ptr<QuorveldStateInner>(new QuorveldStateInner(
      std::make_unique<const config::DaemonConfig>(std::move(config)), std::move(tracing_state), std::move(paths)));
}

boost::asio::awaitable<std::shared_ptr<QuorveldStateInner>> QuorveldStateInner::create(
    config::DaemonConfig config, std::shared_ptr<TracingState> tracing_state) {
  return create(std::move(config), std::move(tracing_state), StatePaths{});
}

boost::asio::awaitable<std::optional<tracing::ParseError>> QuorveldStateInner::replace_log_directives(
    std::vector<std::string> directives) const {
  auto span = QV_INFO_SPAN("replace_log_directives", debug_field("directives", directives));
  co_return co_await tracing_state_->replace_log_directives(std::move(directives));
}

boost::asio::awaitable<std::optional<CustomerName>> QuorveldStateInner::bound_customer() const {
  auto span = QV_BINDING_SPAN("bound_customer");
  std::string text = memos_->binding.get();
  std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) co_return std::nullopt;
  co_return CustomerName::make(std::string(trimmed));
}

std::optional<SecretString> QuorveldStateInner::stored_token() const { return memos_->token.get(); }

namespace {

// A bind's test against the binding read: whether the installation is bound to the name
// proposed already (said in an INFO line); bound to another name, the bind is refused.
bool already_bound(const std::optional<CustomerName>& bound, const CustomerName& proposed_customer) {
  if (!bound) return false;
  if (*bound == proposed_customer) {
    QV_BINDING_EVENT(Level::Info, fmt::format("requesting binding to customer '{}' and we're already bound to that",
                                              proposed_customer.str()));
    return true;
  }
  throw report(
      "installation is already bound to customer '{}'. You must run `quorveld auth reset` as root, before "
      "binding to '{}'.",
      bound->str(), proposed_customer.str());
}

// The binding's lock, waited for until `deadline` (past it, only if it is free): none when
// others held it until then.
boost::asio::awaitable<std::optional<runtime::AsyncMutex::Guard>> lock_until(runtime::AsyncMutex& lock,
                                                                            runtime::Clock::time_point deadline,
                                                                            std::shared_ptr<const runtime::Clock> clock) {
  if (auto guard = lock.try_lock()) co_return guard;
  const auto left = deadline - clock->now();
  if (left <= runtime::Clock::duration::zero()) co_return std::nullopt;
  co_return co_await runtime::with_timeout(lock.lock(), left, std::move(clock));
}

constexpr std::string_view kNotAssociated =
    "Binding failed because quorveld is already logged in to Zephlar, but the current session is not associated "
    "with the requested customer name.";
// Log-ins still replaced the stored token when the bind's time was up.
constexpr std::string_view kTokenChanged = "the stored token changed while it was checked; aborting binding";
// The bind would write, but others held the binding until its time was up.
constexpr std::string_view kBindingBusy =
    "other changes held the binding until the bind's time was up; aborting binding";

// A bind's verdict on the check of the token stored as it would write: a check that failed
// (its time-out included), or an owner who carries neither the name proposed nor it among
// its organisations, refuses it (throws).
void judge(const zephlar_client::Checked& checked, const Url& api, const CustomerName& proposed_customer) {
  if (!checked.asked.result) {
    zephlar_client::token::log_failure(checked.asked, api, checked.token);
    QV_BINDING_EVENT(Level::Error, "user's token is invalid; aborting binding");
    throw report("user's token is invalid; aborting binding");
  }
  const auto& owner = checked.asked.result->owner;
  if (owner.name == proposed_customer) return;
  QV_BINDING_EVENT(Level::Debug, "proposed bound customer does not match current user's name; checking their organizations",
                   field("proposed_customer", quorveld::debug_string(proposed_customer)),
                   field("gh_name", quorveld::debug_string(owner.name)));
  for (const auto& org : owner.organizations) {
    if (org == proposed_customer) {
      QV_BINDING_EVENT(Level::Debug, fmt::format("proposed bound customer ({}) was present in user's list of organizations",
                                                 proposed_customer.str()));
      return;
    }
  }
  QV_BINDING_EVENT(Level::Warn, fmt::format("proposed bound customer ({}) was not user's username, nor present "
                                            "in user's list of organizations",
                                            proposed_customer.str()));
  throw report(kNotAssociated);
}

}  // namespace

boost::asio::awaitable<void> QuorveldStateInner::bind(CustomerName proposed_customer,
                                                     std::shared_ptr<zephlar_client::TokenChecks> checks) const {
  // A bind may still wait for the lock when the daemon ends: the state lives as long as it.
  const std::shared_ptr<const QuorveldStateInner> self = shared_from_this();
  auto span = QV_BINDING_SPAN("bind", debug_field("proposed_customer", quorveld::debug_string(proposed_customer)));
  QV_BINDING_EVENT(Level::Trace, "attempting to bind to customer",
                   field("proposed_customer", quorveld::debug_string(proposed_customer)));
  std::optional<CustomerName> bound = co_await bound_customer();
  if (already_bound(bound, proposed_customer)) co_return;

  auto read_token = [this] {
    try {
      return stored_token();
    } catch (Report& e) {
      e.context("failed to retrieve current zephlar token");
      throw;
    }
  };
  const zephlar_client::StoredToken stored = [this] { return stored_token(); };
  const std::shared_ptr<const runtime::Clock> clock = checks->clock();
  // Log-ins may replace the token while it is checked: the name is judged on, and written
  // for, the token stored as it is written. A token replaced is left for the one stored, all
  // within the time of one check, past which the bind is refused for what happened.
  const auto deadline = checks->deadline();
  // Taken before the token is read, so that no log-in after the read goes unseen.
  auto changes = bind_lock_->token_changes.mark();
  std::optional<SecretString> token = read_token();
  bool first = true;
  for (;;) {
    std::shared_ptr<const zephlar_client::Checked> checked;
    Url api = config_->endpoints()->load()->zephlar_api_addr;
    while (token) {
      QV_BINDING_EVENT(Level::Debug,
                       "installation is authenticated, checking current user (and their groups) against proposed binding");
      // Shared with whoever else checks this token now; its lines are this bind's own. The
      // first check has a check's own time, the later ones what is left of the bind's.
      auto checking = first ? checks->check(api, *token, stored) : checks->check(api, *token, stored, deadline);
      first = false;
      auto woke = co_await runtime::select_in_order(std::move(checking), bind_lock_->token_changes.wait(changes));
      if (woke.index() == 0) {
        checked = std::move(woke.get<0>());
        break;
      }
      // A log-in stored a token: if it is another, that one is judged, while time is left.
      changes = bind_lock_->token_changes.mark();
      std::optional<SecretString> now = read_token();
      if (now && !(*now == *token) && clock->now() >= deadline) throw report(kTokenChanged);
      token = std::move(now);
    }

    // The lock guards the reads, the test and the write, never the check, which may take the
    // service's whole time-out: another bind, root's reset or a log-in may have changed the
    // binding or the token meanwhile. Past the bind's time it is not waited for: a refusal
    // needs no lock, and is judged on the files as they are.
    std::optional<runtime::AsyncMutex::Guard> guard = co_await lock_until(bind_lock_->lock, deadline, clock);
    bound = co_await bound_customer();
    if (already_bound(bound, proposed_customer)) co_return;
    changes = bind_lock_->token_changes.mark();
    std::optional<SecretString> now = read_token();
    if (now && !(checked && *now == checked->token)) {
      if (clock->now() >= deadline) throw report(kTokenChanged);
      token = std::move(now);
      continue;
    }
    if (now) judge(*checked, api, proposed_customer);
    if (!guard) throw report(kBindingBusy);

    std::filesystem::path path = paths_.binding();
    std::string name = proposed_customer.str();
    // Replaced whole through a sibling, so a crash never leaves a half-written name that
    // would bind the machine to an organisation nobody asked for. The sibling's name is the
    // writer's own (".binding.<random>.tmp"): no two writers ever share one, whatever
    // happens to the lock. Writers come one at a time (the bind lock, held until the write
    // has ended), so any sibling not locked by its writer is a killed writer's, removed
    // whatever its age: the next bind leaves no temporaries behind.
    auto write = [path, name] {
      try {
        replace_file(path, name,
                     ReplaceOptions{.sibling = {}, .mode = 0644, .sync = true, .dead_sibling_age = std::chrono::milliseconds(0)});
      } catch (const ReplaceError& e) {
        // The failure is the system's error alone, as the API answers it.
        if (e.error() != 0) throw Report(errno_text(e.error()));
        throw;
      }
    };
    co_await runtime::spawn_blocking(std::move(write));
    co_return;
  }
}

boost::asio::awaitable<std::shared_ptr<void>> QuorveldStateInner::hold_binding() const {
  co_return std::make_shared<runtime::AsyncMutex::Guard>(co_await bind_lock_->lock.lock());
}

std::size_t QuorveldStateInner::waiting_to_hold_binding() const { return bind_lock_->lock.waiting(); }

void QuorveldStateInner::token_changed() const { bind_lock_->token_changes.notify_all(); }

boost::asio::awaitable<void> QuorveldStateInner::unbind() const {
  const std::shared_ptr<const QuorveldStateInner> self = shared_from_this();
  auto span = QV_BINDING_SPAN("unbind");
  QV_BINDING_EVENT(Level::Trace, "unbinding");
  auto guard = co_await bind_lock_->lock.lock();
  std::filesystem::path path = paths_.binding();
  auto remove = [path] {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    // The failure is the system's error alone, as the API answers it.
    if (ec && ec != std::errc::no_such_file_or_directory) throw Report(errno_text(ec.value()));
  };
  co_await runtime::spawn_blocking(std::move(remove));
}

boost::asio::awaitable<void> QuorveldStateInner::validate_token_binding(
    const zephlar_client::ZephlarTokenStatus& token_status) const {
  auto span = QV_BINDING_SPAN("validate_token_binding", debug_field("token_status", token_status));
  std::optional<CustomerName> bound = co_await bound_customer();
  if (!bound) co_return;
  QV_BINDING_EVENT(Level::Debug, "installation has binding, validating");
  if (token_status.owner.name == *bound) {
    QV_BINDING_EVENT(Level::Debug, "username matches the bound customer name");
    co_return;
  }
  for (const auto& org : token_status.owner.organizations) {
    if (org == *bound) {
      QV_BINDING_EVENT(Level::Debug, fmt::format("bound customer ({}) was present in user's list of orgs", bound->str()));
      co_return;
    }
  }
  QV_BINDING_EVENT(Level::Warn,
                   fmt::format("bound customer ({}) was not user's username, nor present in user's list of organizations",
                               bound->str()));
  throw report(
      "bound customer ({}) was not user's username, nor present in user's list of organizations. Please login to "
      "an account associated with that customer, or use `quorveld auth reset` to reset the installation binding.",
      bound->str());
}

}  // namespace quorveld::daemon_state

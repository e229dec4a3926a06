/*
 * Runs the start-up phases: the dissenter, when there is one, is activated first, then nix.conf is
 * written once, and then the coroutine either returns or waits for a signal. The free function run
 * loads the configuration, keeps an InitCommand in its own coroutine frame and awaits execute
 * there, so the command outlives the work that uses its members. An error thrown in one step
 * propagates and skips the steps after it.
 */
#include "command/init.hpp"

#include <csignal>

#include <boost/asio/this_coro.hpp>

#include "service_token/token_file.hpp"
#include "nix_conf/writer.hpp"
#include "runtime/select.hpp"
#include "runtime/signal.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::command::init");

namespace quorveld::command::init {

namespace {

// Whether the phases stop before the keep-running wait.
bool stops_before_wait(const std::optional<cli::InitPhase>& stop_after) {
  // "init" has no stop point of its own: it runs on as without the option.
  return stop_after && *stop_after != cli::InitPhase::Init;
}

}  // namespace

InitCommand::InitCommand(config::DaemonConfig config,
                         korrin_uvq_client::Recorder recorder, bool keep_mounted,
                         std::optional<cli::InitPhase> stop_after)
    : InitCommand(std::move(config), std::move(recorder), volumes::default_source(),
                  volumes::dissenter::default_dissenter(), cli::InitArgs{stop_after, keep_mounted}) {}

// A null dissenter is allowed; execute tests for it before each use.
InitCommand::InitCommand(config::DaemonConfig config,
                         korrin_uvq_client::Recorder recorder, volumes::Volumes volumes,
                         std::unique_ptr<volumes::dissenter::Dissenter> dissenter, cli::InitArgs args)
    : config_(std::move(config)),
      recorder_(std::move(recorder)),
      volumes_(std::move(volumes)),
      dissenter_(std::move(dissenter)),
      args_(args) {}

boost::asio::awaitable<void> InitCommand::execute() {
  std::string dissenter_form = dissenter_ ? dissenter_->debug_form() : "None";
  auto span = QV_INFO_SPAN("execute", field("args", cli::debug(args_)),
                           field("dissenter", dissenter_form));
  if (dissenter_) dissenter_->activate();

  // Phase nix-configuration.
  {
    // The inner scope destroys the writer before the possibly long wait for a signal.
    nix_conf::ConfigWriter writer =
        co_await nix_conf::ConfigWriter::new_from_ambient_state(nix_conf_dir_, config_, recorder_);
    co_await writer.write_once();
  }
  // Phases certificates and mount have no work here.
  if (stops_before_wait(args_.stop_after) || !args_.keep_mounted) co_return;

  auto executor = co_await boost::asio::this_coro::executor;
  runtime::SignalListener interrupt(executor, SIGINT);
  runtime::SignalListener terminate(executor, SIGTERM);
  // Both listeners exist before the wait begins, and the order of the arguments fixes the index: 0
  // for SIGINT, 1 for SIGTERM.
  auto woke = co_await runtime::select(interrupt.recv(), terminate.recv());
  if (woke.error()) std::rethrow_exception(woke.error());
  QV_DEBUG(woke.index() == 0 ? "Shutting down on Interrupt" : "Shutting down on Terminate");
}

boost::asio::awaitable<void> run(cli::InitArgs args, config::DaemonInnerConfig inner_config,
                                 ServiceEndpoints endpoints, korrin_uvq_client::Recorder recorder) {
  // recorder is passed without a move because the command below still needs it; inner_config and
  // endpoints are given up here.
  config::DaemonConfig config =
      co_await config::DaemonConfig::load(std::move(inner_config), recorder, std::move(endpoints),
                                          &service_token::OVERRIDE_CACHES);
  InitCommand command(std::move(config), std::move(recorder), args.keep_mounted, args.stop_after);
  co_await command.execute();
}

}  // namespace quorveld::command::init

// `quorveld init`: brings the machine's Nix set-up into its managed state after boot, in
// the phases init, nix-configuration, certificates and mount (on Linux only
// nix-configuration has work: writing nix.conf once), optionally staying up until SIGINT
// or SIGTERM. The daemon runs the same steps first at every start.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "cli/args.hpp"
#include "config/daemon_config.hpp"
#include "endpoints/service_endpoints.hpp"
#include "korrin_uvq_client/recorder.hpp"
#include "volumes/dissenter.hpp"
#include "volumes/volumes.hpp"

namespace quorveld::command::init {

class InitCommand {
 public:
  // Adds the platform's default volumes and dissenter (none on Linux).
  InitCommand(config::DaemonConfig config, korrin_uvq_client::Recorder recorder,
              bool keep_mounted, std::optional<cli::InitPhase> stop_after);
  InitCommand(config::DaemonConfig config, korrin_uvq_client::Recorder recorder,
              volumes::Volumes volumes, std::unique_ptr<volumes::dissenter::Dissenter> dissenter,
              cli::InitArgs args);

  // Writes nix.conf once, then returns, or with --keep-mounted (and no stop phase after
  // init) waits for SIGINT or SIGTERM. The writer's error is thrown unchanged; so is a
  // failure to install a signal listener.
  boost::asio::awaitable<void> execute();

  // The store volumes, handed on by the daemon to the garbage collector.
  volumes::Volumes take_volumes() && { return std::move(volumes_); }

  // Where nix.conf is written; /etc/nix unless a test moves it.
  void set_nix_conf_dir(std::filesystem::path dir) { nix_conf_dir_ = std::move(dir); }

 private:
  config::DaemonConfig config_;
  korrin_uvq_client::Recorder recorder_;
  volumes::Volumes volumes_;
  std::unique_ptr<volumes::dissenter::Dissenter> dissenter_;
  cli::InitArgs args_;
  std::filesystem::path nix_conf_dir_ = "/etc/nix";
};

// The `init` subcommand: loads the configuration with its side effects and executes.
boost::asio::awaitable<void> run(cli::InitArgs args, config::DaemonInnerConfig inner_config,
                                 ServiceEndpoints endpoints, korrin_uvq_client::Recorder recorder);

}  // namespace quorveld::command::init

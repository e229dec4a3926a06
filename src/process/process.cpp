#include "process/process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/select.hpp"

extern char** environ;

namespace quorveld::process {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------
// Exit status

ExitStatus ExitStatus::from_wait_status(int status) noexcept {
  if (WIFSIGNALED(status)) return signaled(WTERMSIG(status), WCOREDUMP(status));
  return exited(WEXITSTATUS(status));
}

std::string ExitStatus::to_string() const {
  if (signal_ == 0) return fmt::format("exit status: {}", code_);
  const char* abbrev = ::sigabbrev_np(signal_);
  std::string text = abbrev != nullptr ? fmt::format("signal: {} (SIG{})", signal_, abbrev)
                                       : fmt::format("signal: {}", signal_);
  if (core_dumped_) text += " (core dumped)";
  return text;
}

namespace {

ExitStatus from_siginfo(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return ExitStatus::exited(info.si_status);
    case CLD_DUMPED:
      return ExitStatus::signaled(info.si_status, /* core_dumped = */ true);
    default:
      return ExitStatus::signaled(info.si_status);
  }
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// ---------------------------------------------------------------------------------------
// Background reaper: children dropped without a wait are collected here, on one thread that
// polls their pidfds, so no task ever blocks in waitid and no zombie is left behind.

class Reaper {
 public:
  static Reaper& instance() {
    // Leaked on purpose: the thread may still run while static destructors do.
    static Reaper* reaper = new Reaper();
    return *reaper;
  }

  void adopt(UniqueFd pidfd) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(pidfd));
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }

 private:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_) throw sys_error(errno, "creating the child reaper's eventfd");
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::vector<UniqueFd> watched;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        for (auto& fd : incoming_) watched.push_back(std::move(fd));
        incoming_.clear();
      }
      // Collect whatever has exited already.
      std::erase_if(watched, [](const UniqueFd& fd) {
        siginfo_t info{};
        int rc = ::waitid(P_PIDFD, static_cast<id_t>(fd.get()), &info, WEXITED | WNOHANG);
        return (rc == 0 && info.si_pid != 0) || (rc < 0 && errno == ECHILD);
      });
      fds.clear();
      fds.push_back({wake_.get(), POLLIN, 0});
      for (auto& fd : watched) fds.push_back({fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
    }
  }

  UniqueFd wake_;
  std::mutex mutex_;
  std::vector<UniqueFd> incoming_;
};

// ---------------------------------------------------------------------------------------
// Everything the child needs between fork and exec, prepared beforehand so the child makes
// only async-signal-safe calls and touches no heap.

struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;          // or null
  char* pid_slot;           // digits of the child's pid go here, or null
  int stdio[3];             // descriptor for 0, 1, 2, or -1 to inherit
  const PassFd* pass;       // sources are parent descriptors, targets >= 3
  std::size_t pass_count;
  int* scratch;             // pass_count ints
  const int* keep;          // sorted targets
  std::size_t keep_count;
  int high;                 // above every target: where descriptors wait before dup2
  int error_pipe;
  bool new_group;
  unsigned close_limit;     // fallback upper bound when close_range is missing
  bool set_nofile;          // whether to put back the soft limit on descriptors below
  rlimit nofile;
  int death_signal;         // the parent-death signal, or 0
  pid_t parent;             // this process, as the child should find its parent
};

enum Stage : int { stage_setup = 1, stage_chdir = 2, stage_exec = 3 };
struct ChildFailure {
  int stage;
  int error;
};

void close_from_to(unsigned first, unsigned last, unsigned limit) noexcept {
  if (first > last) return;
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  for (unsigned fd = first; fd <= last && fd < limit; ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void child_fail(int error_pipe, int stage, int error) noexcept {
  ChildFailure failure{stage, error};
  [[maybe_unused]] auto n = ::write(error_pipe, &failure, sizeof failure);
  ::_exit(127);
}

[[noreturn]] void child_main(const ChildPlan& plan) noexcept {
  // Handlers of the parent must not run here, and ignored signals must not stay ignored
  // in the new program.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  if (plan.new_group) ::setpgid(0, 0);
  if (plan.death_signal != 0) {
    // The kernel sends it for a parent that dies from now on. One that died since the fork
    // shows as another parent: the child sends the signal itself, delivered once signals
    // are unblocked, with its default action.
    ::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(plan.death_signal));
    if (::getppid() != plan.parent) ::kill(::getpid(), plan.death_signal);
  }

  // Lift every descriptor we need above the target numbers first, so that moving one onto
  // its target can never overwrite another that is still to be moved.
  int err = ::fcntl(plan.error_pipe, F_DUPFD_CLOEXEC, plan.high);
  if (err < 0) ::_exit(127);
  int stdio[3];
  for (int i = 0; i < 3; ++i) {
    stdio[i] = -1;
    if (plan.stdio[i] >= 0) {
      stdio[i] = ::fcntl(plan.stdio[i], F_DUPFD_CLOEXEC, plan.high);
      if (stdio[i] < 0) child_fail(err, stage_setup, errno);
    }
  }
  for (std::size_t i = 0; i < plan.pass_count; ++i) {
    plan.scratch[i] = ::fcntl(plan.pass[i].source, F_DUPFD_CLOEXEC, plan.high);
    if (plan.scratch[i] < 0) child_fail(err, stage_setup, errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (stdio[i] >= 0 && ::dup2(stdio[i], i) < 0) child_fail(err, stage_setup, errno);
  }
  // dup2 leaves the new descriptor without close-on-exec.
  for (std::size_t i = 0; i < plan.pass_count; ++i) {
    if (::dup2(plan.scratch[i], plan.pass[i].target) < 0) child_fail(err, stage_setup, errno);
  }
  // Close everything else above 2, except the error pipe (close-on-exec itself).
  unsigned next = 3;
  for (std::size_t i = 0; i < plan.keep_count; ++i) {
    auto k = static_cast<unsigned>(plan.keep[i]);
    if (k > next) close_from_to(next, k - 1, plan.close_limit);
    next = k + 1;
  }
  auto errfd = static_cast<unsigned>(err);
  if (errfd > next) close_from_to(next, errfd - 1, plan.close_limit);
  close_from_to(errfd + 1, UINT_MAX, plan.close_limit);

  if (plan.cwd != nullptr && ::chdir(plan.cwd) < 0) child_fail(err, stage_chdir, errno);

  if (plan.pid_slot != nullptr) {
    char digits[20];
    int n = 0;
    for (auto pid = static_cast<unsigned long>(::getpid()); n == 0 || pid != 0; pid /= 10) {
      digits[n++] = static_cast<char>('0' + pid % 10);
    }
    for (int i = 0; i < n; ++i) plan.pid_slot[i] = digits[n - 1 - i];
    plan.pid_slot[n] = '\0';
  }

  if (plan.set_nofile) ::setrlimit(RLIMIT_NOFILE, &plan.nofile);

  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  child_fail(err, stage_exec, errno);
}

bool name_matches(const std::string& entry, std::string_view name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
         entry[name.size()] == '=';
}

void check_env_name(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    throw report("invalid environment variable name \"{}\"", name);
  }
}

std::pair<UniqueFd, UniqueFd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) throw sys_error(errno, "creating a pipe");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The argument and environment lists as execve takes them. The pointers point into the
// strings, which a move of the vectors does not relocate.
struct ExecLists {
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::vector<std::string> env;
  std::vector<char*> envp;
  char* pid_slot = nullptr;  // where the child writes its pid, or null
};

ExecLists build_exec_lists(const Command& command, const std::string& program) {
  ExecLists lists;
  lists.args.reserve(command.args.size() + 1);
  lists.args.push_back(command.arg0.value_or(program));
  lists.args.insert(lists.args.end(), command.args.begin(), command.args.end());
  if (std::any_of(lists.args.begin(), lists.args.end(), [](const std::string& a) { return has_nul(a); }))
    throw report("cannot run {}: an argument contains a NUL byte", program);

  // The environment is built entirely here.
  auto& env = lists.env;
  if (command.inherit_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  for (const auto& [name, value] : command.env_edits) {
    check_env_name(name);
    std::erase_if(env, [&](const std::string& e) { return name_matches(e, name); });
    if (value) {
      if (has_nul(*value)) throw report("environment variable {} contains a NUL byte", name);
      env.push_back(fmt::format("{}={}", name, *value));
    }
  }
  std::optional<std::size_t> pid_slot_index;
  if (command.env_child_pid) {
    check_env_name(*command.env_child_pid);
    std::erase_if(env, [&](const std::string& e) { return name_matches(e, *command.env_child_pid); });
    env.push_back(*command.env_child_pid + "=" + std::string(21, '\0'));
    pid_slot_index = env.size() - 1;
  }

  for (auto& a : lists.args) lists.argv.push_back(a.data());
  lists.argv.push_back(nullptr);
  for (auto& e : env) lists.envp.push_back(e.data());
  lists.envp.push_back(nullptr);
  if (pid_slot_index) lists.pid_slot = env[*pid_slot_index].data() + command.env_child_pid->size() + 1;
  return lists;
}

// The child's descriptors: where each standard stream comes from and the passed
// descriptors' targets. Holds the child's ends open until the fork.
struct DescriptorPlan {
  std::vector<int> keep;  // sorted targets of the passed descriptors
  std::vector<int> scratch;
  int high = 3;  // above every target
  int stdio[3] = {-1, -1, -1};
  UniqueFd child_ends[3];
  UniqueFd parent_ends[3];  // the parent's ends of the pipes
  UniqueFd devnull;

  // Closes what only the child needed, once it has its copies.
  void release_child_ends() {
    for (auto& fd : child_ends) fd.reset();
    devnull.reset();
  }
};

void plan_descriptors(const Command& command, DescriptorPlan& plan) {
  for (const auto& p : command.pass_fds) {
    if (p.target < 3) throw report("cannot pass a descriptor as {}: use the stdio settings", p.target);
    if (::fcntl(p.source, F_GETFD) < 0) throw sys_error(errno, "passing descriptor {}", p.source);
    plan.keep.push_back(p.target);
  }
  std::sort(plan.keep.begin(), plan.keep.end());
  if (std::adjacent_find(plan.keep.begin(), plan.keep.end()) != plan.keep.end()) {
    throw report("two descriptors passed as the same number");
  }
  plan.high = plan.keep.empty() ? 3 : plan.keep.back() + 1;
  plan.scratch.resize(command.pass_fds.size());

  auto null_fd = [&] {
    if (!plan.devnull) {
      plan.devnull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!plan.devnull) throw sys_error(errno, "opening /dev/null");
    }
    return plan.devnull.get();
  };
  const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case Stdio::inherit:
        break;
      case Stdio::null:
        plan.stdio[i] = null_fd();
        break;
      case Stdio::pipe: {
        auto [r, w] = make_pipe();
        plan.child_ends[i] = i == 0 ? std::move(r) : std::move(w);
        plan.parent_ends[i] = i == 0 ? std::move(w) : std::move(r);
        plan.stdio[i] = plan.child_ends[i].get();
        break;
      }
    }
  }
}

// The soft limit on descriptors that children get, once raise_open_file_limit() changed
// ours; 0 while it has not.
std::atomic<rlim_t> children_nofile{0};

unsigned close_limit() {
  rlimit limit{};
  unsigned bound = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    bound = static_cast<unsigned>(std::min<rlim_t>(limit.rlim_cur, 1U << 20));
  }
  return bound;
}

// Forks the child that carries out `plan`; its pid, or -1 with errno set.
pid_t fork_child_here(const ChildPlan& plan) {
  // With every signal blocked, no handler of ours can run in the child before it resets them.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) child_main(plan);
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = fork_errno;
  return pid;
}

// The thread that forks the children with a parent-death signal: started once and never
// ended, so the signal comes when the process ends and not when the thread that asked for
// the child does (a blocking thread that ends after its keep-alive, a test's thread).
class Forker {
 public:
  static Forker& instance() {
    // Leaked on purpose, like the reaper: its thread runs until the process ends.
    static Forker* forker = new Forker();
    return *forker;
  }

  // fork_child_here() on the forker's thread: the pid, or -1 with errno set.
  pid_t fork_child(const ChildPlan& plan) {
    std::unique_lock lock(mutex_);
    free_.wait(lock, [&] { return request_ == nullptr; });
    Request request{&plan};
    request_ = &request;
    work_.notify_one();
    done_.wait(lock, [&] { return request.done; });
    request_ = nullptr;
    free_.notify_one();
    errno = request.error;
    return request.pid;
  }

 private:
  struct Request {
    const ChildPlan* plan;
    pid_t pid = -1;
    int error = 0;
    bool done = false;
  };

  Forker() {
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error& e) {
      throw report("failed to start the thread that forks children: {}", e.what());
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return request_ != nullptr && !request_->done; });
      Request& request = *request_;
      // The child must not inherit the lock held.
      lock.unlock();
      request.pid = fork_child_here(*request.plan);
      request.error = errno;
      lock.lock();
      request.done = true;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::condition_variable free_;
  Request* request_ = nullptr;
};

pid_t fork_child(const ChildPlan& plan) {
  return plan.death_signal != 0 ? Forker::instance().fork_child(plan) : fork_child_here(plan);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Spawning

Child spawn(const Command& command, std::source_location where) {
  const std::string program = command.program.string();
  if (program.empty()) throw report("no program to run");
  if (has_nul(program)) throw report("cannot run {}: an argument contains a NUL byte", program);
  ExecLists lists = build_exec_lists(command, program);
  DescriptorPlan fds;
  plan_descriptors(command, fds);
  const std::string cwd =
      command.working_directory ? command.working_directory->string() : std::string();
  auto [error_read, error_write] = make_pipe();

  ChildPlan plan{
      .program = program.c_str(),
      .argv = lists.argv.data(),
      .envp = lists.envp.data(),
      .cwd = command.working_directory ? cwd.c_str() : nullptr,
      .pid_slot = lists.pid_slot,
      .stdio = {fds.stdio[0], fds.stdio[1], fds.stdio[2]},
      .pass = command.pass_fds.data(),
      .pass_count = command.pass_fds.size(),
      .scratch = fds.scratch.data(),
      .keep = fds.keep.data(),
      .keep_count = fds.keep.size(),
      .high = fds.high,
      .error_pipe = error_write.get(),
      .new_group = command.new_process_group,
      .close_limit = close_limit(),
      .set_nofile = false,
      .nofile = {},
      .death_signal = command.parent_death_signal.value_or(0),
      .parent = ::getpid(),
  };
  if (rlim_t soft = children_nofile.load(); soft != 0 && ::getrlimit(RLIMIT_NOFILE, &plan.nofile) == 0) {
    plan.nofile.rlim_cur = soft;
    plan.set_nofile = true;
  }
  pid_t pid = fork_child(plan);
  if (pid < 0) throw sys_error(errno, "failed to run {}: fork", program);
  error_write.reset();
  fds.release_child_ends();

  // Set the group from this side too, so kill() reaches the group even if the child has not
  // run yet. It fails harmlessly once the child has exec'd (it did it itself by then).
  if (command.new_process_group) ::setpgid(pid, pid);

  Child child;
  child.stdin_ = std::move(fds.parent_ends[0]);
  child.stdout_ = std::move(fds.parent_ends[1]);
  child.stderr_ = std::move(fds.parent_ends[2]);
  child.pid_ = pid;
  child.own_group_ = command.new_process_group;
  child.kill_on_drop_ = command.kill_on_drop;
  // No one else reaps our children, so the pid cannot have been reused yet.
  child.pidfd_.reset(pidfd_open(pid));
  if (!child.pidfd_) {
    int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    child.pid_ = -1;
    throw sys_error(e, "opening a pidfd for {}", program);
  }

  // The error pipe closes on a successful exec; otherwise it carries why the child failed.
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(error_read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof failure) {
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(child.pidfd_.get()), &info, WEXITED);
    child.status_ = from_siginfo(info);
    std::string message =
        failure.stage == stage_chdir
            ? fmt::format("failed to run {}: changing directory to {}: {}", program, cwd,
                          errno_text(failure.error))
            : fmt::format("failed to run {}: {}", program, errno_text(failure.error));
    throw SpawnError(failure.error, std::move(message), where);
  }
  return child;
}

// ---------------------------------------------------------------------------------------
// Child handle

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      own_group_(other.own_group_),
      kill_on_drop_(other.kill_on_drop_),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release_to_reaper(kill_on_drop_);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    own_group_ = other.own_group_;
    kill_on_drop_ = other.kill_on_drop_;
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() { release_to_reaper(kill_on_drop_); }

void Child::release_to_reaper(bool kill_first) noexcept {
  if (pid_ > 0 && !status_ && pidfd_) {
    if (kill_first) {
      try {
        kill(SIGKILL);
      } catch (...) {
      }
    }
    bool reaped = false;
    try {
      reaped = try_wait().has_value();
    } catch (...) {
    }
    if (!reaped) {
      try {
        Reaper::instance().adopt(std::move(pidfd_));
      } catch (...) {
        // Without a reaper thread the child stays a zombie until we exit; nothing better to do.
      }
    }
  }
  pid_ = -1;
  pidfd_.reset();
  status_.reset();
}

void Child::detach() noexcept { release_to_reaper(/* kill_first = */ false); }

std::optional<ExitStatus> Child::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) < 0) {
    throw sys_error(errno, "waiting for process {}", pid_);
  }
  if (info.si_pid == 0) return std::nullopt;
  status_ = from_siginfo(info);
  return status_;
}

void Child::kill(int signal) {
  if (pid_ <= 0 || status_) return;
  if (own_group_ && ::kill(-pid_, signal) == 0) return;
  if (pidfd_send_signal(pidfd_.get(), signal) < 0 && errno != ESRCH) {
    throw sys_error(errno, "sending signal {} to process {}", signal, pid_);
  }
}

asio::awaitable<ExitStatus> Child::wait() {
  if (status_) co_return *status_;
  if (pid_ <= 0) throw report("waiting for a process that is not running");
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor pidfd(executor, pidfd_.duplicate().release());
  auto token = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    if (auto status = try_wait()) co_return *status;
    // The reactor reports readiness as an edge; an exit that happens before the wait is
    // queued would be missed, so look again (without reaping) once it is queued.
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [&](auto handler) {
          pidfd.async_wait(asio::posix::descriptor_base::wait_read, std::move(handler));
          siginfo_t info{};
          if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info,
                       WEXITED | WNOHANG | WNOWAIT) == 0 &&
              info.si_pid != 0) {
            pidfd.cancel();
          }
        },
        token);
    if (auto status = try_wait()) co_return *status;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  }
}

// ---------------------------------------------------------------------------------------
// Captured runs

namespace {

asio::awaitable<void> read_all(asio::posix::stream_descriptor& from, std::string& into) {
  char buffer[16384];
  for (;;) {
    auto [ec, n] =
        co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    into.append(buffer, n);
    if (ec == asio::error::eof) co_return;
    if (ec) throw boost::system::system_error(ec, "reading the output of a child");
  }
}

asio::awaitable<void> collect(Child& child, asio::posix::stream_descriptor& out,
                              asio::posix::stream_descriptor& err, Captured& captured) {
  std::vector<asio::awaitable<void>> reads;
  reads.push_back(read_all(out, captured.stdout_text));
  reads.push_back(read_all(err, captured.stderr_text));
  co_await runtime::join_all(std::move(reads));
  captured.status = co_await child.wait();
}

}  // namespace

asio::awaitable<Captured> run_captured(Command command, std::optional<std::chrono::milliseconds> timeout,
                                       std::shared_ptr<const runtime::Clock> clock) {
  command.stdout_mode = Stdio::pipe;
  command.stderr_mode = Stdio::pipe;
  Child child = spawn(command);
  child.take_stdin();  // a piped stdin gets end-of-file at once
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(executor, child.take_stdout().release());
  asio::posix::stream_descriptor err(executor, child.take_stderr().release());
  Captured captured;
  if (!timeout) {
    co_await collect(child, out, err, captured);
    co_return captured;
  }
  // A failed read ends the wait with its error; only the clock makes a time-out.
  auto collected =
      co_await runtime::with_timeout(collect(child, out, err, captured), *timeout, std::move(clock));
  if (!collected) {
    captured.timed_out = true;
    child.kill(SIGKILL);
    captured.status = co_await child.wait();
  }
  co_return captured;
}

asio::awaitable<Captured> run_capturing_stdout(Command command) {
  command.stdout_mode = Stdio::pipe;
  Child child = spawn(command);
  child.take_stdin();
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(executor, child.take_stdout().release());
  Captured captured;
  co_await read_all(out, captured.stdout_text);
  captured.status = co_await child.wait();
  co_return captured;
}

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "/bin:/usr/bin";
  for (;;) {
    const std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry is the current directory, as execvp reads it.
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

std::string describe(const Captured& captured) {
  return fmt::format("{}{}\nstdout:\n{}\nstderr:\n{}", captured.status,
                     captured.timed_out ? " (timed out)" : "", captured.stdout_text,
                     captured.stderr_text);
}

OpenFileLimits raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) throw sys_error(errno, "reading the limit on open files");
  OpenFileLimits out{limit.rlim_cur, limit.rlim_cur};
  if (limit.rlim_cur == limit.rlim_max) return out;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) throw sys_error(errno, "raising the limit on open files");
  rlim_t expected = 0;
  children_nofile.compare_exchange_strong(expected, before);
  out.now = limit.rlim_cur;
  return out;
}

}  // namespace quorveld::process

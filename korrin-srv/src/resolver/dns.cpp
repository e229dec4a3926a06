/*
 * Looks up SRV records with c-ares and turns the raw answer into records with an expiry time.
 * DnsResolver::create configures one prototype channel; a lookup then runs on a blocking-pool
 * thread, where blocking_lookup copies the prototype, drives the copy with poll() and passes the
 * bytes on_answer saved to parse_srv_answer. The prototype is the state lookups share, and its
 * mutex is held just while it is copied, so slow lookups do not hold each other up. Failures come
 * back as ResolverError values, marked when no name server answered.
 */
#include "korrin_srv/resolver/dns.hpp"

#include <ares.h>
#include <arpa/nameser.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>

#include "base/format.hpp"
#include "base/report.hpp"
#include "runtime/runtime.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("korrin_srv::resolver");

namespace quorveld::korrin_srv {

namespace {

std::once_flag g_library_init;
// Kept beside the once flag because the initialisation runs a single time: later create calls must
// report the same failure.
int g_library_status = ARES_SUCCESS;

ResolverError ares_failure(std::string_view what, int status) {
  return ResolverError{fmt::format("{}: {}", what, ares_strerror(status))};
}

// DNS integers are big-endian: the bytes 0x01 0xBB give 443.
std::uint16_t read16(const unsigned char* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t read32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Expands the (possibly compressed) name at `at`; returns its length in the message.
bool expand_name(const unsigned char* at, const unsigned char* data, std::size_t size,
                 std::string& out, long& length) {
  char* name = nullptr;
  if (ares_expand_name(at, data, static_cast<int>(size), &name, &length) != ARES_SUCCESS)
    return false;
  out = name;
  // The text was allocated by c-ares and must go back through its own free function, so it is
  // copied out first.
  ares_free_string(name);
  return true;
}

}  // namespace

boost::system::result<RawSrvAnswer, ResolverError> parse_srv_answer(const unsigned char* data,
                                                                    std::size_t size) {
  auto malformed = [] { return ResolverError{"malformed DNS answer"}; };
  // The fixed header must be there before the two counts at offsets 4 and 6 are read.
  if (size < HFIXEDSZ) return malformed();
  const unsigned questions = read16(data + 4);
  const unsigned answers = read16(data + 6);
  const unsigned char* p = data + HFIXEDSZ;
  const unsigned char* end = data + size;
  std::string name;
  long length = 0;
  for (unsigned i = 0; i < questions; ++i) {
    if (!expand_name(p, data, size, name, length)) return malformed();
    p += length + QFIXEDSZ;
    if (p > end) return malformed();
  }
  RawSrvAnswer out;
  bool first = true;
  for (unsigned i = 0; i < answers; ++i) {
    if (!expand_name(p, data, size, name, length)) return malformed();
    p += length;
    // Comparing the bytes left, rather than a pointer moved ahead, keeps p inside the message
    // until the fixed fields, and below the record data, are known to fit.
    if (end - p < RRFIXEDSZ) return malformed();
    const std::uint16_t type = read16(p);
    const std::uint16_t klass = read16(p + 2);
    const std::uint32_t ttl = read32(p + 4);
    const std::uint16_t rdlength = read16(p + 8);
    p += RRFIXEDSZ;
    if (end - p < rdlength) return malformed();
    // Other records, such as a CNAME on the way to the answer, are stepped over by rdlength and
    // have no say in the TTL.
    if (type == T_SRV && klass == C_IN) {
      // Three 16-bit fields take 6 bytes and the shortest name, the root, takes 1.
      if (rdlength < 7) return malformed();
      SrvRecord record;
      record.priority = read16(p);
      record.weight = read16(p + 2);
      record.port = read16(p + 4);
      // The whole message is passed because a compressed target points back into it. The length
      // returned here is not used: p moves on by rdlength.
      if (!expand_name(p + 6, data, size, record.target, length)) return malformed();
      // c-ares writes names without the final dot; SRV targets are absolute.
      if (record.target.empty() || record.target.back() != '.') record.target += '.';
      out.records.push_back(std::move(record));
      // The set lives as long as its shortest record: TTLs of 300 and 60 give 60. The first record
      // sets the value, so the initial one does not enter the minimum.
      out.min_ttl = first ? ttl : std::min(out.min_ttl, ttl);
      first = false;
    }
    p += rdlength;
  }
  return out;
}

// Holds the configured channel that lookups copy; no query runs on it. Jobs share ownership, so it
// outlives a DnsResolver destroyed while a lookup is under way.
struct DnsResolver::Impl {
  std::mutex mutex;
  ares_channel prototype = nullptr;
  DnsResolverOptions options;

  ~Impl() {
    if (prototype) ares_destroy(prototype);
  }
};

namespace {

struct Query {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<unsigned char> answer;
};

void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* query = static_cast<Query*>(arg);
  query->done = true;
  query->status = status;
  // The buffer belongs to c-ares and is valid only during this callback, so the bytes are copied.
  if (status == ARES_SUCCESS && abuf && alen > 0) query->answer.assign(abuf, abuf + alen);
}

// One lookup on its own channel (a c-ares channel is not safe for concurrent use), driven
// by poll() on a blocking-pool thread until it answers or the deadline passes.
SrvLookup blocking_lookup(const std::shared_ptr<DnsResolver::Impl>& impl, const std::string& name) {
  ares_channel channel = nullptr;
  {
    std::lock_guard lock(impl->mutex);
    int status = ares_dup(&channel, impl->prototype);
    if (status != ARES_SUCCESS) return ares_failure("creating a DNS channel", status);
  }
  // Taken before the query is sent, so the expiry counted from it is never later than the TTL
  // allows.
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + impl->options.deadline;
  Query query;
  // c-ares may call on_answer before this returns, and the loop is then skipped. It holds a
  // pointer to the local query, so the channel must be destroyed before this function returns.
  ares_search(channel, name.c_str(), C_IN, T_SRV, &on_answer, &query);
  while (!query.done) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ares_cancel(channel);  // calls on_answer with ARES_ECANCELLED
      if (!query.done) query.done = true, query.status = ARES_ETIMEOUT;
      // Cancelling was our way to end at the deadline, so it is reported as a timeout; that also
      // marks the error as no answer below.
      if (query.status == ARES_ECANCELLED) query.status = ARES_ETIMEOUT;
      break;
    }
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events == 0) continue;
      fds[count++] = pollfd{sockets[i], events, 0};
    }
    auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    timeval max{static_cast<time_t>(remaining.count() / 1000000),
                static_cast<suseconds_t>(remaining.count() % 1000000)};
    timeval tv{};
    // Gives the sooner of c-ares's next retry and the time left, so poll() does not sleep past the
    // deadline.
    timeval* wait = ares_timeout(channel, &max, &tv);
    // Rounds up to whole milliseconds: 400 microseconds become 1, where rounding down would give 0
    // and make the loop spin.
    int timeout_ms = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    int ready = ::poll(fds, count, timeout_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      // Without sockets this only handles expired attempts, which lets c-ares retry or move to
      // another server. An interrupted poll() comes here too and simply goes round again.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Errors and hang-ups are passed as readable, so that c-ares meets the failure when it
      // reads.
      ares_socket_t r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
      if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel, r, w);
    }
  }
  ares_destroy(channel);
  if (!query.done) return ResolverError{fmt::format("SRV lookup of {} failed", name)};
  if (query.status != ARES_SUCCESS)
    return ResolverError{
        // A timeout or a refused connection means that no server answered, and SrvClient::execute
        // then gives up without trying the fallback. Other statuses, such as a name that does not
        // exist, leave the fallback in play.
        fmt::format("SRV lookup of {} failed: {}", name, ares_strerror(query.status)),
        query.status == ARES_ETIMEOUT || query.status == ARES_ECONNREFUSED};
  auto parsed = parse_srv_answer(query.answer.data(), query.answer.size());
  if (!parsed) return parsed.error();
  // A well-formed answer may hold no SRV record; its TTL was then never set, so it must not become
  // an expiry.
  if (parsed->records.empty())
    return ResolverError{fmt::format("no SRV records found for {}", name)};
  return SrvAnswer{std::move(parsed->records),
                   started + std::chrono::seconds(parsed->min_ttl)};
}

bool readable(const std::filesystem::path& path, std::string& why) {
  std::ifstream in(path);
  if (in) return true;
  why = fmt::format("cannot read {}: {}", path.native(), errno_text(errno));
  return false;
}

}  // namespace

boost::system::result<std::shared_ptr<DnsResolver>, ResolverError> DnsResolver::create(
    DnsResolverOptions options) {
  std::call_once(g_library_init, [] { g_library_status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (g_library_status != ARES_SUCCESS)
    return ares_failure("initialising the DNS library", g_library_status);

  auto impl = std::make_shared<Impl>();
  impl->options = options;
  std::string resolv_conf = options.resolv_conf.native();
  std::optional<std::string> servers = options.servers;
  std::string why;
  // The file matters only when no servers were given. If it cannot be read, the loopback servers
  // are set explicitly below and c-ares is pointed at an empty file instead.
  if (!servers && !readable(options.resolv_conf, why)) {
    QV_DEBUG("Failed to load resolv.conf settings, asking the local name server",
             field("e", why));
    servers = "127.0.0.1,::1";
    resolv_conf = "/dev/null";
  }
  ares_options opts{};
  opts.timeout = static_cast<int>(options.attempt_timeout.count());
  opts.tries = options.tries;
  opts.resolvconf_path = resolv_conf.data();
  // c-ares reads just the option fields named in this mask, so a new field in opts needs its flag
  // here.
  int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_RESOLVCONF;
  int status = ares_init_options(&impl->prototype, &opts, mask);
  if (status != ARES_SUCCESS) {
    // Keeps ~Impl from destroying a channel that was not set up.
    impl->prototype = nullptr;
    return ares_failure("initialising the DNS resolver", status);
  }
  // Must follow the initialisation, since it replaces the servers that c-ares took from its
  // configuration.
  if (servers) {
    status = ares_set_servers_ports_csv(impl->prototype, servers->c_str());
    if (status != ARES_SUCCESS) return ares_failure("setting the name servers", status);
  }
  return std::make_shared<DnsResolver>(std::move(impl));
}

DnsResolver::~DnsResolver() = default;

boost::asio::awaitable<SrvLookup> DnsResolver::get_srv_records_unordered(std::string name) {
  // The job owns the name and a share of impl_, so it needs neither this object nor the caller's
  // string while it waits on the pool thread.
  auto job = [impl = impl_, name = std::move(name)] { return blocking_lookup(impl, name); };
  SrvLookup lookup = co_await runtime::spawn_blocking(std::move(job));
  co_return lookup;
}

}  // namespace quorveld::korrin_srv

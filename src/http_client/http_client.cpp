/*
 * Sends HTTP requests through libcurl's multi interface on an Asio executor and gives the awaiting
 * coroutine a response or a typed transport error. Each request becomes a Transfer: prepare fills
 * its easy handle, start queues it on the strand, and curl's callbacks gather head and body until
 * the transfer ends, its result is set and complete resumes the caller. Multi holds the sockets,
 * the timer and the running transfers, and works on them from its strand. Pending waits keep Multi
 * alive, so the client has to call shutdown when it goes.
 */
#include "http_client/http_client.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "base/ascii.hpp"
#include "base/atomic_file.hpp"
#include "base/secret.hpp"

namespace quorveld::http {

namespace asio = boost::asio;
using boost::system::error_code;

// ---------------------------------------------------------------------------------------
// Headers

namespace {
// Strips blanks from both ends and line endings from the right, since curl passes header lines
// with their CRLF: " text/html\r\n" becomes "text/html". The result is a view into s, so it must
// not outlive the buffer behind it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}
}  // namespace

Headers::Headers(const Headers&) = default;
Headers& Headers::operator=(const Headers& other) {
  // Assigning an object to itself must skip the wipe, which would otherwise destroy the values
  // about to be copied.
  if (this != &other) {
    // The old values are wiped first because the vector assignment may free or overwrite their
    // strings, after which the bytes could no longer be reached.
    for (auto& f : fields_) secret_wipe(f.second);
    fields_ = other.fields_;
  }
  return *this;
}
Headers::Headers(Headers&&) noexcept = default;
Headers& Headers::operator=(Headers&& other) noexcept {
  if (this != &other) {
    for (auto& f : fields_) secret_wipe(f.second);
    fields_ = std::move(other.fields_);
  }
  return *this;
}
Headers::~Headers() {
  for (auto& f : fields_) secret_wipe(f.second);
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// Replaces every field of that name, whatever its case, by a single one at the end of the list, so
// an existing field loses its place in the order. The removal comes first because the name is then
// moved into add.
void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](Field& f) {
    if (!ascii_iequals(f.first, name)) return false;
    // Wiped inside the predicate, before erase_if moves later fields over this one.
    secret_wipe(f.second);
    return true;
  });
}

// The view points into the stored string, so changing or destroying these headers can leave it
// dangling. A field with an empty value gives an empty view, distinct from the nullopt for an
// absent name.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (ascii_iequals(f.first, name)) return f.second;
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& f : fields_) {
    if (ascii_iequals(f.first, name)) values.emplace_back(f.second);
  }
  return values;
}

// The codes with a phrase in the IANA status code registry; 306 and 418 are registered as
// unused and so have none.
std::string status_text(int status) {
  std::string_view phrase;
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 103: phrase = "Early Hints"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non-Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 425: phrase = "Too Early"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: phrase = "<unknown status code>"; break;
  }
  return fmt::format("{} {}", status, phrase);
}

// ---------------------------------------------------------------------------------------
// Errors

std::string_view to_string(TransportErrorKind kind) noexcept {
  switch (kind) {
    case TransportErrorKind::timed_out: return "timed out";
    case TransportErrorKind::no_socket: return "no socket";
    case TransportErrorKind::connection_refused: return "connection refused";
    case TransportErrorKind::permission_denied: return "permission denied";
    case TransportErrorKind::connect_failed: return "connection failed";
    case TransportErrorKind::resolve_failed: return "name resolution failed";
    case TransportErrorKind::tls: return "TLS failure";
    case TransportErrorKind::too_many_redirects: return "too many redirects";
    case TransportErrorKind::bad_request: return "bad request";
    case TransportErrorKind::io: return "connection broken";
    case TransportErrorKind::other: return "transfer failed";
  }
  return "transfer failed";
}

namespace {

// Maps a curl failure to an error kind. The errno is kept in every case but refines the kind just
// for a failed connect, and the message is taken as it comes, with the method and URL already in
// it.
TransportError classify(CURLcode code, long os_errno, std::string message) {
  TransportError error;
  error.message = std::move(message);
  error.os_errno = static_cast<int>(os_errno);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      error.kind = TransportErrorKind::timed_out;
      break;
    case CURLE_COULDNT_CONNECT:
      // For a Unix socket, ENOENT means that the socket path does not exist; an errno of 0 or one
      // not listed falls to connect_failed.
      switch (os_errno) {
        case ENOENT: error.kind = TransportErrorKind::no_socket; break;
        case ECONNREFUSED: error.kind = TransportErrorKind::connection_refused; break;
        case EACCES:
        case EPERM: error.kind = TransportErrorKind::permission_denied; break;
        default: error.kind = TransportErrorKind::connect_failed; break;
      }
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      error.kind = TransportErrorKind::resolve_failed;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      error.kind = TransportErrorKind::tls;
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      error.kind = TransportErrorKind::too_many_redirects;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      error.kind = TransportErrorKind::bad_request;
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WEIRD_SERVER_REPLY:
      error.kind = TransportErrorKind::io;
      break;
    default:
      error.kind = TransportErrorKind::other;
      break;
  }
  return error;
}

void curl_global() {
  // Thread-safe once; never cleaned up, as other threads may still hold handles at exit.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) throw report("initialising libcurl: {}", curl_easy_strerror(rc));
}

// ---------------------------------------------------------------------------------------
// One transfer

struct Transfer {
  explicit Transfer(Request r) : request(std::move(r)) {}
  ~Transfer() {
    // The easy handle goes first, since it refers to the header list and the error buffer; by now
    // it must have been removed from the multi handle.
    if (easy != nullptr) curl_easy_cleanup(easy);
    // The header list may hold credentials.
    for (curl_slist* item = header_list; item != nullptr; item = item->next) {
      secure_wipe(item->data, std::strlen(item->data));
    }
    curl_slist_free_all(header_list);
  }
  // Curl and its callbacks hold plain pointers to this object and its buffers, so it has to stay
  // at one address; a shared_ptr in transfers_ holds it while it runs.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Request request;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  Response response;
  std::vector<Headers::Field> raw_headers;
  // The status of the last final answer whose head ended (its empty line), else 0.
  int head_status = 0;
  // Set once a connection is made or reused, just before the request goes out on it.
  bool connected = false;
  char error_buffer[CURL_ERROR_SIZE] = {};
  // Set before complete is called, except on cancellation, where the caller gets an error code
  // instead.
  std::optional<Result> result;
  // Set while the transfer runs: the waiting coroutine's completion and its work guard.
  // Optional because Boost 1.81's any_completion_handler move-assignment recurses forever:
  // only ever construct it (emplace) and move-construct out of it.
  std::optional<asio::any_completion_handler<void(error_code)>> handler;
  // Tracks outstanding work on the caller's executor, so its context does not run out of work
  // while curl has the request.
  asio::any_io_executor work;
  bool added = false;
  // Lets add drop a transfer whose cancellation reached the strand first.
  bool cancelled = false;
  // The request's time-out, and the timer that holds the transfer to it.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<asio::steady_timer> overdue;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->response.body.append(data, size * count);
  return size * count;
}

// Returning CURL_PREREQFUNC_OK lets the request go out; the flag lets an error tell a failure
// before the connection from one after it.
int on_connected(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

// Called by curl once per header line, status lines and the closing empty line included. For
// "Content-Type: text/html\r\n" the split at the first colon stores "Content-Type" and
// "text/html". A line that fits no case is ignored, but the full count is still returned, as any
// other would make curl abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim 1xx): keep only the last one's fields.
    t->raw_headers.clear();
    t->head_status = 0;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // Interim answers leave head_status at 0: after a 100 and then a 200 the field ends at 200,
    // while a connection closed after the 100 is reported by finish as an error.
    if (status >= 200) t->head_status = static_cast<int>(status);
  } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // Obsolete line folding continues the previous field.
    if (!t->raw_headers.empty()) {
      t->raw_headers.back().second += ' ';
      t->raw_headers.back().second += trim(line);
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->raw_headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

// ---------------------------------------------------------------------------------------
// The multi handle, driven by Asio: curl names the sockets and the time-out it wants
// watched; readiness and expiry go back to curl_multi_socket_action. Everything touching
// curl runs on one strand.

// How long after its time-out a transfer that libcurl has not ended is ended by us.
constexpr auto kOverdueGrace = std::chrono::seconds(1);

class Multi : public std::enable_shared_from_this<Multi> {
 public:
  Multi(asio::any_io_executor executor, ClientOptions options)
      : strand_(asio::make_strand(executor)), timer_(strand_), options_(std::move(options)) {
    curl_global();
    multi_ = curl_multi_init();
    if (multi_ == nullptr) throw report("creating a libcurl multi handle");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
    // Curl keeps this as a plain pointer for its callbacks, so a Multi cannot be copied, and the
    // multi handle must be cleaned up before the object's members go.
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    if (options_.extra_ca_pem) load_trust_roots();
  }

  ~Multi() {
    for (auto& [easy, t] : transfers_) curl_multi_remove_handle(multi_, easy);
    transfers_.clear();
    // The cleanup closes pooled connections through on_close, which looks them up in sockets_, so
    // the map must still be whole here.
    curl_multi_cleanup(multi_);
    // What is left belongs to curl, and releasing it keeps the descriptors' destructors from
    // closing those numbers.
    for (auto& [fd, socket] : sockets_) forget(*socket);
  }

  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  // Builds the easy handle; a result when the request fails before anything is sent.
  std::optional<Result> prepare(Transfer& t);

  template <class Handler>
  void start(std::shared_ptr<Transfer> t, Handler&& handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    t->work = asio::prefer(asio::get_associated_executor(handler, strand_),
                           asio::execution::outstanding_work.tracked);
    t->handler.emplace(std::forward<Handler>(handler));
    if (slot.is_connected()) {
      // May run after completion too: the strand side checks that the transfer still runs.
      slot.assign([weak = std::weak_ptr<Transfer>(t), self = shared_from_this()](
                      asio::cancellation_type) {
        // The signal may be emitted on another thread, so the work moves to the strand. The weak
        // pointer keeps the slot from holding on to a finished transfer.
        asio::post(self->strand_, [weak, self] {
          if (auto t = weak.lock()) self->cancel(t);
        });
      });
    }
    // Posted after the slot is set; a cancellation may therefore reach the strand before add,
    // which then finds cancelled set.
    asio::post(strand_, [t = std::move(t), self = shared_from_this()]() mutable {
      self->add(std::move(t));
    });
  }

  // The client is gone: transfers in flight run to their end (their callers hold us), then
  // nothing more is watched, so no pending handler keeps this object alive.
  void shutdown() {
    // Going through the strand puts this behind any transfer queued earlier by start, so that one
    // is counted when idleness is judged.
    asio::post(strand_, [self = shared_from_this()] {
      self->closing_ = true;
      self->stop_watching_if_idle();
    });
  }

 private:
  struct Socket {
    explicit Socket(asio::strand<asio::any_io_executor>& strand) : descriptor(strand) {}
    // Watches a descriptor it does not own; forget must release it before destruction, which would
    // otherwise close curl's socket.
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_*
    bool reading = false;
    bool writing = false;
    bool closed = false;
  };

  void load_trust_roots();

  void stop_watching_if_idle() {
    if (!closing_ || !transfers_.empty()) return;
    timer_.cancel();
    for (auto& [fd, socket] : sockets_) {
      // Cleared before the cancel, so that the aborted waits find nothing wanted and do not arm
      // themselves again.
      socket->wanted = 0;
      error_code ignored;
      socket->descriptor.cancel(ignored);
    }
  }

  void add(std::shared_ptr<Transfer> t) {
    // Here cancel has already completed the caller's wait, so the request is not sent at all.
    if (t->cancelled) return;
    // Registered first: curl calls back into us (timer, sockets) from inside add_handle.
    transfers_.emplace(t->easy, t);
    // Nothing is sent yet: curl asks for a prompt time-out through on_timer, and the handler of
    // that timer drives the first step.
    CURLMcode rc = curl_multi_add_handle(multi_, t->easy);
    if (rc != CURLM_OK) {
      transfers_.erase(t->easy);
      t->result.emplace(boost::system::in_place_error,
                        TransportError{{},
                                       TransportErrorKind::other,
                                       fmt::format("{} {}: {}", t->request.method, t->request.url,
                                                   curl_multi_strerror(rc)),
                                       0});
      complete(*t, {});
      return;
    }
    t->added = true;
    watch_deadline(t);
  }

  // libcurl enforces the time-out itself, but has been seen to lose a transfer's timer
  // (curl_multi_timeout() saying there is none while the transfer waits on a silent peer),
  // leaving it waiting for good. A timer of our own, a little after curl's, ends it.
  void watch_deadline(const std::shared_ptr<Transfer>& t) {
    if (!t->timeout) return;
    const auto started = std::chrono::steady_clock::now();
    // With a time-out of 5000 ms this fires 6000 ms after the transfer was added; curl's own
    // time-out normally ends it first.
    t->overdue.emplace(strand_, started + *t->timeout + kOverdueGrace);
    t->overdue->async_wait([weak = std::weak_ptr<Transfer>(t), self = shared_from_this(), started](error_code ec) {
      auto t = weak.lock();
      // The timer is cancelled by complete, but an expiry already queued arrives without an error;
      // added being false then shows that the transfer has ended.
      if (ec || !t || !t->added) return;
      self->take_out(*t);
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      t->result.emplace(boost::system::in_place_error,
                        TransportError{{},
                                       TransportErrorKind::timed_out,
                                       fmt::format("{} {}: timed out after {} ms", t->request.method,
                                                   t->request.url, waited.count()),
                                       t->head_status, t->connected});
      self->complete(*t, {});
      self->stop_watching_if_idle();
    });
  }

  void cancel(const std::shared_ptr<Transfer>& t) {
    t->cancelled = true;
    // No handler means that complete has already run and the late cancellation has nothing to end.
    if (!t->handler) return;
    if (t->added) take_out(*t);
    complete(*t, asio::error::operation_aborted);
    stop_watching_if_idle();
  }

  // The transfer leaves the multi handle; it keeps its easy handle and what it received.
  void take_out(Transfer& t) {
    curl_multi_remove_handle(multi_, t.easy);
    transfers_.erase(t.easy);
    t.added = false;
  }

  // Hands the outcome to the waiting caller once; except on cancellation, the result must be set
  // by then. The handler is moved out and reset, which is the mark cancel looks for. It runs
  // through a post on its own executor, so the caller's code cannot re-enter curl from here.
  void complete(Transfer& t, error_code ec) {
    if (t.overdue) t.overdue->cancel();
    asio::any_completion_handler<void(error_code)> handler(std::move(*t.handler));
    t.handler.reset();
    auto work = std::move(t.work);
    auto executor = work;
    asio::post(executor, [handler = std::move(handler), work = std::move(work), ec]() mutable {
      std::move(handler)(ec);
    });
  }

  void drain_messages() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = transfers_.find(msg->easy_handle);
      if (it == transfers_.end()) continue;
      // This copy keeps the transfer alive after take_out erases the map's entry.
      auto t = it->second;
      // Copied out before take_out, as removing the handle invalidates the message.
      CURLcode code = msg->data.result;
      take_out(*t);
      finish(*t, code);
      complete(*t, {});
    }
    stop_watching_if_idle();
  }

  // Turns the end of a transfer into its result. It runs after the transfer has left the multi
  // handle but before its easy handle is cleaned up, since status, URL and errno are still read
  // from it.
  static void finish(Transfer& t, CURLcode code) {
    // libcurl takes a connection closed in the middle of the head for the end of a good
    // answer; no answer arrived.
    if (code == CURLE_OK && t.head_status == 0) {
      TransportError error;
      error.kind = TransportErrorKind::io;
      error.message =
          fmt::format("{} {}: the connection closed before the answer's head ended", t.request.method, t.request.url);
      error.connected = t.connected;
      t.result.emplace(boost::system::in_place_error, std::move(error));
      return;
    }
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      char* url = nullptr;
      curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
      t.response.status = static_cast<int>(status);
      if (url != nullptr) t.response.effective_url = url;
      for (auto& [name, value] : t.raw_headers) t.response.headers.add(std::move(name), std::move(value));
      t.result.emplace(std::move(t.response));
      return;
    }
    long os_errno = 0;
    curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
    // Curl's own text is more specific; the generic one serves when the buffer was left empty.
    std::string detail = t.error_buffer[0] != '\0' ? t.error_buffer : curl_easy_strerror(code);
    TransportError error = classify(code, os_errno, fmt::format("{} {}: {}", t.request.method, t.request.url, detail));
    error.head_status = t.head_status;
    error.connected = t.connected;
    t.result.emplace(boost::system::in_place_error, std::move(error));
  }

  // Reports an event on a socket, or an expiry as CURL_SOCKET_TIMEOUT, to curl. Such a call may
  // finish transfers, so the messages are drained each time. It must not be called from within a
  // curl callback.
  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    drain_messages();
  }

  // Keeps one wait per direction pending while curl wants that direction.
  void arm(const std::shared_ptr<Socket>& socket, curl_socket_t fd) {
    if (socket->closed) return;
    if ((socket->wanted & CURL_POLL_IN) && !socket->reading) {
      socket->reading = true;
      socket->descriptor.async_wait(
          asio::posix::descriptor_base::wait_read,
          asio::bind_executor(strand_, [self = shared_from_this(), socket, fd](error_code ec) {
            // Cleared before act, because curl may ask for new events from inside it, and
            // on_socket must then be able to arm a fresh wait.
            socket->reading = false;
            if (socket->closed) return;
            // An aborted wait is no event for curl; a direction curl has since dropped is not
            // reported either.
            if (ec != asio::error::operation_aborted && (socket->wanted & CURL_POLL_IN)) {
              self->act(fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
            }
            // Each wait fires once, so it is renewed while curl still wants the direction; if act
            // has already armed one, the flag makes this a no-op.
            self->arm(socket, fd);
          }));
    }
    if ((socket->wanted & CURL_POLL_OUT) && !socket->writing) {
      socket->writing = true;
      socket->descriptor.async_wait(
          asio::posix::descriptor_base::wait_write,
          asio::bind_executor(strand_, [self = shared_from_this(), socket, fd](error_code ec) {
            socket->writing = false;
            if (socket->closed) return;
            if (ec != asio::error::operation_aborted && (socket->wanted & CURL_POLL_OUT)) {
              self->act(fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
            }
            self->arm(socket, fd);
          }));
    }
  }

  // Stops watching without closing: the descriptor belongs to curl.
  static void forget(Socket& socket) {
    socket.closed = true;
    error_code ignored;
    socket.descriptor.cancel(ignored);
    // Gives up the number without closing it, so destroying the Socket later leaves curl's
    // descriptor open.
    socket.descriptor.release();
  }

  // Called by curl when the events it wants on fd change. It records them and arms waits without
  // calling back into curl, which must not be re-entered from here.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Multi*>(user);
    auto it = self->sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      // Forget it entirely: curl may close some sockets (its resolver's) without the close
      // callback, and a stale registration under a reused number would never fire.
      if (it != self->sockets_.end()) {
        forget(*it->second);
        self->sockets_.erase(it);
      }
      return 0;
    }
    if (it == self->sockets_.end()) {
      auto socket = std::make_shared<Socket>(self->strand_);
      error_code ec;
      socket->descriptor.assign(fd, ec);
      if (ec) return -1;
      it = self->sockets_.emplace(fd, std::move(socket)).first;
    }
    // With the client gone and nothing running, a new wait would keep this object alive for an
    // idle connection.
    if (self->closing_ && self->transfers_.empty()) return 0;
    it->second->wanted = what;
    self->arm(it->second, fd);
    return 0;
  }

 public:
  // curl closes its connections through here, so the reactor forgets a descriptor before
  // its number can be reused.
  static int on_close(void* user, curl_socket_t fd) {
    auto* self = static_cast<Multi*>(user);
    if (auto it = self->sockets_.find(fd); it != self->sockets_.end()) {
      forget(*it->second);
      self->sockets_.erase(it);
    }
    return ::close(fd);
  }

 private:
  // Curl has one time-out per multi handle, and each call replaces the last. A negative value
  // means none; 0 means at once, which still goes through the timer handler. Setting a new expiry
  // aborts the earlier wait, whose handler then does nothing.
  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Multi*>(user);
    if (timeout_ms < 0 || (self->closing_ && self->transfers_.empty())) {
      self->timer_.cancel();
      return 0;
    }
    // curl must not be re-entered from its own callback: act from the timer handler.
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait(
        asio::bind_executor(self->strand_, [self = self->shared_from_this()](error_code ec) {
          if (!ec) self->act(CURL_SOCKET_TIMEOUT, 0);
        }));
    return 0;
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  ClientOptions options_;
  CURLM* multi_ = nullptr;
  bool closing_ = false;
  std::string trust_roots_;  // system roots plus the extra one, when one is given
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  // Holds a reference to each running transfer, since curl knows it by bare pointers.
  std::map<CURL*, std::shared_ptr<Transfer>> transfers_;
};

void Multi::load_trust_roots() {
  // curl takes either a CA file or a PEM blob; to trust the system's roots and the extra
  // one, hand it both in one blob.
  std::string system_bundle;
  CURL* probe = curl_easy_init();
  char* path = nullptr;
  if (probe != nullptr && curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK &&
      path != nullptr) {
    // Without the system's roots only the extra one is trusted: fewer peers, never more.
    auto bundle = read_regular_file(path);
    if (auto* text = std::get_if<std::string>(&bundle)) system_bundle = std::move(*text);
  }
  // The path belongs to the probe, so it is read before this cleanup.
  if (probe != nullptr) curl_easy_cleanup(probe);
  trust_roots_ = system_bundle;
  // Without a line break, the last line of the system's PEM text would run into the first line of
  // the extra one and spoil both certificates.
  if (!trust_roots_.empty() && trust_roots_.back() != '\n') trust_roots_ += '\n';
  trust_roots_ += *options_.extra_ca_pem;
}

// Runs in the caller's coroutine before start, not on the strand, so it reads just the options and
// trust roots settled by the constructor and writes to this one transfer.
std::optional<Result> Multi::prepare(Transfer& t) {
  const Request& r = t.request;
  auto fail = [&](TransportErrorKind kind, std::string detail) {
    return std::optional<Result>(
        Result(boost::system::in_place_error,
               TransportError{{}, kind, fmt::format("{} {}: {}", r.method, r.url, detail), 0}));
  };

  using std::chrono::milliseconds;
  std::optional<milliseconds> total = r.timeout ? r.timeout : options_.default_timeout;
  if (r.deadline) {
    // Rounded up, so 0.3 ms left counts as 1 ms rather than as passed. With a time-out of 30 s and
    // 12 s left to the deadline, the total becomes 12000 ms; with neither given, no overall limit
    // is set.
    auto left = std::chrono::ceil<milliseconds>(*r.deadline - std::chrono::steady_clock::now());
    if (left <= milliseconds(0)) return fail(TransportErrorKind::timed_out, "deadline has passed");
    total = total ? std::min(*total, left) : left;
  }

  t.easy = curl_easy_init();
  if (t.easy == nullptr) return fail(TransportErrorKind::other, "cannot create a transfer");
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Removing a transfer whose name lookup is still running would otherwise join the
  // resolver thread, holding a worker for the system resolver's full time-out.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_connected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Multi::on_close);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);

  // Method and body.
  if (r.method == "GET" && r.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (r.method == "POST" || !r.body.empty()) {
      // Curl does not copy this body, so it must stay unchanged in the transfer until the end; the
      // explicit size lets it contain zero bytes.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    }
    // POSTFIELDS makes the request a POST, so for a PUT the verb is replaced here; a DELETE
    // without a body is a GET with its verb replaced.
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }

  // Headers exactly as given: curl adds no form content type, no Expect: 100-continue and
  // no Accept.
  auto append = [&](const std::string& line) {
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  };
  for (const auto& [name, value] : r.headers) {
    // A line break would let one field become several, and a colon would shift where the name
    // ends. The error names the field but not the value, which may be a credential.
    if (name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return fail(TransportErrorKind::bad_request, fmt::format("invalid header field {}", name));
    }
    // In curl's list syntax "Name;" sends a field without a value, whereas "Name:" would remove
    // it.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    append(line);
    secret_wipe(line);
  }
  // A name with a colon and nothing after it tells curl to leave out the field it would add
  // itself.
  if (!r.headers.contains("Content-Type")) append("Content-Type:");
  if (!r.headers.contains("Expect")) append("Expect:");
  if (!r.headers.contains("Accept")) append("Accept:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  if (!r.headers.contains("User-Agent") && options_.user_agent) {
    curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent->c_str());
  }
  // Besides sending the field, this makes curl decode the body, so the response holds the decoded
  // bytes.
  if (r.accept_encoding) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, r.accept_encoding->c_str());

  // Limits.
  if (r.connect_timeout) {
    // Zero would select curl's default instead of the shortest limit, hence at least 1 ms.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, r.connect_timeout->count())));
  }
  if (total) {
    // Zero would mean no limit to curl, so a time-out of 0 becomes 1 ms.
    const milliseconds timeout = std::max(milliseconds(1), *total);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    t.timeout = timeout;
  }

  // Redirects. Credentials never follow a redirect to another host or port.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, r.max_redirects)));
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);

  // Where to connect.
  if (r.unix_socket) {
    // The socket path takes precedence, and the client-wide proxy is not used then.
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, r.unix_socket->c_str());
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  } else if (options_.proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, options_.proxy->c_str());
  }
  if (!trust_roots_.empty()) {
    // NOCOPY leaves the bytes in trust_roots_, which must not change or go while transfers use
    // them.
    curl_blob blob{const_cast<char*>(trust_roots_.data()), trust_roots_.size(),
                   CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }
  return std::nullopt;
}

class CurlClient final : public HttpClient {
 public:
  CurlClient(asio::any_io_executor executor, ClientOptions options)
      : multi_(std::make_shared<Multi>(std::move(executor), std::move(options))) {}
  // Pending waits on idle connections hold references to Multi, so dropping multi_ alone would not
  // free it.
  ~CurlClient() override { multi_->shutdown(); }

  // Not a coroutine itself: the returned task holds the transfer machinery, not the client,
  // so it may outlive the client.
  asio::awaitable<Result> send(Request request) override {
    return send_on(multi_, std::move(request));
  }

 private:
  static asio::awaitable<Result> send_on(std::shared_ptr<Multi> multi, Request request) {
    std::shared_ptr<Transfer> t = std::make_shared<Transfer>(std::move(request));
    std::optional<Result> result = multi->prepare(*t);
    if (!result) {
      // With as_tuple the error code arrives as a value. A cancelled transfer is the one case that
      // sets it, and it is thrown below, while transport failures come back inside the Result.
      auto token = asio::as_tuple(asio::use_awaitable);
      auto initiation = [multi, t](auto handler) { multi->start(t, std::move(handler)); };
      std::tuple<error_code> done =
          co_await asio::async_initiate<decltype(token), void(error_code)>(initiation, token);
      if (std::get<0>(done)) throw boost::system::system_error(std::get<0>(done));
      // The result was stored before complete posted the handler, so it can be read here although
      // it was written on the strand.
      result = std::move(t->result);
    }
    co_return std::move(*result);
  }

 private:
  std::shared_ptr<Multi> multi_;
};

}  // namespace

std::shared_ptr<HttpClient> make_http_client(asio::any_io_executor executor, ClientOptions options) {
  return std::make_shared<CurlClient>(std::move(executor), std::move(options));
}

}  // namespace quorveld::http

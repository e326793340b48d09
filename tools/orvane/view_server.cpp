// The viewer's server: one thread runs one Boost.Asio I/O context; every connection is a
// Session coroutine that first speaks HTTP (the page's files) and may then become a WebSocket.
//
// Invariants (all on the server's thread unless said otherwise):
// - A WebSocket session holds at most one frame waiting (pending_frame_) beside the one its
//   writer is writing. Offering a frame while one waits replaces it and counts a drop for that
//   session. So a page that reads slowly costs at most two frames of memory and never holds up
//   the publisher.
// - Publishers (any thread) never touch sessions: they leave the newest frame and status in the
//   hand-off slots under handoff_mutex and post one delivery at a time. A frame replaced in the
//   hand-off before delivery counts as dropped for every open WebSocket session.
// - A WebSocket write that has not finished after options.write_timeout closes its session: a
//   page that stopped reading holds its slot, and its two frames, no longer than that.
// - Every session counts against its client address in per_address while it lives; the accept
//   loop closes a new socket at once when its address or the whole server is at its limit.
// - stop() closes the acceptor and every socket on the server's thread; the coroutines then end
//   by themselves and the thread's run() returns, after which nothing touches the sessions.
#include "view_server.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "support/logging.h"
#include "view_assets.h"

namespace orvane::view {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constinit log::Logger kLog("orvane_view::server");

constexpr std::string_view kServerName = "orvane view";
// Nothing the page loads or connects to comes from elsewhere.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self'; img-src 'self' blob: data:; "
    "style-src 'self'; script-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";
// Bound of the command queue between queue_command() and take_commands(). When it is full the
// oldest entry goes, so the 65th command waiting pushes out the first.
constexpr size_t kMaxCommands = 64;
// Connections of any kind at once (page loads included); beyond it new ones are closed.
constexpr size_t kMaxSockets = 64;
// Time to write one HTTP answer.
constexpr auto kHttpWriteTimeout = 30s;
// A WebSocket that received nothing for this long is pinged, and closed after twice as long.
constexpr auto kWebSocketIdleTimeout = 60s;
// make_token() writes two hex digits per byte, so 16 bytes give a token of 32 characters.
constexpr size_t kTokenBytes = 16;

// Completion token for the co_await calls below: a failed operation fills `ec` instead of throwing
// into the coroutine. `ec` is held by reference and must outlive the await.
auto redirect(beast::error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

// Completion handler of the spawned coroutines. A null pointer means that the coroutine ended
// normally.
void log_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    kLog.error("viewer connection failed: {}", x.what());
  }
}

// Compares without regard to ASCII case, as host names need. The casts to unsigned char matter
// because std::tolower is undefined for negative values other than EOF.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// True when the whole text is a decimal number that fits 16 bits. "8080" and "0" pass; "" fails,
// "80x" stops before the end, "65536" is out of range for uint16_t, and "-1" is not accepted for
// an unsigned type.
bool is_port(std::string_view text) {
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// The value of `name` in the query of a request target, or nullopt.
std::optional<std::string_view> query_value(std::string_view target, std::string_view name) {
  // For "/ws?a=1&token=ab" the loop sees the pair "a=1", drops it with its '&', then returns "ab"
  // from "token=ab". The first match wins, a pair without '=' is passed over, and nothing is
  // percent-decoded. The result points into `target`, so it lives no longer than the request does.
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Compares in time that depends on the lengths only (every token has the same length), so the
// answer's timing tells nothing about how much of a guessed token was right.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered with OR and judged once after the loop. volatile keeps the compiler
  // from leaving the loop as soon as a difference is known.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(
        diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

// kTokenBytes from the kernel's CSPRNG (getrandom, else /dev/urandom), as hex digits.
Result<std::string> make_token() {
  std::array<unsigned char, kTokenBytes> bytes{};
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
  // adds up what came. Any other failure leaves `got` short and hands over to the device file.
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < bytes.size()) {
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    // Fills only the bytes still missing. A failed open gives a negative fd, which skips the loop
    // and ends in the error below.
    while (fd >= 0 && got < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (fd >= 0) ::close(fd);
  }
  if (got < bytes.size()) return fail("cannot make the viewer's access token: no random source");
  std::string hex;
  // The fixed width keeps leading zeros (0x0a becomes "0a"), so that the token always has the same
  // length, which equal_in_constant_time() counts on.
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// The page with the access token added to the addresses of its own files (viewer.js, ...), so
// the browser's requests for them carry it too.
std::string page_with_token(const Asset& page, std::string_view token) {
  std::string html(reinterpret_cast<const char*>(page.body.data()), page.body.size());
  for (const auto& a : assets()) {
    // The page itself is passed over: its path without the slash is empty, and the search text
    // would become ="" and hit every empty attribute.
    if (a.path == "/") continue;
    // The path "/viewer.js" turns ="viewer.js" into ="viewer.js?token=..." in the page. The
    // closing quote is part of the search, so an address must be written in double quotes, without
    // a leading slash or a query of its own, to be found. Each search resumes behind the text just
    // inserted.
    const std::string plain = fmt::format("=\"{}\"", a.path.substr(1));
    const std::string tokened = fmt::format("=\"{}?token={}\"", a.path.substr(1), token);
    for (auto at = html.find(plain); at != std::string::npos;
         at = html.find(plain, at + tokened.size())) {
      html.replace(at, plain.size(), tokened);
    }
  }
  return html;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host.starts_with('[')) {
    // For "[::1]:8080" the bracket closes at index 4, the rest ":8080" must be empty or a colon
    // with a valid port, and the three characters between the brackets are compared. Other
    // spellings of the IPv6 loopback address are not accepted.
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && is_port(rest.substr(1)))) return false;
    return host.substr(1, close - 1) == "::1";
  }
  // The first colon starts the port. An IPv6 address without brackets fails here, since "::1"
  // leaves ":1", which is no port.
  if (auto colon = host.find(':'); colon != std::string_view::npos) {
    if (!is_port(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  if (iequals(host, "localhost")) return true;
  boost::system::error_code ec;
  auto a = net::ip::make_address_v4(std::string(host), ec);
  return !ec && a.is_loopback();
}

// Declared ahead because Impl keeps shared pointers to sessions, while Session's methods need the
// complete Impl.
class Session;

// State shared by the server's thread, the publishers and the callers of ViewServer. What the
// sessions read without a lock (options, loopback, token, token_page) is written by start() before
// the thread exists and must stay unchanged afterwards. `ioc` must be declared before `acceptor`,
// which is constructed from it.
struct ViewServer::Impl {
  explicit Impl(ServerOptions o) : options(std::move(o)), acceptor(ioc) {}

  void deliver();
  void schedule_delivery_locked();
  void queue_command(std::string_view text);

  // Counts a refused request or connection and logs why (throttled: a flood of refusals costs
  // a few lines). `why` must not contain what the client sent as its token.
  template <typename... Args>
  void refuse(fmt::format_string<Args...> why, Args&&... args) {
    ++connections_refused;
    refusal_warnings.warn(kLog, why, std::forward<Args>(args)...);
  }

  ServerOptions options;
  net::io_context ioc{1};
  tcp::acceptor acceptor;
  std::thread thread;
  uint16_t port = 0;
  std::string url;
  bool loopback = true;    // listening on loopback: requests must name a loopback host
  std::string token;       // otherwise: requests must carry this token
  std::string token_page;  // the page with the token in its files' addresses

  // Server thread only.
  std::set<std::shared_ptr<Session>> sessions;
  // run() erases an entry when its count falls to 0, so the map does not grow with addresses that
  // have left.
  std::map<net::ip::address, uint32_t> per_address;  // open sessions by client address
  // Sessions past their WebSocket handshake; page loads are not counted. serve_websocket() alone
  // changes it.
  uint32_t websockets = 0;
  // Kept after delivery so that a page that connects later can be given the newest frame. Sessions
  // share the bytes through the pointer instead of copying them.
  std::shared_ptr<const std::vector<uint8_t>> last_frame;
  std::shared_ptr<const nlohmann::json> last_status;

  // Hand-off from publishers.
  std::mutex handoff_mutex;
  std::shared_ptr<const std::vector<uint8_t>> handoff_frame;
  // Frames overwritten in handoff_frame since the last delivery. deliver() takes the number
  // together with the frame that replaced them.
  uint64_t handoff_replaced = 0;
  std::optional<nlohmann::json> handoff_status;
  // True from posting deliver() until it has emptied the slots, so a burst of publishing queues
  // one handler and not one per frame.
  bool delivery_posted = false;
  // Guarded by handoff_mutex and set once by stop(). From then on publishing does nothing and
  // cpu_seconds() no longer touches the thread's handle.
  bool stopped = false;

  // Guards `commands`, which the server's thread fills and take_commands() empties from the
  // caller's thread.
  std::mutex commands_mutex;
  std::deque<Command> commands;

  // Atomic because stats() reads them from the caller's thread without a lock while the server's
  // thread or a publisher counts.
  std::atomic<uint64_t> connections{0}, open_connections{0}, frames_published{0}, frames_sent{0},
      frames_dropped{0}, commands_ignored{0}, connections_refused{0}, stalled_closed{0};
  log::Throttle command_warnings;
  log::Throttle refusal_warnings{10s, 3};
};

// One client connection. run() serves HTTP requests until the connection ends or is upgraded;
// after an upgrade the same coroutine reads commands while a second one, write_loop(), sends what
// the offer methods leave in the pending slots. Both run on the server's single thread, so the
// fields need no lock, but any of them may have changed after a co_await.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ViewServer::Impl& server, tcp::socket socket, net::ip::address peer)
      : server_(server),
        ws_(std::move(socket)),
        wake_(ws_.get_executor()),
        write_deadline_(ws_.get_executor()),
        peer_(peer) {}

  // Owns the session's bookkeeping: accept_loop() counted the address and stored the session, and
  // both are undone here once serving ends. `self` is held by the coroutine, so the session is
  // still alive after it has left the set.
  static net::awaitable<void> run(std::shared_ptr<Session> self) {
    co_await self->serve_http();
    self->close();
    auto& server = self->server_;
    if (auto it = server.per_address.find(self->peer_); it != server.per_address.end()) {
      if (--it->second == 0) server.per_address.erase(it);
    }
    server.sessions.erase(self);
  }

  bool is_websocket() const { return websocket_; }

  // A new frame for this page; `skipped` frames never reached the server's thread.
  void offer_frame(const std::shared_ptr<const std::vector<uint8_t>>& frame, uint64_t skipped) {
    // `skipped` frames count as offered and dropped at once. With 2 skipped and one frame still
    // waiting, offered_ grows by 3 and dropped_ by 3: the two skipped and the waiting one, which
    // the new frame replaces.
    offered_ += 1 + skipped;
    uint64_t dropped = skipped + (pending_frame_ ? 1 : 0);
    dropped_ += dropped;
    server_.frames_dropped += dropped;
    pending_frame_ = frame;
    wake_.cancel();
  }

  void offer_status(const nlohmann::json& status) {
    // Works on a copy, because the viewer's counts differ from session to session. A status still
    // waiting is overwritten and not counted as a drop, since a newer status replaces it entirely.
    nlohmann::json j = status;
    j["type"] = "status";
    j["viewer"] = {{"frames_offered", offered_},
                   {"frames_sent", sent_},
                   {"frames_dropped", dropped_},
                   {"clients", server_.websockets}};
    pending_status_ = j.dump();
    wake_.cancel();
  }

  // May be called repeatedly, and is: by the deadline, by either loop's end and by stop(). It only
  // sets the flag, cancels the timers and closes the socket; the pending operations then finish
  // with an error and let their coroutines run out. Removing the session from the server is left
  // to run().
  void close() {
    closing_ = true;
    wake_.cancel();
    write_deadline_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  using Request = http::request<http::empty_body>;

  net::awaitable<void> serve_http() {
    // Lives across requests, because a read may already have taken in the start of the next
    // request.
    beast::flat_buffer buffer;
    while (!closing_) {
      // A parser handles a single message, so each request on a kept connection needs a new one.
      http::request_parser<http::empty_body> parser;
      parser.header_limit(16 * 1024);
      // Restarted for each request and also running while the client is silent, so an idle kept
      // connection ends after header_timeout too.
      beast::get_lowest_layer(ws_).expires_after(server_.options.header_timeout);
      beast::error_code ec;
      co_await http::async_read(ws_.next_layer(), buffer, parser, redirect(ec));
      if (ec) co_return;  // closed, timed out or not HTTP: nothing to answer
      Request req = parser.release();
      // Stands before the upgrade test so that WebSocket requests must pass the same host or token
      // check as page loads.
      if (!co_await admit(req)) co_return;
      if (websocket::is_upgrade(req)) {
        co_await serve_websocket(std::move(req));
        co_return;
      }
      if (!co_await answer(req)) co_return;
    }
  }

  // Whether the request may be served at all (see view_server.h); answers 403 and ends the
  // connection when not.
  net::awaitable<bool> admit(const Request& req) {
    std::string_view target(req.target().data(), req.target().size());
    std::string_view host(req[http::field::host].data(), req[http::field::host].size());
    std::string_view why;
    if (server_.loopback) {
      if (!is_loopback_host(host)) why = "this viewer serves only pages addressed to localhost\n";
    } else {
      auto token = query_value(target, "token");
      if (!token || !equal_in_constant_time(*token, server_.token)) {
        why = "this viewer needs the address it printed, with its token\n";
      }
    }
    if (why.empty()) co_return true;
    if (server_.loopback) {
      // The host may be logged, cut to 64 characters. The other branch logs the peer alone,
      // because the request target may hold a token.
      server_.refuse("refused a viewer request from {} for another host ({:.64})",
                     peer_.to_string(), host);
    } else {
      server_.refuse("refused a viewer request from {} without the right token", peer_.to_string());
    }
    beast::error_code ec;
    // Changing a copy of the request makes send_error() announce the end of the connection, which
    // the false result then brings about.
    auto closing = req;
    closing.keep_alive(false);
    co_await send_error(closing, http::status::forbidden, why, ec);
    co_return false;
  }

  // Sends a file of the page or an error; false when the connection should end.
  net::awaitable<bool> answer(const Request& req) {
    beast::error_code ec;
    std::string_view target(req.target().data(), req.target().size());
    // Cuts the query, so "/viewer.js?token=..." finds the asset "/viewer.js". Without a '?' the
    // count is npos and the whole target stays.
    target = target.substr(0, target.find('?'));
    if (target == "/index.html") target = "/";
    const Asset* asset = nullptr;
    for (const auto& a : assets()) {
      if (a.path == target) asset = &a;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      co_await send_error(req, http::status::method_not_allowed, "only GET and HEAD\n", ec);
    } else if (asset == nullptr) {
      co_await send_error(req, http::status::not_found, "not found\n", ec);
    } else {
      // The body is a view and not a copy: the asset's bytes or token_page must stay in place and
      // unchanged until the write has finished.
      http::response<http::span_body<const char>> res{http::status::ok, req.version()};
      set_common_headers(res);
      res.set(http::field::content_type, std::string(asset->content_type));
      res.keep_alive(req.keep_alive());
      std::span<const char> body(reinterpret_cast<const char*>(asset->body.data()),
                                 asset->body.size());
      // When a token is in force the page must be the version whose file addresses carry it, or
      // the browser's follow-up requests would be refused by admit().
      if (asset->path == "/" && !server_.loopback) body = server_.token_page;
      if (req.method() == http::verb::get) {
        res.body() = body;
        res.prepare_payload();
      } else {
        // HEAD gets the length that GET would have, but no body.
        res.content_length(body.size());
      }
      beast::get_lowest_layer(ws_).expires_after(kHttpWriteTimeout);
      co_await http::async_write(ws_.next_layer(), res, redirect(ec));
    }
    co_return !ec && req.keep_alive();
  }

  template <typename Response>
  static void set_common_headers(Response& res) {
    res.set(http::field::server, std::string(kServerName));
    res.set(http::field::cache_control, "no-cache");
    res.set("Content-Security-Policy", std::string(kContentSecurityPolicy));
    res.set("X-Content-Type-Options", "nosniff");
    // The page's address may hold the token in its query; this keeps the browser from passing that
    // address on as a referrer.
    res.set("Referrer-Policy", "no-referrer");
  }

  net::awaitable<void> send_error(const Request& req, http::status status, std::string_view text,
                                  beast::error_code& ec) {
    http::response<http::string_body> res{status, req.version()};
    set_common_headers(res);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(req.keep_alive());
    if (req.method() != http::verb::head) res.body() = std::string(text);
    res.prepare_payload();
    beast::get_lowest_layer(ws_).expires_after(kHttpWriteTimeout);
    co_await http::async_write(ws_.next_layer(), res, redirect(ec));
  }

  // A page that is not the viewer's own (its Origin names another host) may not connect.
  static bool same_origin(const Request& req) {
    auto origin = req[http::field::origin];
    if (origin.empty()) return true;  // not sent by a browser page
    auto scheme_end = origin.find("://");
    if (scheme_end == std::string_view::npos) return false;
    auto host = req[http::field::host];
    return iequals({origin.data() + scheme_end + 3, origin.size() - scheme_end - 3},
                   {host.data(), host.size()});
  }

  net::awaitable<void> serve_websocket(Request req) {
    beast::error_code ec;
    std::string_view target(req.target().data(), req.target().size());
    if (target.substr(0, target.find('?')) != "/ws") {
      server_.refuse("refused a viewer connection from {} for {:.64}", peer_.to_string(),
                     target.substr(0, target.find('?')));
      co_await send_error(req, http::status::not_found, "the stream is at /ws\n", ec);
      co_return;
    }
    if (!same_origin(req)) {
      server_.refuse(
          "refused a viewer connection from a page of another site ({:.64})",
          std::string_view(req[http::field::origin].data(), req[http::field::origin].size()));
      co_await send_error(req, http::status::forbidden, "foreign origin\n", ec);
      co_return;
    }
    if (server_.websockets >= server_.options.max_connections) {
      server_.refuse("refused a viewer connection: {} pages are connected already",
                     server_.websockets);
      co_await send_error(req, http::status::service_unavailable, "too many viewers\n", ec);
      co_return;
    }

    // The WebSocket stream has its own timeouts. The deadline left from reading the HTTP header
    // would otherwise still run and cut the open connection.
    beast::get_lowest_layer(ws_).expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = server_.options.header_timeout;
    timeouts.idle_timeout = kWebSocketIdleTimeout;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::server, std::string(kServerName));
    }));
    // Commands are short JSON texts. A longer message makes the read fail, which ends the session.
    ws_.read_message_max(4096);
    co_await ws_.async_accept(req, redirect(ec));
    if (ec) co_return;

    // Set only after the handshake: deliver() passes over sessions without it, as nothing may be
    // written to the WebSocket before then.
    websocket_ = true;
    ++server_.websockets;
    ++server_.connections;
    ++server_.open_connections;
    kLog.info("viewer connected ({} open)", server_.websockets);
    // A new page gets the newest status and frame at once.
    if (server_.last_status) offer_status(*server_.last_status);
    if (server_.last_frame) offer_frame(server_.last_frame, 0);
    // The writer holds its own shared pointer, so the session lives until the writer has ended,
    // even if run() finishes first.
    net::co_spawn(ws_.get_executor(), write_loop(shared_from_this()), log_exception);
    // Returns when the connection fails or is closed, also by the writer or the deadline. Every
    // way out thus leads to the counter updates below exactly once.
    co_await read_loop();
    close();
    --server_.websockets;
    --server_.open_connections;
    kLog.info("viewer disconnected after {} frames ({} dropped)", sent_, dropped_);
  }

  // Arms the write deadline for the write about to start; a write still running when it passes
  // closes the session.
  static void arm_write_deadline(const std::shared_ptr<Session>& self) {
    // Numbers the write so that the handler can tell whose deadline passed. Setting a new expiry
    // cancels the previous wait, but a handler already queued still runs without an error; if it
    // belongs to write 1 and writes_done_ is 1 by then, it does nothing.
    const uint64_t write = ++self->writes_started_;
    self->write_deadline_.expires_after(self->server_.options.write_timeout);
    self->write_deadline_.async_wait(
        [weak = std::weak_ptr<Session>(self), write](beast::error_code ec) {
          auto s = weak.lock();
          if (ec || !s || s->closing_ || s->writes_done_ >= write) return;
          ++s->server_.stalled_closed;
          s->server_.refusal_warnings.warn(
              kLog, "closed a viewer connection from {}: it read nothing for {} ms ({} dropped)",
              s->peer_.to_string(), s->server_.options.write_timeout.count(), s->dropped_);
          s->close();
        });
  }

  static net::awaitable<void> write_loop(std::shared_ptr<Session> self) {
    auto& ws = self->ws_;
    while (!self->closing_) {
      beast::error_code ec;
      // Status goes first. It is small and at most one waits, so it delays a frame little, while
      // frames arriving steadily could otherwise hold it back.
      if (self->pending_status_) {
        // The text must outlive the write, and offer_status() may refill the slot meanwhile, hence
        // the local copy.
        std::string text = std::move(*self->pending_status_);
        // Moving from an optional leaves it engaged; without the reset the loop would send an
        // empty text next.
        self->pending_status_.reset();
        ws.text(true);
        arm_write_deadline(self);
        co_await ws.async_write(net::buffer(text), redirect(ec));
        // Counted on failure as well, since the deadline only asks whether the write is still
        // running.
        ++self->writes_done_;
      } else if (self->pending_frame_) {
        // The local pointer keeps the bytes alive during the write, while the slot is free for a
        // newer frame.
        auto frame = std::move(self->pending_frame_);
        self->pending_frame_.reset();
        ws.binary(true);
        arm_write_deadline(self);
        co_await ws.async_write(net::buffer(*frame), redirect(ec));
        ++self->writes_done_;
        if (!ec) {
          ++self->sent_;
          ++self->server_.frames_sent;
        }
      } else {
        // Sleeps until an offer cancels the wait (or close() does).
        self->wake_.expires_at(net::steady_timer::time_point::max());
        // The error of a cancelled wait is ignored and both slots are checked again. An offer made
        // during a write finds no wait to cancel, yet is not lost: the loop checks the slots
        // before sleeping, and nothing else runs on this thread between the check and the wait.
        co_await self->wake_.async_wait(redirect(ec));
        continue;
      }
      if (ec) break;
    }
    // Closing the socket also ends a read pending in read_loop(), which lets run() finish.
    self->close();
  }

  net::awaitable<void> read_loop() {
    beast::flat_buffer buffer;
    while (!closing_) {
      beast::error_code ec;
      co_await ws_.async_read(buffer, redirect(ec));
      if (ec) co_return;
      if (ws_.got_text()) {
        server_.queue_command(beast::buffers_to_string(buffer.data()));
      } else {
        ++server_.commands_ignored;
      }
      // Reads append to the buffer, so without this the next command would arrive joined to the
      // last one.
      buffer.consume(buffer.size());
    }
  }

  ViewServer::Impl& server_;
  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer wake_;
  net::steady_timer write_deadline_;
  // Writes are strictly one after another, so the two differ by at most one, and differ only while
  // a write is running.
  uint64_t writes_started_ = 0, writes_done_ = 0;
  net::ip::address peer_;
  bool websocket_ = false;
  bool closing_ = false;
  std::shared_ptr<const std::vector<uint8_t>> pending_frame_;
  std::optional<std::string> pending_status_;
  // On a working connection offered_ equals sent_ plus dropped_ plus the frames waiting or being
  // written: 10 offered, 7 sent and 2 dropped leave one under way.
  uint64_t offered_ = 0, sent_ = 0, dropped_ = 0;
};

// The caller must hold handoff_mutex, which guards both flags.
void ViewServer::Impl::schedule_delivery_locked() {
  if (delivery_posted || stopped) return;
  delivery_posted = true;
  net::post(ioc, [this] { deliver(); });
}

// Empties the slots under the lock and hands out the contents after releasing it, so publishers do
// not wait for the sessions. Three frames published before one delivery arrive as the third frame
// with `replaced` at 2.
void ViewServer::Impl::deliver() {
  std::shared_ptr<const std::vector<uint8_t>> frame;
  std::optional<nlohmann::json> status;
  uint64_t replaced = 0;
  {
    std::lock_guard lock(handoff_mutex);
    frame = std::move(handoff_frame);
    handoff_frame.reset();
    status = std::move(handoff_status);
    // A moved-from optional still holds a value; without the reset the next delivery would send an
    // emptied status.
    handoff_status.reset();
    replaced = std::exchange(handoff_replaced, 0);
    // Cleared under the lock that emptied the slots, so whatever is published afterwards posts a
    // new delivery.
    delivery_posted = false;
  }
  if (status) last_status = std::make_shared<const nlohmann::json>(std::move(*status));
  if (frame) last_frame = frame;
  // The offers only fill slots and cancel timers; the woken coroutines run later, so the set does
  // not change during the loop.
  for (const auto& s : sessions) {
    if (!s->is_websocket()) continue;
    if (frame) s->offer_frame(frame, replaced);
    if (status) s->offer_status(*last_status);
  }
}

void ViewServer::Impl::queue_command(std::string_view text) {
  auto command = parse_command(text);
  // The text is parsed even when control is off, so that the log can tell a malformed command from
  // one this source does not take.
  if (!command || !options.allow_control) {
    ++commands_ignored;
    if (auto suppressed = command_warnings.admit()) {
      kLog.warn("ignored a viewer command: {}{}",
                command ? "this source takes no commands" : command.error().chain(),
                *suppressed > 0 ? fmt::format(" ({} more ignored)", *suppressed) : "");
    }
    return;
  }
  std::lock_guard lock(commands_mutex);
  if (commands.size() >= kMaxCommands) commands.pop_front();
  commands.push_back(*command);
}

namespace {

// Runs until stop() closes the acceptor, which makes the pending accept fail and is_open() false.
// The limits are checked before a Session exists, so a refused socket costs no coroutine.
net::awaitable<void> accept_loop(ViewServer::Impl& s) {
  while (s.acceptor.is_open()) {
    beast::error_code ec;
    tcp::socket socket(s.ioc);
    co_await s.acceptor.async_accept(socket, redirect(ec));
    if (ec) {
      if (!s.acceptor.is_open()) co_return;
      // Out of descriptors or similar: pause instead of spinning.
      kLog.warn("viewer: cannot accept a connection: {}", ec.message());
      net::steady_timer pause(s.ioc, 100ms);
      co_await pause.async_wait(redirect(ec));
      continue;
    }
    auto peer = socket.remote_endpoint(ec);
    if (ec) continue;  // gone already
    const net::ip::address address = peer.address();
    if (s.sessions.size() >= kMaxSockets) {
      s.refuse("refused a viewer connection from {}: {} connections are open", address.to_string(),
               s.sessions.size());
      socket.close(ec);
      continue;
    }
    // operator[] creates an entry with 0 for a new address. If the limit is 0, that entry is
    // erased again below, but only after the log line, which still reads it through this
    // reference.
    auto& from_address = s.per_address[address];
    if (from_address >= s.options.max_connections_per_address) {
      s.refuse("refused a viewer connection from {}: it has {} open", address.to_string(),
               from_address);
      if (from_address == 0) s.per_address.erase(address);
      socket.close(ec);
      continue;
    }
    // Counted before the coroutine starts; run() gives the place back.
    ++from_address;
    // Small messages go out at once instead of waiting to be joined with later data. A failure is
    // ignored, as the connection works without it.
    socket.set_option(tcp::no_delay(true), ec);
    auto session = std::make_shared<Session>(s, std::move(socket), address);
    s.sessions.insert(session);
    net::co_spawn(s.ioc, Session::run(session), log_exception);
  }
}

}  // namespace

// Yields a numeric address without brackets, ready for make_address(), and the port. Names other
// than localhost are not looked up.
Result<std::pair<std::string, uint16_t>> parse_listen_address(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return fail("invalid listen address '{}': {} (expected HOST:PORT, e.g. 127.0.0.1:8080)", text,
                why);
  };
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080". An IPv6
  // address without brackets ends up in the IPv4 parse below and is rejected.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("no port");
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
    return bad("the port must be a number from 0 to 65535");
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    boost::system::error_code aec;
    auto a = net::ip::make_address_v6(std::string(host), aec);
    if (aec) return bad("not an IPv6 address in brackets");
    return std::pair{a.to_string(), port};
  }
  if (host == "localhost") return std::pair{std::string("127.0.0.1"), port};
  boost::system::error_code aec;
  auto a = net::ip::make_address_v4(std::string(host), aec);
  if (aec) return bad("the host must be an IPv4 address, [IPv6 address] or localhost");
  return std::pair{a.to_string(), port};
}

// Turns one message of the page into a Command. Anything unexpected is an error, unknown keys
// included, so a misspelt argument is reported and not replaced by a default.
Result<Command> parse_command(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return fail("not a JSON object");
  auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string()) return fail("no \"cmd\" text");
  const std::string name = cmd->get<std::string>();
  // The one argument each command takes, if any.
  auto only = [&](const char* key) -> Result<const nlohmann::json*> {
    // Stays null when the argument is absent, and each command decides whether that is allowed.
    // Otherwise it points into `j`. A null `key` means that no argument is permitted:
    // {"cmd":"play","x":1} fails.
    const nlohmann::json* value = nullptr;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "cmd") continue;
      if (key == nullptr || it.key() != key)
        return fail("unknown key \"{}\" in \"{}\"", it.key(), name);
      value = &it.value();
    }
    return value;
  };
  Command c;
  if (name == "play" || name == "pause") {
    if (auto r = only(nullptr); !r) return fail(std::move(r.error()));
    c.kind = name == "play" ? Command::Kind::Play : Command::Kind::Pause;
  } else if (name == "step") {
    auto v = only("delta");
    if (!v) return fail(std::move(v.error()));
    c.kind = Command::Kind::Step;
    // A step without "delta" goes one forward. Numbers written with a fraction, even 2.0, are not
    // integers to the parser and fail.
    c.step = 1;
    if (*v != nullptr) {
      if (!(*v)->is_number_integer()) return fail("\"delta\" must be an integer");
      c.step = (*v)->get<int64_t>();
      if (c.step < -1000 || c.step > 1000) return fail("\"delta\" must lie in -1000 ... 1000");
    }
  } else if (name == "seek") {
    auto v = only("position");
    if (!v) return fail(std::move(v.error()));
    // Both -1 and 5.0 fail, as neither is parsed as an unsigned number. There is no upper limit
    // here, so whoever carries out the command must handle positions past the end.
    if (*v == nullptr || !(*v)->is_number_unsigned()) {
      return fail("\"position\" must be an integer >= 0");
    }
    c.kind = Command::Kind::Seek;
    c.position = (*v)->get<uint64_t>();
  } else if (name == "rate") {
    auto v = only("rate");
    if (!v) return fail(std::move(v.error()));
    if (*v == nullptr || !(*v)->is_number()) return fail("\"rate\" must be a number");
    c.kind = Command::Kind::Rate;
    c.rate = (*v)->get<double>();
    // Written as a negated range test so that a NaN would fail too. An integer such as 2 is
    // accepted and converted.
    if (!(c.rate >= 0.05 && c.rate <= 20)) return fail("\"rate\" must lie in 0.05 ... 20");
  } else {
    return fail("unknown command \"{}\"", name);
  }
  return c;
}

ViewServer::ViewServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The thread must be joined before Impl goes: its coroutines use Impl by reference, and destroying
// a joinable std::thread ends the process.
ViewServer::~ViewServer() { stop(); }

// Opens the socket on the caller's thread, so that a bad address or a port in use comes back as an
// error, and starts the server's thread last, when all it reads is in place.
Result<std::unique_ptr<ViewServer>> ViewServer::start(const ServerOptions& options) {
  auto address = parse_listen_address(options.listen);
  if (!address) return fail(std::move(address.error()));
  auto impl = std::make_unique<Impl>(options);
  beast::error_code ec;
  tcp::endpoint endpoint(net::ip::make_address(address->first), address->second);
  auto& acceptor = impl->acceptor;
  if (acceptor.open(endpoint.protocol(), ec); !ec) {
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
  }
  // Runs only if open() and bind() both succeeded; a failed open() skips the block above and
  // leaves its error in `ec`.
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot listen on {}: {}", options.listen, ec.message());
  // Asked from the socket because port 0 lets the system choose one.
  impl->port = acceptor.local_endpoint().port();
  auto ip = endpoint.address();
  impl->loopback = ip.is_loopback();
  std::string query;
  if (!impl->loopback) {
    auto token = make_token();
    if (!token) return fail(std::move(token.error()));
    impl->token = std::move(*token);
    // The page must be the first entry of assets().
    impl->token_page = page_with_token(assets().front(), impl->token);
    query = "?token=" + impl->token;
  }
  // An unspecified address is for listening and not for connecting, so the printed address names
  // loopback instead. The token in `query` is still needed there.
  std::string host = ip.is_unspecified() ? (ip.is_v6() ? "::1" : "127.0.0.1") : ip.to_string();
  impl->url = ip.is_v6() ? fmt::format("http://[{}]:{}/{}", host, impl->port, query)
                         : fmt::format("http://{}:{}/{}", host, impl->port, query);
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  net::co_spawn(impl->ioc, accept_loop(*impl), log_exception);
  // Moving the unique_ptr into the ViewServer does not move the Impl, so this pointer and the
  // reference held by accept_loop() stay valid.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<ViewServer>(new ViewServer(std::move(impl)));
}

uint16_t ViewServer::port() const { return impl_->port; }
std::string ViewServer::url() const { return impl_->url; }
std::string ViewServer::token() const { return impl_->token; }

// Only stores the pointer and may post a delivery, so the caller does not wait for any page. The
// bytes are shared with the sessions and must not be changed afterwards.
void ViewServer::publish_frame(std::shared_ptr<const std::vector<uint8_t>> message) {
  std::lock_guard lock(impl_->handoff_mutex);
  if (impl_->stopped) return;
  ++impl_->frames_published;
  if (impl_->handoff_frame) ++impl_->handoff_replaced;
  impl_->handoff_frame = std::move(message);
  impl_->schedule_delivery_locked();
}

void ViewServer::publish_status(nlohmann::json status) {
  std::lock_guard lock(impl_->handoff_mutex);
  if (impl_->stopped) return;
  // A status not yet delivered is overwritten without being counted; only the newest one matters.
  impl_->handoff_status = std::move(status);
  impl_->schedule_delivery_locked();
}

// Hands over the waiting commands, oldest first, and empties the queue, so each command is
// returned once.
std::vector<Command> ViewServer::take_commands() {
  std::lock_guard lock(impl_->commands_mutex);
  std::vector<Command> out(impl_->commands.begin(), impl_->commands.end());
  impl_->commands.clear();
  return out;
}

// Each counter is read by itself, so the values may be from slightly different moments and need
// not add up.
ServerStats ViewServer::stats() const {
  const Impl& s = *impl_;
  ServerStats out;
  out.connections = s.connections;
  out.open_connections = s.open_connections;
  out.frames_published = s.frames_published;
  out.frames_sent = s.frames_sent;
  out.frames_dropped = s.frames_dropped;
  out.commands_ignored = s.commands_ignored;
  out.connections_refused = s.connections_refused;
  out.stalled_closed = s.stalled_closed;
  return out;
}

double ViewServer::cpu_seconds() const {
  // stop() sets `stopped` under this mutex before it joins, so while the lock is held and the flag
  // is clear the thread's handle is still valid. After stop() the result is 0.
  std::lock_guard lock(impl_->handoff_mutex);
  clockid_t clock{};
  timespec ts{};
  if (impl_->stopped || pthread_getcpuclockid(impl_->thread.native_handle(), &clock) != 0 ||
      clock_gettime(clock, &ts) != 0) {
    return 0;
  }
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Later calls return at once. It must not be called on the server's thread, which cannot join
// itself.
void ViewServer::stop() {
  {
    std::lock_guard lock(impl_->handoff_mutex);
    if (impl_->stopped) return;
    // The lock ends with this block, before the join: a delivery already posted still needs
    // handoff_mutex on the server's thread, and holding it here would block both.
    impl_->stopped = true;
  }
  Impl* s = impl_.get();
  // Posted because the acceptor and the sessions belong to the server's thread. The copy of the
  // set holds each session until all are closed.
  net::post(s->ioc, [s] {
    beast::error_code ec;
    s->acceptor.close(ec);
    for (const auto& session : std::vector(s->sessions.begin(), s->sessions.end())) {
      session->close();
    }
  });
  // The context's run() returns once no coroutine, timer or handler is left, so the join waits for
  // the sessions to finish.
  if (s->thread.joinable()) s->thread.join();
}

}  // namespace orvane::view

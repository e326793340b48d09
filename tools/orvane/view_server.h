// The HTTP and WebSocket server of `orvane view`: serves the viewer page (view_assets.h) and
// streams frame messages (view_message.h) and status to every connected page.
//
// The server runs on its own thread with its own I/O context (Boost.Beast over Boost.Asio),
// apart from the client's runtime, so a page can never slow the client. Each connection holds
// at most one frame waiting to be sent beside the one being written: a newer frame replaces a
// waiting one, and the replaced frame counts as dropped for that connection (its page shows the
// count). A connection whose write has not finished after `write_timeout` (a page that stopped
// reading) is closed. Status messages are JSON text, sent every time the tool publishes one,
// with the connection's own counters added under "viewer"; a newer status replaces one not sent.
//
// Pages may send playback commands as JSON text ({"cmd": "play" | "pause" | "step" | "seek" |
// "rate", ...}); they are queued for the tool only when the server allows control (recordings)
// and ignored otherwise. Nothing a page sends can reach the sensor.
//
// Who may connect (every request, page files and WebSocket alike):
// - Listening on a loopback address, a request must name a loopback host in its Host header
//   (localhost, 127.x.x.x or [::1], any port): a page of another site whose name was made to
//   resolve to 127.0.0.1 (DNS rebinding) is refused with 403.
// - Listening on any other address (a host's address or a wildcard), a request must carry the
//   server's access token, `token=<32 hex digits>` in its query (url() holds it; the page passes
//   it on to its WebSocket); without it the answer is 403. The token is 128 random bits from
//   the system's CSPRNG, made anew at every start.
// - A WebSocket upgrade whose Origin names another host than the request's Host is refused (a
//   page of another site may not read the stream through the user's browser).
// - At most 64 connections at once, at most `max_connections_per_address` of them from one
//   client address: further ones are closed at once. A request head must arrive within
//   `header_timeout`. Refusals are counted and logged (throttled).
//
// Threads: every public function may be called from any thread and never blocks on a page;
// stop() (and the destructor) wait for the server's thread to end.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace orvane::view {

struct ServerOptions {
  std::string listen = "127.0.0.1:8080";           // HOST:PORT; port 0 lets the system choose
  bool allow_control = false;                      // queue the pages' playback commands
  uint32_t max_connections = 16;                   // WebSocket connections at once; more get 503
  uint32_t max_connections_per_address = 16;       // connections of any kind from one address
  std::chrono::milliseconds header_timeout{5000};  // for each request head, from the first wait
  std::chrono::milliseconds write_timeout{10000};  // a WebSocket write stalled this long: closed
};

// True for a Host header value naming this machine's loopback: localhost, 127.x.x.x or [::1],
// each with or without a port; names compare case-insensitively.
bool is_loopback_host(std::string_view host);

// HOST:PORT with an IPv4 address, [IPv6] or "localhost"; returns the address and port.
Result<std::pair<std::string, uint16_t>> parse_listen_address(std::string_view text);

struct Command {
  enum class Kind { Play, Pause, Step, Seek, Rate };
  Kind kind = Kind::Play;
  int64_t step = 0;       // Step: frames forward (negative: back)
  uint64_t position = 0;  // Seek: frame position
  double rate = 1;        // Rate: emulated time per real time
};

// Parses one command message; an error names what is wrong.
Result<Command> parse_command(std::string_view text);

struct ServerStats {
  uint64_t connections = 0;          // WebSocket connections accepted so far
  uint64_t open_connections = 0;     // open now
  uint64_t frames_published = 0;     // frames handed to publish_frame
  uint64_t frames_sent = 0;          // frame messages written, over all connections
  uint64_t frames_dropped = 0;       // frames replaced before a connection could take them
  uint64_t commands_ignored = 0;     // malformed commands, or any command without control
  uint64_t connections_refused = 0;  // over a limit, foreign host or origin, no token, bad target
  uint64_t stalled_closed = 0;       // WebSocket connections closed for not reading
};

class ViewServer {
 public:
  // Binds the listening socket and starts the server's thread.
  static Result<std::unique_ptr<ViewServer>> start(const ServerOptions& options);
  ~ViewServer();
  ViewServer(const ViewServer&) = delete;
  ViewServer& operator=(const ViewServer&) = delete;

  // The bound port (the system's choice for port 0) and the page's address (with the access
  // token in its query when one is needed).
  uint16_t port() const;
  std::string url() const;
  // The access token requests must carry; empty when listening on loopback (none needed).
  std::string token() const;

  // Hands a frame message to every connection (and to connections opened later, until the next
  // frame). The message is shared, never copied per connection.
  void publish_frame(std::shared_ptr<const std::vector<uint8_t>> message);
  // Hands a status object to every connection (and to later ones, until the next status).
  void publish_status(nlohmann::json status);
  // The commands queued since the last call, oldest first. At most 64 are kept: a command
  // beyond that pushes out the oldest one.
  std::vector<Command> take_commands();

  ServerStats stats() const;
  // CPU time the server's thread has used so far, seconds (0 once stopped).
  double cpu_seconds() const;
  // Closes every connection and ends the thread; idempotent.
  void stop();

  struct Impl;

 private:
  explicit ViewServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::view

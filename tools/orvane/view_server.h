// The HTTP and WebSocket server of `orvane view`: serves the viewer page (view_assets.h) and
// streams frame messages (view_message.h) and status to every connected page.
//
// The server runs on its own thread with its own I/O context (Boost.Beast over Boost.Asio),
// apart from the client's runtime, so a page can never slow the client. Each connection holds
// at most one frame waiting to be sent beside the one being written: a newer frame replaces a
// waiting one, and the replaced frame counts as dropped for that connection (its page shows the
// count). Status messages are JSON text, sent every time the tool publishes one, with the
// connection's own counters added under "viewer".
//
// Pages may send playback commands as JSON text ({"cmd": "play" | "pause" | "step" | "seek" |
// "rate", ...}); they are queued for the tool only when the server allows control (recordings)
// and ignored otherwise. Nothing a page sends can reach the sensor.
//
// A WebSocket upgrade whose Origin names another host than the request's Host is refused (a
// page of another site may not read the stream through the user's browser).
//
// Threads: every public function may be called from any thread and never blocks on a page;
// stop() (and the destructor) wait for the server's thread to end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace orvane::view {

struct ServerOptions {
  std::string listen = "127.0.0.1:8080";  // HOST:PORT; port 0 lets the system choose
  bool allow_control = false;             // queue the pages' playback commands
  uint32_t max_connections = 16;          // WebSocket connections at once; more get 503
};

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
  uint64_t connections_refused = 0;  // over the limit, foreign origin or bad request target
};

class ViewServer {
 public:
  // Binds the listening socket and starts the server's thread.
  static Result<std::unique_ptr<ViewServer>> start(const ServerOptions& options);
  ~ViewServer();
  ViewServer(const ViewServer&) = delete;
  ViewServer& operator=(const ViewServer&) = delete;

  // The bound port (the system's choice for port 0) and the page's address.
  uint16_t port() const;
  std::string url() const;

  // Hands a frame message to every connection (and to connections opened later, until the next
  // frame). The message is shared, never copied per connection.
  void publish_frame(std::shared_ptr<const std::vector<uint8_t>> message);
  // Hands a status object to every connection (and to later ones, until the next status).
  void publish_status(nlohmann::json status);
  // The commands queued since the last call, oldest first (at most 64 are kept).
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

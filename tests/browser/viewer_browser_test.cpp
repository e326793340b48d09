// The viewer in a real browser: `orvane view --demo` serves the page on 127.0.0.1, headless
// Chromium (WebGL through SwiftShader, its software renderer) opens it, and the test reads the
// page's own counters and takes screenshots through the DevTools protocol, spoken over a pipe
// (--remote-debugging-pipe: no port, nothing else can attach).
//
// Checks: the page receives at least 20 frames and draws them, decodes every message, shows the
// client's status; the canvas holds the point cloud, and the moving box shows both velocity
// colours (red receding, blue approaching) as it goes back and forth. The last full-page
// screenshot is written to viewer.png in the working directory (the README's picture). In status
// colours the page follows the tool's status table (colour_maps.h), also for codes beyond it.
// With one configuration per emulator (three, in this process, each posed elsewhere) the page
// shows their merged clouds: a "Sensor" colour mode with one legend entry per sensor, each
// sensor drawn in its colour, a status row per sensor whose counters show a stopped sensor; its
// screenshot is written to viewer-sensors.png.
//
// Environment: ORVANE_CLI (the tool), ORVANE_CHROMIUM (the browser).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include "colour_maps.h"
#include "sim/halvex_sim.h"
#include "view_message.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// A pipe whose ends lie above the descriptors a child is given (3 and 4), so mapping them there
// never overwrites one before it is mapped.
bool high_pipe(int fds[2]) {
  int raw[2];
  if (::pipe2(raw, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    fds[i] = ::fcntl(raw[i], F_DUPFD_CLOEXEC, 10);
    ::close(raw[i]);
  }
  return fds[0] >= 0 && fds[1] >= 0;
}

// A child process; its standard output (when asked) comes through a pipe, its standard error
// goes to a file. The destructor ends it (SIGTERM, then SIGKILL) if it still runs.
class Process {
 public:
  // `extra_fds`: pairs of (descriptor in this process, number it gets in the child).
  Process(std::vector<std::string> args, const std::filesystem::path& stderr_path, bool pipe_stdout,
          std::vector<std::pair<int, int>> extra_fds = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int out[2] = {-1, -1};
    if (pipe_stdout && ::pipe2(out, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      stdout_fd_ = out[0];
    }
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    for (auto [from, to] : extra_fds) posix_spawn_file_actions_adddup2(&actions, from, to);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (out[1] >= 0) ::close(out[1]);
  }
  ~Process() {
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGTERM);
      if (!wait_for(5s)) {
        ::kill(pid_, SIGKILL);
        wait_for(5s);
      }
    }
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line of standard output, waiting up to `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (true) {
      if (auto nl = out_.find('\n'); nl != std::string::npos) {
        std::string line = out_.substr(0, nl);
        out_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{stdout_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      out_.append(buf, static_cast<size_t>(n));
    }
  }
  // Everything still in the pipe, up to its end.
  std::string rest_of_output() {
    std::string all = std::exchange(out_, {});
    char buf[4096];
    ssize_t n;
    while ((n = ::read(stdout_fd_, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }

  // Waits for the exit; the status when it came in time.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    if (exit_status_) return exit_status_;
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = status;
        return status;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string out_;
  std::optional<int> exit_status_;
};

// The DevTools protocol over Chromium's pipe: JSON messages, each ended by a NUL byte.
class DevTools {
 public:
  DevTools(int to_browser, int from_browser) : out_(to_browser), in_(from_browser) {}

  // Sends a command and returns its result; events that arrive meanwhile are skipped.
  json call(const std::string& method, json params = json::object(),
            const std::string& session = "", std::chrono::milliseconds limit = 15s) {
    json msg = {{"id", ++id_}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) msg["sessionId"] = session;
    std::string text = msg.dump();
    text.push_back('\0');
    for (size_t done = 0; done < text.size();) {
      ssize_t n = ::write(out_, text.data() + done, text.size() - done);
      if (n <= 0) throw std::runtime_error("the browser's pipe is closed");
      done += static_cast<size_t>(n);
    }
    auto deadline = Clock::now() + limit;
    while (true) {
      auto reply = next(deadline);
      if (!reply) throw std::runtime_error("no answer from the browser to " + method);
      if (reply->value("id", 0) != id_) continue;
      if (reply->contains("error")) {
        throw std::runtime_error(method + " failed: " + (*reply)["error"].dump());
      }
      return (*reply)["result"];
    }
  }

  // Evaluates a JavaScript expression in the page and returns its value.
  json evaluate(const std::string& session, const std::string& expression) {
    auto r =
        call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, session);
    if (r.contains("exceptionDetails")) {
      throw std::runtime_error("page error: " + r["exceptionDetails"].dump());
    }
    return r["result"].value("value", json());
  }

 private:
  std::optional<json> next(Clock::time_point deadline) {
    while (true) {
      if (auto end = buffer_.find('\0'); end != std::string::npos) {
        auto j = json::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        if (!j.is_discarded()) return j;
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{in_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(in_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  int out_, in_;
  int id_ = 0;
  std::string buffer_;
};

std::vector<uint8_t> base64_decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) continue;  // padding
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>(bits >> count));
    }
  }
  return out;
}

std::string base64_encode(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t chunk = uint32_t{bytes[i]} << 16;
    if (i + 1 < bytes.size()) chunk |= uint32_t{bytes[i + 1]} << 8;
    if (i + 2 < bytes.size()) chunk |= bytes[i + 2];
    for (size_t k = 0; k < 4; ++k) {
      out.push_back(i + k <= bytes.size() ? kDigits[(chunk >> (18 - 6 * k)) & 63] : '=');
    }
  }
  return out;
}

// What a screenshot of the canvas shows.
struct Pixels {
  int width = 0, height = 0;
  size_t drawn = 0;        // pixels clearly off the background
  size_t red = 0;          // strongly receding points
  size_t blue = 0;         // strongly approaching points
  size_t moving = 0;       // in the "moving points" colours: moving
  size_t static_grey = 0;  // and static
};

Pixels analyse_png(const std::vector<uint8_t>& png) {
  Pixels p;
  int channels = 0;
  unsigned char* rgb = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &p.width,
                                             &p.height, &channels, 3);
  if (rgb == nullptr) return p;
  // The page's background is #15171a; the velocity colours are those of its legend: white at
  // 0 m/s, towards (200, 30, 40) receding and (35, 95, 205) approaching.
  for (int i = 0; i < p.width * p.height; ++i) {
    int r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
    if (std::abs(r - 0x15) + std::abs(g - 0x17) + std::abs(b - 0x1a) > 60) ++p.drawn;
    if (r > 170 && r - g > 60 && r - b > 50) ++p.red;
    if (b > 170 && b - r > 60 && b - g > 30) ++p.blue;
    auto near = [&](orvane::cli::Rgb c) {
      return std::abs(r - c.r) + std::abs(g - c.g) + std::abs(b - c.b) < 40;
    };
    if (near(orvane::cli::kMotionMoving)) ++p.moving;
    if (near(orvane::cli::kMotionStatic)) ++p.static_grey;
  }
  stbi_image_free(rgb);
  return p;
}

// The colour most pixels of a screenshot have, background aside, and how many have it.
std::pair<orvane::cli::Rgb, size_t> dominant_colour(const std::vector<uint8_t>& png) {
  int width = 0, height = 0, channels = 0;
  unsigned char* rgb = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width,
                                             &height, &channels, 3);
  if (rgb == nullptr) return {};
  std::map<uint32_t, size_t> counts;
  for (int i = 0; i < width * height; ++i) {
    uint32_t c = uint32_t{rgb[3 * i]} << 16 | uint32_t{rgb[3 * i + 1]} << 8 | rgb[3 * i + 2];
    if (c != 0x15171a) ++counts[c];
  }
  stbi_image_free(rgb);
  std::pair<orvane::cli::Rgb, size_t> most{};
  for (auto [c, n] : counts) {
    if (n > most.second) {
      most = {
          {static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)},
          n};
    }
  }
  return most;
}

// How many pixels of a screenshot lie within a small distance of colour `c`.
size_t pixels_near(const std::vector<uint8_t>& png, orvane::cli::Rgb c) {
  int width = 0, height = 0, channels = 0;
  unsigned char* rgb = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width,
                                             &height, &channels, 3);
  if (rgb == nullptr) return 0;
  size_t n = 0;
  for (int i = 0; i < width * height; ++i) {
    n += std::abs(rgb[3 * i] - c.r) + std::abs(rgb[3 * i + 1] - c.g) +
             std::abs(rgb[3 * i + 2] - c.b) <
         40;
  }
  stbi_image_free(rgb);
  return n;
}

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A temporary folder, removed with everything in it.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    static int n = 0;
    path = std::filesystem::temp_directory_path() /
           ("orvane_viewer_browser_" + std::to_string(::getpid()) + "_" + std::to_string(++n));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// `orvane view ARGS` on a free loopback port, and a headless browser showing its page.
struct Viewer {
  std::filesystem::path dir;
  std::unique_ptr<Process> view;
  std::unique_ptr<Process> browser;
  std::unique_ptr<DevTools> devtools;
  std::string session;
  int pipes[2] = {-1, -1};
  std::string url;                   // the page's address the tool printed
  std::vector<std::string> printed;  // what it printed before that

  ~Viewer() {
    browser.reset();
    for (int fd : pipes) {
      if (fd >= 0) ::close(fd);
    }
  }

  json evaluate(const std::string& expression) { return devtools->evaluate(session, expression); }
};

// `page_script`, when given, runs in the page before its own script. `listen`: the tool's
// --listen address (the browser always connects to 127.0.0.1).
void open_viewer(Viewer& v, const std::filesystem::path& dir, std::vector<std::string> args,
                 const std::string& page_script = "", const std::string& listen = "127.0.0.1:0") {
  const std::string tool = env("ORVANE_CLI");
  const std::string chromium = env("ORVANE_CHROMIUM");
  ASSERT_FALSE(tool.empty()) << "ORVANE_CLI is not set";
  ASSERT_FALSE(chromium.empty() || !std::filesystem::exists(chromium))
      << "no Chromium at '" << chromium << "' (scripts/setup installs it)";
  v.dir = dir;
  args.insert(args.begin(), {tool, "view"});
  for (const std::string& a :
       {std::string("--listen"), listen, std::string("--duration"), std::string("120")}) {
    args.push_back(a);
  }
  v.view = std::make_unique<Process>(args, dir / "view.log", true);
  ASSERT_TRUE(v.view->started());
  std::string url;
  while (url.empty()) {
    auto line = v.view->read_line(30s);
    ASSERT_TRUE(line) << "the viewer did not start:\n" << file_text(dir / "view.log");
    if (line->starts_with("Viewer at ")) {
      url = line->substr(10, line->find(' ', 10) - 10);
    } else {
      v.printed.push_back(*line);
    }
  }
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  v.url = url;

  int to_browser[2], from_browser[2];
  ASSERT_TRUE(high_pipe(to_browser));
  ASSERT_TRUE(high_pipe(from_browser));
  v.pipes[0] = to_browser[1];
  v.pipes[1] = from_browser[0];
  v.browser = std::make_unique<Process>(
      std::vector<std::string>{chromium, "--headless", "--no-sandbox", "--use-angle=swiftshader",
                               "--enable-unsafe-swiftshader", "--disable-quic", "--no-first-run",
                               "--disable-background-networking", "--disable-component-update",
                               "--disable-sync", "--disable-extensions", "--disable-default-apps",
                               "--disable-dev-shm-usage", "--mute-audio", "--hide-scrollbars",
                               "--window-size=1000,600",
                               "--user-data-dir=" + (dir / "profile").string(),
                               "--remote-debugging-pipe", "about:blank"},
      dir / "chromium.log", false,
      std::vector<std::pair<int, int>>{{to_browser[0], 3}, {from_browser[1], 4}});
  ::close(to_browser[0]);
  ::close(from_browser[1]);
  ASSERT_TRUE(v.browser->started());
  v.devtools = std::make_unique<DevTools>(to_browser[1], from_browser[0]);
  try {
    auto target = v.devtools->call("Target.createTarget",
                                   {{"url", page_script.empty() ? url : "about:blank"}}, "", 30s);
    v.session = v.devtools->call("Target.attachToTarget", {{"targetId", target["targetId"]},
                                                           {"flatten", true}})["sessionId"];
    if (!page_script.empty()) {
      v.devtools->call("Page.enable", json::object(), v.session);
      v.devtools->call("Page.addScriptToEvaluateOnNewDocument", {{"source", page_script}},
                       v.session);
      v.devtools->call("Page.navigate", {{"url", url}}, v.session, 30s);
    }
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << file_text(dir / "chromium.log");
  }
}

// Sends `request` (an HTTP request head) to 127.0.0.1:`port` and returns the status code of the
// answer, 0 when none came.
int http_status(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[512];
    while (answer.find("\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // "HTTP/1.1 403 Forbidden"
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

// A WebSocket upgrade request for `target` with these Host and Origin headers.
std::string upgrade_request(const std::string& target, const std::string& host,
                            const std::string& origin) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nOrigin: {}\r\nConnection: Upgrade\r\n"
      "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
      target, host, origin);
}

uint16_t port_of(const std::string& url) {
  // http://127.0.0.1:PORT/...
  return static_cast<uint16_t>(std::atoi(url.substr(url.rfind(':') + 1).c_str()));
}

// Asks the page until `expression` is true; false after `limit`.
bool page_until(Viewer& v, const std::string& expression, std::chrono::milliseconds limit = 15s) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (v.evaluate(expression) == true) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(ViewerBrowser, DemoStreamsToThePageAndDrawsThePointCloud) {
  TempDir dir;
  Viewer v;
  ASSERT_NO_FATAL_FAILURE(open_viewer(v, dir.path, {"--demo"}));
  DevTools& devtools = *v.devtools;
  const std::string& session = v.session;
  Process& view = *v.view;

  // The page's own counters, until 20 frames arrived.
  json state;
  auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    state = devtools.evaluate(session, "window.orvaneViewer ?? null");
    if (state.is_object() && state.value("framesReceived", 0) >= 20) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(state.is_object()) << "the page did not start\n"
                                 << file_text(dir.path / "chromium.log");
  EXPECT_GE(state.value("framesReceived", 0), 20) << state.dump();
  EXPECT_GE(state.value("framesDrawn", 0), 1);
  EXPECT_EQ(state.value("badMessages", -1), 0);
  EXPECT_TRUE(state.value("connected", false));
  // A page of another site whose name resolves to 127.0.0.1 (DNS rebinding) sends its own Host
  // and a matching Origin; the tool refuses it, and serves its own page.
  const uint16_t port = port_of(v.url);
  const std::string here = fmt::format("127.0.0.1:{}", port);
  EXPECT_EQ(http_status(port, upgrade_request("/ws", "evil.example", "http://evil.example")), 403);
  EXPECT_EQ(http_status(port, upgrade_request("/ws", "evil.example:" + std::to_string(port),
                                              "http://evil.example:" + std::to_string(port))),
            403);
  EXPECT_EQ(http_status(port, "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n"), 403);
  EXPECT_EQ(http_status(port, "GET / HTTP/1.1\r\nHost: " + here + "\r\n\r\n"), 200);
  for (const auto& line : v.printed) {
    EXPECT_FALSE(line.starts_with("Listening on")) << line;  // no warning on loopback
  }
  // The status panel shows the client's state.
  EXPECT_EQ(devtools.evaluate(session, "document.getElementById('s-sdl').textContent"),
            "PointCloud");
  EXPECT_EQ(devtools.evaluate(session, "document.getElementById('s-source').textContent"), "demo");
  EXPECT_NE(devtools.evaluate(session, "document.getElementById('s-sync').textContent"), "-");

  // The page keeps drawing as frames arrive: on a quiet machine it draws all ten frames a
  // second (bench/README.md). It draws at most once per display frame of the browser, always the
  // newest frame, so a starved software renderer draws fewer (six of ten a second beside a
  // sanitizer build, load 4); the bounds leave room for a busy machine but not for a page that
  // falls behind by itself.
  json before = devtools.evaluate(session, "window.orvaneViewer");
  std::this_thread::sleep_for(3s);
  json after = devtools.evaluate(session, "window.orvaneViewer");
  int received = after.value("framesReceived", 0) - before.value("framesReceived", 0);
  int drawn = after.value("framesDrawn", 0) - before.value("framesDrawn", 0);
  auto per_frame = [&](const char* key, int frames) {
    return frames == 0 ? 0.0 : (after.value(key, 0.0) - before.value(key, 0.0)) / frames;
  };
  std::printf(
      "page over 3 s: %.1f frames/s received, %.1f drawn, %d points per frame; per frame %.1f ms "
      "to take in, %.1f ms to draw\n",
      received / 3.0, drawn / 3.0, after["status"].value("points", 0),
      per_frame("decodeMilliseconds", received), per_frame("drawMilliseconds", drawn));
  EXPECT_GE(received, 20) << "fewer than 6.7 frames/s reached the page";
  EXPECT_GE(drawn * 2, received) << "the page drew fewer than half of its frames";

  // Screenshots of the canvas until the box has shown both velocity colours (it turns round
  // every 4 s); every one must show the point cloud.
  json rect = devtools.evaluate(
      session,
      "(() => { const r = document.getElementById('view').getBoundingClientRect();"
      " return {x: r.x, y: r.y, width: r.width, height: r.height, scale: 1}; })()");
  ASSERT_GT(rect.value("width", 0.0), 100.0) << rect.dump();
  size_t shots = 0, red_shots = 0, blue_shots = 0;
  deadline = Clock::now() + 20s;
  while (Clock::now() < deadline && (red_shots == 0 || blue_shots == 0)) {
    auto shot =
        devtools.call("Page.captureScreenshot", {{"format", "png"}, {"clip", rect}}, session, 30s);
    auto pixels = analyse_png(base64_decode(shot["data"].get<std::string>()));
    SCOPED_TRACE(shots);
    ASSERT_EQ(pixels.width, static_cast<int>(rect["width"].get<double>()));
    EXPECT_GT(pixels.drawn, 2000u) << "the canvas is (nearly) empty";
    ++shots;
    red_shots += pixels.red > 20 ? 1 : 0;
    blue_shots += pixels.blue > 20 ? 1 : 0;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_GT(red_shots, 0u) << "no receding (red) points in " << shots << " screenshots";
  EXPECT_GT(blue_shots, 0u) << "no approaching (blue) points in " << shots << " screenshots";

  // The whole page for the README.
  auto page = devtools.call("Page.captureScreenshot", {{"format", "png"}}, session, 30s);
  auto png = base64_decode(page["data"].get<std::string>());
  std::ofstream("viewer.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));

  // The ego velocity in the status panel (the demo's sensor stands still), and the "moving
  // points" colours: the moving box in orange against the grey of the static room.
  const std::string ego =
      devtools.evaluate(session, "document.getElementById('s-ego').textContent");
  EXPECT_TRUE(ego.ends_with(" m/s (0.00)")) << ego;
  devtools.evaluate(session,
                    "(() => { const e = document.getElementById('colour'); e.value = 'moving';"
                    " e.dispatchEvent(new Event('change')); return e.value; })()");
  EXPECT_EQ(devtools.evaluate(session, "document.getElementById('legend').children.length"), 3);
  size_t moving_shots = 0;
  deadline = Clock::now() + 10s;
  while (Clock::now() < deadline && moving_shots == 0) {
    auto shot =
        devtools.call("Page.captureScreenshot", {{"format", "png"}, {"clip", rect}}, session, 30s);
    auto pixels = analyse_png(base64_decode(shot["data"].get<std::string>()));
    EXPECT_GT(pixels.static_grey, 1000u) << "the static room is not grey";
    moving_shots += pixels.moving > 20 ? 1 : 0;
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_GT(moving_shots, 0u) << "no moving (orange) points";

  state = devtools.evaluate(session, "window.orvaneViewer");
  std::printf("page: %d frames received, %d drawn, viewer drops %d\n",
              state.value("framesReceived", 0), state.value("framesDrawn", 0),
              state.value("viewerDrops", 0));
  try {
    devtools.call("Browser.close", json::object(), "", 5s);
  } catch (const std::exception&) {
    // The browser may close the pipe before it answers.
  }
  v.browser->wait_for(10s);
  v.browser.reset();

  // The viewer ends cleanly on Ctrl+C and reports what it sent.
  ::kill(view.pid(), SIGINT);
  auto status = view.wait_for(30s);
  ASSERT_TRUE(status) << "the viewer did not stop";
  std::string summary = view.rest_of_output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << summary << file_text(dir.path / "view.log");
  EXPECT_NE(summary.find("sent to 1 page"), std::string::npos) << summary;
}

// A frame message whose points all carry status `code`: a wall 15 m ahead that fills most of
// the canvas in the page's first view.
std::string wall_message_base64(unsigned code, uint32_t index) {
  orvane::frame::OrvaneFrameWrapper f;
  f.header.frame_index = index;
  for (int y = -60; y <= 60; ++y) {
    for (int z = -40; z <= 40; ++z) {
      orvane::frame::PointDataWrapper p;
      p.x = 15.0f;
      p.y = 0.1f * static_cast<float>(y);
      p.z = 0.1f * static_cast<float>(z);
      p.drop_reason = static_cast<orvane::frame::DropReason>(code);
      f.points.push_back(p);
    }
  }
  orvane::view::FrameMessageInfo info;
  info.sequence = index;
  std::vector<uint8_t> message;
  orvane::view::encode_frame(f, info, message);
  return base64_encode(message);
}

TEST(ViewerBrowser, StatusColoursFollowTheToolsTable) {
  using orvane::cli::kStatusOtherColour;
  using orvane::cli::kStatusStyles;
  using orvane::cli::Rgb;
  using orvane::frame::DropReason;
  // The page's WebSocket, within the test's reach: once it holds the tool's frames, the page
  // draws the test's frames only, taken in as if the tool had sent them.
  const std::string keep_socket =
      "window.WebSocket = class extends WebSocket {"
      "  constructor(...args) { super(...args); window.orvaneTestSocket = this; } };";
  const std::string hold_frames =
      "(() => { const s = window.orvaneTestSocket, page = s.onmessage;"
      "  s.onmessage = (e) => { if (typeof e.data === 'string') page(e); };"
      "  window.orvaneTestFrame = (b64) =>"
      "    page({ data: Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)).buffer }); })()";
  TempDir dir;
  Viewer v;
  ASSERT_NO_FATAL_FAILURE(open_viewer(v, dir.path, {"--demo"}, keep_socket));
  ASSERT_TRUE(page_until(v, "window.orvaneViewer?.framesReceived > 0", 60s))
      << file_text(dir.path / "chromium.log");
  v.evaluate(hold_frames);
  // Status colours, invalid points shown, the largest points.
  v.evaluate(
      "(() => { const set = (id, key, value, event) => { const e = document.getElementById(id);"
      "  e[key] = value; e.dispatchEvent(new Event(event)); };"
      "  set('colour', 'value', 'status', 'change');"
      "  set('show-invalid', 'checked', true, 'change');"
      "  set('point-size', 'value', '8', 'input'); })()");

  // The legend lists the table's codes with their labels and colours.
  json legend = v.evaluate(
      "[...document.querySelectorAll('#legend .entry')]"
      ".map((e) => [e.textContent, e.firstChild.style.backgroundColor])");
  ASSERT_EQ(legend.size(), kStatusStyles.size()) << legend.dump();
  for (size_t i = 0; i < kStatusStyles.size(); ++i) {
    const auto& s = kStatusStyles[i];
    EXPECT_EQ(legend[i][0], s.label);
    EXPECT_EQ(legend[i][1], fmt::format("rgb({}, {}, {})", s.colour.r, s.colour.g, s.colour.b));
  }

  // Codes the table gives one colour are drawn alike, codes it tells apart are drawn apart; a
  // reserved code and codes beyond the last one the sensor sends take the "other" colour.
  auto style = [](DropReason r) {
    for (const auto& s : kStatusStyles) {
      if (s.code == r) return s.colour;
    }
    ADD_FAILURE() << "no style for " << static_cast<unsigned>(r);
    return Rgb{};
  };
  struct Case {
    unsigned code;
    Rgb colour;
  };
  const Case cases[] = {
      {0, style(DropReason::UNSET)},     {1, style(DropReason::SUCCESS)}, {3, kStatusOtherColour},
      {21, style(DropReason::REJECTED)}, {22, kStatusOtherColour},        {255, kStatusOtherColour},
  };
  json rect = v.evaluate(
      "(() => { const r = document.getElementById('view').getBoundingClientRect();"
      " return {x: r.x, y: r.y, width: r.width, height: r.height, scale: 1}; })()");
  std::vector<Rgb> drawn;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    json before = v.evaluate("window.orvaneViewer.framesDrawn");
    v.evaluate(fmt::format("window.orvaneTestFrame('{}')",
                           wall_message_base64(c.code, static_cast<uint32_t>(drawn.size() + 1))));
    ASSERT_TRUE(page_until(v, fmt::format("window.orvaneViewer.framesDrawn > {}", before.dump())));
    auto shot = v.devtools->call("Page.captureScreenshot", {{"format", "png"}, {"clip", rect}},
                                 v.session, 30s);
    auto [colour, pixels] = dominant_colour(base64_decode(shot["data"].get<std::string>()));
    EXPECT_GT(pixels, 20'000u) << "the wall does not fill the canvas";
    // Drawn in the legend's colour itself, not a darker one (sRGB taken for linear).
    EXPECT_LE(std::abs(colour.r - c.colour.r) + std::abs(colour.g - c.colour.g) +
                  std::abs(colour.b - c.colour.b),
              6)
        << fmt::format("drawn ({}, {}, {}), the table's ({}, {}, {})", colour.r, colour.g, colour.b,
                       c.colour.r, c.colour.g, c.colour.b);
    drawn.push_back(colour);
  }
  EXPECT_EQ(v.evaluate("window.orvaneViewer.badMessages"), 0);
  auto name = [](Rgb c) { return fmt::format("({}, {}, {})", c.r, c.g, c.b); };
  for (size_t i = 0; i < std::size(cases); ++i) {
    for (size_t j = i + 1; j < std::size(cases); ++j) {
      EXPECT_EQ(drawn[i] == drawn[j], cases[i].colour == cases[j].colour)
          << "codes " << cases[i].code << " and " << cases[j].code << " drawn in " << name(drawn[i])
          << " and " << name(drawn[j]);
    }
  }
}

TEST(ViewerBrowser, RecordingPlaysUnderThePagesControls) {
  TempDir dir;
  {
    // A short recording of the emulator, made at four times real time.
    Process demo(
        {env("ORVANE_CLI"), "demo", "--out", dir.path.string(), "--frames", "12", "--rate", "4"},
        dir.path / "demo.log", false);
    auto status = demo.wait_for(60s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << file_text(dir.path / "demo.log");
  }
  // On loopback, and on every interface through the page's address with its token.
  for (const char* listen : {"127.0.0.1:0", "0.0.0.0:0"}) {
    SCOPED_TRACE(listen);
    Viewer v;
    ASSERT_NO_FATAL_FAILURE(
        open_viewer(v, dir.path, {"--recording", (dir.path / "demo.orvn").string()}, "", listen));
    if (std::string_view(listen).starts_with("0.0.0.0")) {
      // Beyond loopback the page's address carries the token, the tool says who can steer, and
      // nothing is served without the token.
      ASSERT_NE(v.url.find("/?token="), std::string::npos) << v.url;
      std::string printed;
      for (const auto& line : v.printed) printed += line + "\n";
      EXPECT_NE(printed.find("Listening on every interface"), std::string::npos) << printed;
      EXPECT_NE(printed.find("has the page's address with its token can watch the point cloud "
                             "and steer the playback"),
                std::string::npos)
          << printed;
      const uint16_t port = port_of(v.url);
      const std::string here = fmt::format("127.0.0.1:{}", port);
      EXPECT_EQ(http_status(port, "GET / HTTP/1.1\r\nHost: " + here + "\r\n\r\n"), 403);
      EXPECT_EQ(http_status(port, upgrade_request("/ws", here, "http://" + here)), 403);
    }

    // It plays to the end by itself (12 frames at 10 frames/s), showing the playback controls.
    ASSERT_TRUE(page_until(v, "window.orvaneViewer?.status?.playback?.at_end === true", 30s))
        << v.evaluate("window.orvaneViewer").dump();
    EXPECT_EQ(v.evaluate("document.getElementById('transport').hidden"), false);
    EXPECT_EQ(v.evaluate("window.orvaneViewer.status.playback.count"), 12);
    EXPECT_EQ(v.evaluate("window.orvaneViewer.lastPosition"), 11);
    EXPECT_EQ(v.evaluate("document.getElementById('s-source').textContent"),
              "recording: demo.orvn");

    // Seek, step back and forth, change the rate, play again: each from the page's own controls.
    v.evaluate(
        "(() => { const s = document.getElementById('seek'); s.value = '3';"
        " s.dispatchEvent(new Event('change')); })()");
    EXPECT_TRUE(page_until(v, "window.orvaneViewer.lastPosition === 3"));
    v.evaluate("document.getElementById('step-back').click()");
    EXPECT_TRUE(page_until(v, "window.orvaneViewer.lastPosition === 2"));
    v.evaluate("document.getElementById('step-forward').click()");
    v.evaluate("document.getElementById('step-forward').click()");
    EXPECT_TRUE(page_until(v, "window.orvaneViewer.lastPosition === 4"));
    EXPECT_TRUE(page_until(v, "window.orvaneViewer.status.playback.playing === false"));
    v.evaluate(
        "(() => { const r = document.getElementById('rate'); r.value = '2';"
        " r.dispatchEvent(new Event('change')); })()");
    EXPECT_TRUE(page_until(v, "window.orvaneViewer.status.playback.rate === 2"));
    v.evaluate("document.getElementById('play').click()");
    EXPECT_TRUE(page_until(v, "window.orvaneViewer.lastPosition === 11"));
    EXPECT_EQ(v.evaluate("window.orvaneViewer.badMessages"), 0);
  }
}

// The names in a merged cloud's sensor table as the page decoded it.
std::vector<std::string> names_of(const json& sensors) {
  std::vector<std::string> names;
  for (const auto& s : sensors) names.push_back(s.value("name", ""));
  return names;
}

// A UDP port on 127.0.0.1 that is free right now: where a client receives an emulator's stream
// (the client binds it; the emulator must be told it before).
uint16_t free_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// Three emulators, each placed elsewhere and turned another way, all looking at one wall (the
// plane x = 10 m of the parent frame); `orvane view` with one configuration per sensor.
TEST(ViewerBrowser, SeveralSensorsShowAsOneCloudColouredPerSensor) {
  struct Placement {
    const char* frame_id;
    const char* pose;  // JSON
    double wall_m;     // how far ahead the wall lies for this sensor
  };
  const Placement placements[] = {
      {"lidar_front", R"({"x": 0, "y": 0, "z": 0})", 10.0},
      {"lidar_left", R"({"x": 2, "y": -1.5, "z": 0.3, "roll_deg": 20})", 8.0},
      {"lidar_rear", R"({"x": 16, "y": 1, "z": 0.5, "yaw_deg": 180})", 6.0},
  };
  TempDir dir;
  std::vector<std::unique_ptr<orvane::sim::HalvexSim>> sims;
  std::vector<std::string> args;
  for (size_t k = 0; k < std::size(placements); ++k) {
    const uint16_t port = free_udp_port();
    ASSERT_NE(port, 0);
    orvane::sim::HalvexSimConfig sc;
    sc.control_addr = "127.0.0.1:0";
    sc.stream_to = fmt::format("127.0.0.1:{}", port);
    sc.initial_state = orvane::protocol::SdlState::PointCloud;
    sc.scene = orvane::sim::Scene::wall(placements[k].wall_m);
    sc.seed = 1 + static_cast<uint64_t>(k);
    auto sim = orvane::sim::HalvexSim::start(sc);
    ASSERT_TRUE(sim) << sim.error().chain();
    const auto path = dir.path / fmt::format("{}.json", placements[k].frame_id);
    std::ofstream(path) << fmt::format(
        R"({{"receiver": {{"multicast": {{"bind_addr": "127.0.0.1:{}", "interface_addr": "127.0.0.1"}},
             "channel_capacity": 512}},
            "sdl": {{"target_addr": "127.0.0.1:{}"}},
            "frame_id": "{}", "pose": {}}})",
        port, (*sim)->control_endpoint().port, placements[k].frame_id, placements[k].pose);
    args.insert(args.end(), {"--config", path.string()});
    sims.push_back(std::move(*sim));
  }
  Viewer v;
  ASSERT_NO_FATAL_FAILURE(open_viewer(v, dir.path, args));
  std::string printed;
  for (const auto& line : v.printed) printed += line + "\n";
  EXPECT_NE(printed.find("Merging 3 sensors into base_link"), std::string::npos) << printed;

  // Merged clouds with all three sensors arrive, their table naming each sensor in order.
  const std::vector<std::string> names = {"lidar_front", "lidar_left", "lidar_rear"};
  ASSERT_TRUE(page_until(v,
                         "window.orvaneViewer?.lastSensors?.length === 3 &&"
                         " window.orvaneViewer.lastSensors.every((s) => s.present) &&"
                         " window.orvaneViewer.framesReceived >= 10",
                         60s))
      << v.evaluate("window.orvaneViewer").dump() << file_text(dir.path / "view.log");
  json state = v.evaluate("window.orvaneViewer");
  EXPECT_EQ(names_of(state["lastSensors"]), names);
  EXPECT_EQ(state.value("badMessages", -1), 0);
  for (const auto& s : state["lastSensors"]) EXPECT_GT(s.value("points", 0u), 1000u) << s.dump();
  EXPECT_EQ(v.evaluate("document.getElementById('s-source').textContent"),
            "3 sensors in base_link");

  // The status panel: one row per sensor with its counters.
  ASSERT_TRUE(page_until(v,
                         "document.querySelectorAll('#sensors tbody tr').length === 3 &&"
                         " !document.getElementById('sensors').hidden"));
  const std::string rows_js =
      "[...document.querySelectorAll('#sensors tbody tr')]"
      ".map((r) => [...r.cells].map((c) => c.textContent))";
  ASSERT_TRUE(page_until(v, rows_js + ".every((r) => Number(r[1]) >= 5)", 30s))
      << v.evaluate(rows_js).dump();
  json rows = v.evaluate(rows_js);
  for (size_t k = 0; k < names.size(); ++k) EXPECT_EQ(rows[k][0], names[k]);

  // The "Sensor" colour mode: offered once a merged cloud came, one legend entry per sensor in
  // its colour, and the picture shows every sensor's colour.
  EXPECT_EQ(v.evaluate("document.getElementById('colour-sensor').hidden"), false);
  v.evaluate(
      "(() => { const e = document.getElementById('colour'); e.value = 'sensor';"
      " e.dispatchEvent(new Event('change')); })()");
  json legend = v.evaluate(
      "[...document.querySelectorAll('#legend .entry')]"
      ".map((e) => [e.textContent, e.firstChild.style.backgroundColor])");
  ASSERT_EQ(legend.size(), names.size()) << legend.dump();
  for (size_t k = 0; k < names.size(); ++k) {
    const auto c = orvane::cli::kSensorColours[k];
    EXPECT_EQ(legend[k][0], names[k]);
    EXPECT_EQ(legend[k][1], fmt::format("rgb({}, {}, {})", c.r, c.g, c.b));
  }
  v.evaluate("document.querySelector('[data-preset=\"front\"]').click()");
  json rect = v.evaluate(
      "(() => { const r = document.getElementById('view').getBoundingClientRect();"
      " return {x: r.x, y: r.y, width: r.width, height: r.height, scale: 1}; })()");
  std::vector<size_t> coloured(names.size(), 0);
  auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline &&
         std::any_of(coloured.begin(), coloured.end(), [](size_t n) { return n < 200; })) {
    json before = v.evaluate("window.orvaneViewer.framesDrawn");
    page_until(v, fmt::format("window.orvaneViewer.framesDrawn > {}", before.dump()));
    auto shot = v.devtools->call("Page.captureScreenshot", {{"format", "png"}, {"clip", rect}},
                                 v.session, 30s);
    auto png = base64_decode(shot["data"].get<std::string>());
    for (size_t k = 0; k < names.size(); ++k) {
      coloured[k] = std::max(coloured[k], pixels_near(png, orvane::cli::kSensorColours[k]));
    }
  }
  for (size_t k = 0; k < names.size(); ++k) {
    EXPECT_GE(coloured[k], 200u) << names[k] << " is not drawn in its colour";
  }
  // The picture for the README.
  auto page = v.devtools->call("Page.captureScreenshot", {{"format", "png"}}, v.session, 30s);
  auto png = base64_decode(page["data"].get<std::string>());
  std::ofstream("viewer-sensors.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));

  // A sensor that stops streaming holds nothing up: clouds keep coming without it, and its row
  // counts the clouds that went out without it.
  const int before = v.evaluate("window.orvaneViewer.framesReceived").get<int>();
  sims.back()->stop();
  EXPECT_TRUE(page_until(v,
                         fmt::format("window.orvaneViewer.framesReceived > {} + 10 &&"
                                     " window.orvaneViewer.lastSensors[2].present === false &&"
                                     " Number({}[2][3]) >= 5",
                                     before, rows_js),
                         30s))
      << v.evaluate(rows_js).dump() << v.evaluate("window.orvaneViewer.lastSensors").dump();
  EXPECT_NE(v.evaluate("document.getElementById('s-frame').textContent")
                .get<std::string>()
                .find("(2 of 3 sensors)"),
            std::string::npos);

  v.browser.reset();
  ::kill(v.view->pid(), SIGINT);
  auto status = v.view->wait_for(30s);
  ASSERT_TRUE(status) << "the viewer did not stop";
  std::string summary = v.view->rest_of_output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << summary << file_text(dir.path / "view.log");
  EXPECT_NE(summary.find("Sensor 2 lidar_rear: "), std::string::npos) << summary;
  for (auto& s : sims) s->stop();
}

}  // namespace

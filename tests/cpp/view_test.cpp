// orvane view's frame message (one sensor's frame, a merged cloud) and server, driven by a
// Boost.Beast client on loopback: the page's files and their headers, refused upgrades, what a page
// that stops reading costs (one waiting frame, counted drops, no hold-up of other pages), status
// and playback commands.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "recording/data_log.h"
#include "recording/playback.h"
#include "view_message.h"
#include "view_recording.h"
#include "view_server.h"

namespace orvane::view {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

template <typename T>
T read_at(const std::vector<uint8_t>& m, size_t offset) {
  T v;
  std::memcpy(&v, m.data() + offset, sizeof v);
  return v;
}

TEST(ViewMessage, LaysOutHeaderAndPointArrays) {
  frame::OrvaneFrameWrapper f;
  f.header.frame_index = 4242;
  f.header.timestamp_seconds = 1'700'000'000;
  f.header.timestamp_nanoseconds = 123'456'789;
  auto point = [](float x, float y, float z, float v, float refl, frame::DropReason r) {
    frame::PointDataWrapper p;
    p.x = x, p.y = y, p.z = z, p.radial_vel = v, p.calibrated_reflectance = refl;
    p.drop_reason = r;
    return p;
  };
  f.points = {point(3, 4, 0, -1.5f, 0.25f, frame::DropReason::SUCCESS),
              point(0, 0, 2, 2.0f, 0.5f, frame::DropReason::OUTLIER),
              point(1, 2, 2, 0.0f, 1.0f, frame::DropReason::SUCCESS)};
  std::vector<uint8_t> m;
  motion::MotionResult motion;
  motion.ego.status = motion::EgoMotionStatus::Valid;
  motion.ego.velocity = {7.0, 1.0, -0.5};
  motion.labels = {motion::MotionLabel::Moving, motion::MotionLabel::Unknown,
                   motion::MotionLabel::Static};
  motion.velocity_over_ground = {2.0f, NAN, 0.0f};
  encode_frame(f, {.sequence = 7, .recording = std::pair{12u, 30u}, .motion = &motion}, m);

  constexpr size_t n = 3;
  ASSERT_EQ(m.size(), 64 + n * 26);
  EXPECT_EQ(std::memcmp(m.data(), "OVF1", 4), 0);
  EXPECT_EQ(read_at<uint32_t>(m, 4), 64u);
  EXPECT_EQ(read_at<uint32_t>(m, 8), 4242u);
  EXPECT_EQ(read_at<uint32_t>(m, 12), n);
  EXPECT_EQ(read_at<uint32_t>(m, 16), 2u);  // valid points
  EXPECT_EQ(read_at<uint32_t>(m, 20), kFlagRecording);
  EXPECT_EQ(read_at<int64_t>(m, 24), 1'700'000'000'123'456'789);
  EXPECT_EQ(read_at<uint64_t>(m, 32), 7u);
  EXPECT_EQ(read_at<uint32_t>(m, 40), 12u);
  EXPECT_EQ(read_at<uint32_t>(m, 44), 30u);
  EXPECT_EQ(read_at<float>(m, 48), 7.0f);
  EXPECT_EQ(read_at<float>(m, 52), 1.0f);
  EXPECT_EQ(read_at<float>(m, 56), -0.5f);
  EXPECT_EQ(read_at<uint32_t>(m, 60), 0u);

  const size_t xyz = 64, vel = xyz + 12 * n, refl = vel + 4 * n, range = refl + 4 * n,
               status = range + 4 * n, labels = status + n;
  EXPECT_EQ(m[labels + 0], 2);
  EXPECT_EQ(m[labels + 1], 0);
  EXPECT_EQ(m[labels + 2], 1);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    const auto& p = f.points[i];
    EXPECT_EQ(read_at<float>(m, xyz + 12 * i), p.x);
    EXPECT_EQ(read_at<float>(m, xyz + 12 * i + 4), p.y);
    EXPECT_EQ(read_at<float>(m, xyz + 12 * i + 8), p.z);
    EXPECT_EQ(read_at<float>(m, vel + 4 * i), p.radial_vel);
    EXPECT_EQ(read_at<float>(m, refl + 4 * i), p.calibrated_reflectance);
    EXPECT_EQ(m[status + i], static_cast<uint8_t>(p.drop_reason));
  }
  EXPECT_FLOAT_EQ(read_at<float>(m, range + 0), 5.0f);
  EXPECT_FLOAT_EQ(read_at<float>(m, range + 4), 2.0f);
  EXPECT_FLOAT_EQ(read_at<float>(m, range + 8), 3.0f);

  // A live frame: no recording fields; a time stamp beyond 64-bit nanoseconds saturates; no
  // ego motion (or one of another frame) reads as not estimated.
  f.header.timestamp_seconds = std::numeric_limits<int64_t>::max() / 10;
  f.points.clear();
  encode_frame(f, {.sequence = 8, .motion = &motion}, m);
  ASSERT_EQ(m.size(), 64u);
  EXPECT_TRUE(std::isnan(read_at<float>(m, 48)));
  EXPECT_EQ(read_at<uint32_t>(m, 60), kEgoNotEstimated);
  EXPECT_EQ(read_at<uint32_t>(m, 20), 0u);
  EXPECT_EQ(read_at<int64_t>(m, 24), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(read_at<uint32_t>(m, 40), 0u);
  EXPECT_EQ(read_at<uint32_t>(m, 44), 0u);
}

TEST(ViewMessage, MergedCloudCarriesTheSensorTableAndEachPointsSensor) {
  fleet::MergedCloud c;
  c.sequence = 41;
  c.stamp_ns = 1'700'000'000'000'000'123;
  c.frame_id = "base_link";
  // A name longer than the table keeps is cut; one of a length that is a multiple of 4 gets no
  // padding.
  c.sensor_names = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"front", std::string(300, 'r'), "left"});
  c.sources = {
      {.present = true, .frame_index = 7, .stamp_ns = 0, .first_point = 0, .point_count = 2},
      {.present = false},
      {.present = true, .frame_index = 9, .stamp_ns = 0, .first_point = 2, .point_count = 1}};
  c.x = {3, 10, 12};
  c.y = {4, 0, 1};
  c.z = {0, 2, 2};
  c.intensity = {0.1f, 0.2f, 0.3f};
  c.radial_velocity = {-1, 0, 2};
  c.snr = {1, 1, 1};
  c.time_offset_ns = {0, 0, 0};
  c.sensor = {0, 0, 2};
  const SensorPose poses[] = {{{0, 0, 0}, {0, 0, 0, 1}},
                              {{5, 5, 5}, {0, 0, 0, 1}},
                              {{12, 1, 0}, {0, 0, 1, 0}}};  // turned round about z
  std::vector<uint8_t> m;
  encode_merged(c, {.sequence = 5, .poses = poses}, m);

  constexpr size_t n = 3;
  // Table: count, then 44 bytes + the padded name per sensor.
  const size_t header = 64 + 4 + (44 + 8) + (44 + kMaxSensorNameBytes + 1) + (44 + 4);
  ASSERT_EQ(m.size(), header + n * (26 + 1));
  EXPECT_EQ(read_at<uint32_t>(m, 4), header);
  EXPECT_EQ(read_at<uint32_t>(m, 8), 41u);
  EXPECT_EQ(read_at<uint32_t>(m, 12), n);
  EXPECT_EQ(read_at<uint32_t>(m, 16), n);
  EXPECT_EQ(read_at<uint32_t>(m, 20), kFlagMerged);
  EXPECT_EQ(read_at<int64_t>(m, 24), c.stamp_ns);
  EXPECT_EQ(read_at<uint64_t>(m, 32), 5u);
  EXPECT_EQ(read_at<uint32_t>(m, 60), kEgoNotEstimated);

  EXPECT_EQ(read_at<uint32_t>(m, 64), 3u);
  struct Entry {
    uint32_t points, frame_index, present;
    std::array<float, 3> position;
    std::array<float, 4> rotation;
    std::string name;
  };
  std::vector<Entry> table;
  for (size_t k = 0, at = 68; k < 3; ++k) {
    const uint32_t length = read_at<uint32_t>(m, at + 40);
    table.push_back({read_at<uint32_t>(m, at), read_at<uint32_t>(m, at + 4),
                     read_at<uint32_t>(m, at + 8), read_at<std::array<float, 3>>(m, at + 12),
                     read_at<std::array<float, 4>>(m, at + 24),
                     std::string(reinterpret_cast<const char*>(m.data() + at + 44), length)});
    at += 44 + (length + 3) / 4 * 4;
  }
  EXPECT_EQ(table[0].points, 2u);
  EXPECT_EQ(table[0].frame_index, 7u);
  EXPECT_EQ(table[0].present, 1u);
  EXPECT_EQ(table[0].name, "front");
  EXPECT_EQ(table[1].points, 0u);
  EXPECT_EQ(table[1].present, 0u);
  EXPECT_EQ(table[1].name, std::string(kMaxSensorNameBytes, 'r'));
  EXPECT_EQ(table[2].points, 1u);
  EXPECT_EQ(table[2].frame_index, 9u);
  EXPECT_EQ(table[2].name, "left");
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(table[k].position, poses[k].position);
    EXPECT_EQ(table[k].rotation, poses[k].rotation);
  }

  // The arrays start where the header says, in the order of one sensor's frame, then the sensor
  // index; range is measured from the point's own sensor.
  const size_t xyz = header, vel = xyz + 12 * n, refl = vel + 4 * n, range = refl + 4 * n,
               status = range + 4 * n, labels = status + n, sensor = labels + n;
  EXPECT_EQ(point_array_offset(PointField::kSensor, n, header), sensor);
  const float ranges[] = {5, std::sqrt(104.0f), 2};
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read_at<float>(m, xyz + 12 * i), c.x[i]);
    EXPECT_EQ(read_at<float>(m, xyz + 12 * i + 4), c.y[i]);
    EXPECT_EQ(read_at<float>(m, xyz + 12 * i + 8), c.z[i]);
    EXPECT_EQ(read_at<float>(m, vel + 4 * i), c.radial_velocity[i]);
    EXPECT_EQ(read_at<float>(m, refl + 4 * i), c.intensity[i]);
    EXPECT_FLOAT_EQ(read_at<float>(m, range + 4 * i), ranges[i]);
    EXPECT_EQ(m[status + i], 1);
    EXPECT_EQ(m[labels + i], 0);
    EXPECT_EQ(m[sensor + i], c.sensor[i]);
  }

  // A malformed cloud (columns shorter than x, a sensor index beyond the table, no names) is
  // still written whole: missing values read 0, the index stays out of the table's range.
  fleet::MergedCloud bad;
  bad.x = {1, 2};
  bad.sensor = {9};
  bad.sources.resize(1);
  encode_merged(bad, {}, m);
  const size_t bad_header = 64 + 4 + 44;
  ASSERT_EQ(m.size(), bad_header + 2 * 27);
  EXPECT_EQ(read_at<uint32_t>(m, 64 + 4 + 40), 0u);      // no name
  EXPECT_EQ(read_at<float>(m, 64 + 4 + 24 + 12), 1.0f);  // no pose: the identity
  EXPECT_EQ(read_at<float>(m, bad_header + 12 + 4), 0.0f);
  EXPECT_EQ(m[point_array_offset(PointField::kSensor, 2, bad_header)], 9);
  EXPECT_EQ(m[point_array_offset(PointField::kSensor, 2, bad_header) + 1], 0);
}

TEST(ViewServer, ParsesListenAddresses) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080},
      {"0.0.0.0:0", "0.0.0.0", 0},
      {"localhost:9000", "127.0.0.1", 9000},
      {"[::1]:8080", "::1", 8080},
      {"127.0.0.1", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:80x", nullptr, 0},
      {"example.com:80", nullptr, 0},
      {"::1:8080", nullptr, 0},
      {":8080", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_listen_address(c.text);
    if (c.host == nullptr) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find("invalid listen address"), std::string::npos);
    } else {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
}

TEST(ViewServer, ParsesPlaybackCommands) {
  using Kind = Command::Kind;
  struct Case {
    const char* text;
    bool ok;
    Kind kind;
    int64_t step;
    uint64_t position;
    double rate;
  };
  const Case cases[] = {
      {R"({"cmd":"play"})", true, Kind::Play, 0, 0, 1},
      {R"({"cmd":"pause"})", true, Kind::Pause, 0, 0, 1},
      {R"({"cmd":"step"})", true, Kind::Step, 1, 0, 1},
      {R"({"cmd":"step","delta":-1})", true, Kind::Step, -1, 0, 1},
      {R"({"cmd":"seek","position":120})", true, Kind::Seek, 0, 120, 1},
      {R"({"cmd":"rate","rate":0.5})", true, Kind::Rate, 0, 0, 0.5},
      {R"({"cmd":"rate","rate":50})", false, {}, 0, 0, 0},
      {R"({"cmd":"rate","rate":"fast"})", false, {}, 0, 0, 0},
      {R"({"cmd":"seek","position":-3})", false, {}, 0, 0, 0},
      {R"({"cmd":"seek"})", false, {}, 0, 0, 0},
      {R"({"cmd":"step","delta":1.5})", false, {}, 0, 0, 0},
      {R"({"cmd":"play","extra":1})", false, {}, 0, 0, 0},
      {R"({"cmd":"sdl","state":"standby"})", false, {}, 0, 0, 0},
      {R"(["play"])", false, {}, 0, 0, 0},
      {R"({"cmd":)", false, {}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_command(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().chain());
    if (!c.ok) continue;
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->step, c.step);
    EXPECT_EQ(r->position, c.position);
    EXPECT_EQ(r->rate, c.rate);
  }
}

// A blocking client with a receive time-out, so a fault fails the test instead of hanging it.
class Client {
 public:
  // `source`: the local address to connect from (any 127.x address).
  explicit Client(uint16_t port, int receive_buffer = 0, const char* source = nullptr)
      : socket_(ioc_) {
    socket_.open(tcp::v4());
    if (receive_buffer > 0) {
      socket_.set_option(net::socket_base::receive_buffer_size(receive_buffer));
    }
    if (source != nullptr) socket_.bind({net::ip::make_address(source), 0});
    timeval tv{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socket_.connect({net::ip::make_address("127.0.0.1"), port});
    host_ = "127.0.0.1:" + std::to_string(port);
  }

  http::response<http::string_body> get(std::string target, http::verb verb = http::verb::get) {
    http::request<http::empty_body> req{verb, target, 11};
    req.set(http::field::host, host_);
    http::write(socket_, req);
    http::response_parser<http::string_body> parser;
    parser.skip(verb == http::verb::head);  // a HEAD answer announces a body it does not send
    http::read(socket_, buffer_, parser);
    return parser.release();
  }

  // Asks for a WebSocket upgrade at `target` in plain HTTP and returns the status of the answer
  // (101, or the refusal). Beast's own handshake leaves a declined response unread here.
  unsigned upgrade_status(const std::string& target, const std::string& origin) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host_);
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    if (!origin.empty()) req.set(http::field::origin, origin);
    http::write(socket_, req);
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // only the status line and the headers matter
    beast::error_code ec;
    http::read_header(socket_, buffer_, parser, ec);
    return ec ? 0 : parser.get().result_int();
  }

  // Upgrades to a WebSocket at `target`; returns the server's refusal status, or 101.
  unsigned upgrade(const std::string& target = "/ws", const std::string& origin = "") {
    ws_.emplace(std::move(socket_));
    websocket::response_type res;
    ws_->set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    beast::error_code ec;
    ws_->handshake(res, host_, target, ec);
    return res.result_int();
  }

  websocket::stream<tcp::socket>& ws() { return *ws_; }

  // The next message; text messages come back as text, frames as bytes.
  struct Message {
    bool text = false;
    std::vector<uint8_t> bytes;
    std::string as_text() const { return {bytes.begin(), bytes.end()}; }
  };
  Message read() {
    beast::flat_buffer b;
    ws_->read(b);
    auto data = static_cast<const uint8_t*>(b.data().data());
    return {ws_->got_text(), std::vector<uint8_t>(data, data + b.size())};
  }

  std::string host() const { return host_; }
  // The Host header of the requests sent from now on.
  void set_host(std::string host) { host_ = std::move(host); }
  tcp::socket& socket() { return socket_; }

 private:
  net::io_context ioc_;
  tcp::socket socket_;
  std::optional<websocket::stream<tcp::socket>> ws_;
  beast::flat_buffer buffer_;
  std::string host_;
};

std::unique_ptr<ViewServer> start_server(bool allow_control = false, ServerOptions o = {}) {
  if (o.listen == ServerOptions{}.listen) o.listen = "127.0.0.1:0";
  o.allow_control = allow_control;
  auto s = ViewServer::start(o);
  EXPECT_TRUE(s) << s.error().chain();
  return s ? std::move(*s) : nullptr;
}

// A stand-in frame message of `bytes` bytes carrying its sequence where the real one does.
std::shared_ptr<std::vector<uint8_t>> message(uint64_t sequence, size_t bytes = 64) {
  auto m = std::make_shared<std::vector<uint8_t>>(bytes, uint8_t{0x5a});
  std::memcpy(m->data() + 32, &sequence, sizeof sequence);
  return m;
}

uint64_t sequence_of(const Client::Message& m) { return read_at<uint64_t>(m.bytes, 32); }

template <typename Predicate>
bool eventually(Predicate p, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!p()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ViewServer, ServesThePageAndRefusesEverythingElse) {
  auto server = start_server();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->url(), "http://127.0.0.1:" + std::to_string(server->port()) + "/");
  Client c(server->port());

  auto page = c.get("/");
  EXPECT_EQ(page.result(), http::status::ok);
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_NE(page.body().find("<script src=\"viewer.js\">"), std::string::npos);
  // The page may load and connect to nothing but the tool itself.
  EXPECT_NE(page["Content-Security-Policy"].find("default-src 'self'"), std::string::npos);

  auto script = c.get("/viewer.js");  // the same connection: kept alive
  EXPECT_EQ(script.result(), http::status::ok);
  EXPECT_EQ(script[http::field::content_type], "text/javascript; charset=utf-8");
  EXPECT_GT(script.body().size(), 100'000u);  // three.js is bundled in
  EXPECT_EQ(c.get("/viewer.css").result(), http::status::ok);
  EXPECT_EQ(c.get("/../etc/passwd").result(), http::status::not_found);
  EXPECT_EQ(c.get("/", http::verb::post).result(), http::status::method_not_allowed);
  auto head = c.get("/viewer.js", http::verb::head);
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_EQ(head[http::field::content_length], std::to_string(script.body().size()));
  EXPECT_TRUE(head.body().empty());

  // WebSocket upgrades: only at /ws, and only for pages of this server.
  struct Upgrade {
    const char* target;
    std::string origin;
    unsigned status;
  };
  const Upgrade upgrades[] = {
      {"/other", "", 404},  {"/ws", "http://attacker.example", 403},
      {"/ws", "null", 403}, {"/ws", "http://" + c.host(), 101},
      {"/ws", "", 101},  // not a browser page: no Origin
  };
  for (const auto& u : upgrades) {
    SCOPED_TRACE(std::string(u.target) + " " + u.origin);
    Client w(server->port());
    EXPECT_EQ(w.upgrade_status(u.target, u.origin), u.status);
  }
  // The server counts an accepted page once its handshake is done, a moment after the answer.
  for (int i = 0; i < 200 && server->stats().connections < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server->stats().connections_refused, 3u);
  EXPECT_EQ(server->stats().connections, 2u);
}

TEST(ViewServer, OnLoopbackServesOnlyRequestsAddressedToLoopback) {
  auto server = start_server();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->token(), "");
  const std::string port = std::to_string(server->port());
  struct Case {
    std::string host;
    bool accepted;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, true},
      {"127.0.0.1", true},
      {"127.0.0.2:" + port, true},
      {"127.255.0.9", true},
      {"localhost:" + port, true},
      {"LocalHost", true},
      {"[::1]:" + port, true},
      {"[::1]", true},
      {"localhost:9999", true},  // through a tunnel, e.g. ssh -L 9999:127.0.0.1:8080
      // A name of another site resolving to 127.0.0.1 (DNS rebinding), and look-alikes.
      {"evil.example", false},
      {"evil.example:" + port, false},
      {"127.0.0.1.evil.example", false},
      {"localhost.evil.example", false},
      {"128.0.0.1", false},
      {"127.1", false},
      {"[::2]", false},
      {"[::1]x", false},
      {"127.0.0.1:80x", false},
      {"127.0.0.1:", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Host: " + c.host);
    Client page(server->port());
    page.set_host(c.host);
    EXPECT_EQ(page.get("/").result_int(), c.accepted ? 200u : 403u);
    Client ws(server->port());
    ws.set_host(c.host);
    // The rebinding page's Origin matches its Host: the Origin check alone lets it in.
    EXPECT_EQ(ws.upgrade_status("/ws", "http://" + c.host), c.accepted ? 101u : 403u);
  }
}

TEST(ViewServer, BeyondLoopbackServesOnlyRequestsWithTheToken) {
  // Listening on every interface; the test speaks to it over 127.0.0.1 only.
  ServerOptions o;
  o.listen = "0.0.0.0:0";
  auto server = start_server(false, o);
  ASSERT_TRUE(server);
  const std::string token = server->token();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(server->url(),
            "http://127.0.0.1:" + std::to_string(server->port()) + "/?token=" + token);
  std::string wrong = token;
  wrong.back() = wrong.back() == '0' ? '1' : '0';

  struct Case {
    std::string target;
    unsigned status;
  };
  const Case cases[] = {
      {"/", 403},
      {"/?token=", 403},
      {"/?token=" + wrong, 403},
      {"/?token=" + token.substr(1), 403},
      {"/?token=" + token + "0", 403},
      {"/viewer.js", 403},
      {"/?token=" + token, 200},
      {"/?x=1&token=" + token, 200},
      {"/viewer.js?token=" + token, 200},
      {"/viewer.css?token=" + token, 200},
      {"/missing?token=" + token, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Client page(server->port());
    page.set_host("robot.lan:8080");  // any name: other hosts reach it by theirs
    auto res = page.get(c.target);
    EXPECT_EQ(res.result_int(), c.status);
    // The page asks for its own files with the token, so the browser's requests carry it.
    if (c.status == 200 && c.target.starts_with("/?")) {
      EXPECT_NE(res.body().find("<script src=\"viewer.js?token=" + token + "\">"),
                std::string::npos);
      EXPECT_NE(res.body().find("href=\"viewer.css?token=" + token + "\""), std::string::npos);
    }
  }
  for (const auto& [target, status] :
       {std::pair{std::string("/ws"), 403u}, std::pair{"/ws?token=" + wrong, 403u},
        std::pair{"/ws?token=" + token, 101u}}) {
    SCOPED_TRACE(target);
    Client ws(server->port());
    EXPECT_EQ(ws.upgrade_status(target, ""), status);
  }
  // The Origin check stays.
  Client foreign(server->port());
  EXPECT_EQ(foreign.upgrade_status("/ws?token=" + token, "http://attacker.example"), 403u);
}

TEST(ViewServer, OneAddressCannotTakeTheConnectionsOfOthers) {
  auto server = start_server();
  ASSERT_TRUE(server);
  constexpr size_t kIdle = 200;
  const uint32_t per_address = ServerOptions{}.max_connections_per_address;
  net::io_context ioc;
  std::vector<tcp::socket> idle;
  for (size_t i = 0; i < kIdle; ++i) {
    idle.emplace_back(ioc).connect({net::ip::make_address("127.0.0.1"), server->port()});
  }
  ASSERT_TRUE(eventually([&] {
    return server->stats().connections_refused >= kIdle - per_address;
  })) << server->stats().connections_refused
      << " refused";
  EXPECT_EQ(server->stats().connections_refused, kIdle - per_address);

  // Another address loads the page and connects its WebSocket.
  Client page(server->port(), 0, "127.0.0.2");
  EXPECT_EQ(page.get("/").result(), http::status::ok);
  EXPECT_EQ(page.get("/viewer.js").result(), http::status::ok);
  Client ws(server->port(), 0, "127.0.0.2");
  EXPECT_EQ(ws.upgrade(), 101u);
  // The flooding address gets nothing more.
  Client more(server->port());
  EXPECT_THROW(more.get("/"), boost::system::system_error);
}

TEST(ViewServer, ClosesAConnectionWhoseRequestHeadDoesNotArriveInTime) {
  ServerOptions o;
  o.header_timeout = 300ms;
  auto server = start_server(false, o);
  ASSERT_TRUE(server);
  EXPECT_EQ(ServerOptions{}.header_timeout, 5s);
  Client partial(server->port());
  net::write(partial.socket(), net::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
  const auto start = std::chrono::steady_clock::now();
  char byte = 0;
  beast::error_code ec;
  const size_t n = partial.socket().read_some(net::buffer(&byte, 1), ec);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ec, net::error::eof) << ec.message();  // closed, not the client's own 10-s time-out
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // A request that does arrive is answered as before.
  Client page(server->port());
  EXPECT_EQ(page.get("/").result(), http::status::ok);
}

TEST(ViewServer, ClosesAPageThatSendsButDoesNotReadAfterTheWriteTimeout) {
  ServerOptions o;
  o.write_timeout = 500ms;
  auto server = start_server(false, o);
  ASSERT_TRUE(server);
  Client stalled(server->port(), 16 * 1024);
  ASSERT_EQ(stalled.upgrade(), 101u);
  Client reader(server->port());
  ASSERT_EQ(reader.upgrade(), 101u);
  ASSERT_TRUE(eventually([&] { return server->stats().open_connections == 2; }));

  std::atomic<bool> done{false};
  std::string read_error;
  std::thread reading([&] {
    try {
      while (!done) reader.read();
    } catch (const std::exception& e) {
      if (!done) read_error = e.what();
    }
  });
  stalled.ws().text(true);
  uint64_t sequence = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server->stats().stalled_closed == 0 && std::chrono::steady_clock::now() < deadline) {
    server->publish_frame(message(++sequence, 256 * 1024));
    // Sends now and then, which keeps Beast's idle timer from ever firing.
    if (sequence % 5 == 0) {
      beast::error_code ec;
      stalled.ws().write(net::buffer(std::string(R"({"cmd":"pause"})")), ec);
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(server->stats().stalled_closed, 1u);
  EXPECT_TRUE(eventually([&] { return server->stats().open_connections == 1; }));
  // The reading page kept its connection and keeps getting frames.
  server->publish_frame(message(++sequence));
  std::this_thread::sleep_for(100ms);
  done = true;
  server->publish_frame(message(++sequence));
  reading.join();
  EXPECT_EQ(read_error, "");
  EXPECT_EQ(server->stats().open_connections, 1u);
}

TEST(ViewServer, APageThatStopsReadingLosesFramesNotMemoryAndHoldsUpNoOther) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // The stalled page's socket takes little before the server's writes block.
  Client stalled(server->port(), 16 * 1024);
  ASSERT_EQ(stalled.upgrade(), 101u);
  Client reader(server->port());
  ASSERT_EQ(reader.upgrade(), 101u);
  ASSERT_TRUE(eventually([&] { return server->stats().open_connections == 2; }));

  constexpr uint64_t kFrames = 50;
  constexpr size_t kBytes = 256 * 1024;
  std::vector<std::weak_ptr<std::vector<uint8_t>>> published;
  std::vector<uint64_t> received;
  std::string read_error;
  std::thread reading([&] {
    try {
      while (received.empty() || received.back() < kFrames) {
        auto m = reader.read();
        if (!m.text) received.push_back(sequence_of(m));
      }
    } catch (const std::exception& e) {
      read_error = e.what();
    }
  });
  size_t most_alive = 0;
  for (uint64_t i = 1; i <= kFrames; ++i) {
    auto m = message(i, kBytes);
    published.push_back(m);
    server->publish_frame(std::move(m));
    // Alive at most: the frame in the publisher's hand-off, the newest one the server kept (for
    // new pages, and waiting for both pages), and the one each page's writer is writing.
    size_t alive = 0;
    for (const auto& w : published) alive += w.expired() ? 0 : 1;
    most_alive = std::max(most_alive, alive);
    std::this_thread::sleep_for(20ms);
  }
  reading.join();
  ASSERT_EQ(read_error, "");
  EXPECT_LE(most_alive, 4u);

  // The reading page saw the newest frame, in order, and most of them (all on a quiet machine:
  // 12.8 MB/s is little for loopback).
  EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
  EXPECT_EQ(received.back(), kFrames);
  EXPECT_GE(received.size(), kFrames / 2);

  // The stalled page lost frames; once it reads again it gets the newest one, and the status
  // tells it how many it lost.
  auto stats = server->stats();
  EXPECT_GT(stats.frames_dropped, 0u);
  server->publish_status({{"source", "test"}});
  uint64_t last = 0;
  nlohmann::json status;
  while (last < kFrames || status.is_null()) {
    auto m = stalled.read();
    if (m.text) {
      status = nlohmann::json::parse(m.as_text());
    } else {
      last = sequence_of(m);
    }
  }
  EXPECT_EQ(status["type"], "status");
  EXPECT_EQ(status["source"], "test");
  EXPECT_EQ(status["viewer"]["frames_offered"], kFrames);
  EXPECT_EQ(status["viewer"]["clients"], 2);
  uint64_t dropped = status["viewer"]["frames_dropped"];
  EXPECT_GT(dropped, kFrames / 2);
  // Every frame was either sent or counted as dropped, on both pages.
  ASSERT_TRUE(eventually([&] {
    auto s = server->stats();
    return s.frames_sent + s.frames_dropped == 2 * kFrames;
  })) << server->stats().frames_sent
      << " sent, " << server->stats().frames_dropped << " dropped";
}

TEST(ViewServer, NewPageGetsTheNewestFrameAndStatusAtOnce) {
  auto server = start_server();
  ASSERT_TRUE(server);
  server->publish_frame(message(1));
  server->publish_frame(message(2));
  server->publish_status({{"source", "test"}, {"frames", 2}});
  ASSERT_TRUE(eventually([&] { return server->stats().frames_published == 2; }));
  std::this_thread::sleep_for(50ms);  // the server's thread takes them over
  Client c(server->port());
  ASSERT_EQ(c.upgrade(), 101u);
  bool got_status = false, got_frame = false;
  while (!got_status || !got_frame) {
    auto m = c.read();
    if (m.text) {
      auto j = nlohmann::json::parse(m.as_text());
      EXPECT_EQ(j["frames"], 2);
      got_status = true;
    } else {
      EXPECT_EQ(sequence_of(m), 2u);
      got_frame = true;
    }
  }
}

TEST(ViewServer, QueuesPlaybackCommandsOnlyWhenControlIsAllowed) {
  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow ? "control allowed" : "viewing only");
    auto server = start_server(allow);
    ASSERT_TRUE(server);
    Client c(server->port());
    ASSERT_EQ(c.upgrade(), 101u);
    c.ws().text(true);
    c.ws().write(net::buffer(std::string(R"({"cmd":"seek","position":5})")));
    c.ws().write(net::buffer(std::string(R"({"cmd":"warp"})")));
    c.ws().binary(true);
    c.ws().write(net::buffer(std::string("\x01\x02")));
    c.ws().text(true);
    c.ws().write(net::buffer(std::string(R"({"cmd":"pause"})")));
    ASSERT_TRUE(eventually([&] { return server->stats().commands_ignored >= (allow ? 2u : 4u); }));
    std::vector<Command> commands;
    if (allow) {
      ASSERT_TRUE(eventually([&] {
        for (auto& cmd : server->take_commands()) commands.push_back(cmd);
        return commands.size() >= 2;
      }));
      ASSERT_EQ(commands.size(), 2u);
      EXPECT_EQ(commands[0].kind, Command::Kind::Seek);
      EXPECT_EQ(commands[0].position, 5u);
      EXPECT_EQ(commands[1].kind, Command::Kind::Pause);
    } else {
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(server->take_commands().empty());
    }
  }
}

TEST(ViewServer, StopsWithPagesConnected) {
  auto server = start_server();
  ASSERT_TRUE(server);
  Client page(server->port());
  ASSERT_EQ(page.upgrade(), 101u);
  Client loading(server->port());  // an HTTP connection that sent nothing yet
  ASSERT_TRUE(eventually([&] { return server->stats().open_connections == 1; }));
  server->publish_frame(message(1));
  auto start = std::chrono::steady_clock::now();
  server->stop();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  server->publish_frame(message(2));  // ignored after stop
  EXPECT_EQ(server->stats().frames_published, 1u);
}

// A data log of `frames` small frames whose frame_index is their position; the record at
// `foreign` is marked as another message type (a record the cursor skips). The file ends in a
// record whose data was never written, as a recorder cut off mid-write leaves it.
void write_recording(const std::filesystem::path& path, uint32_t frames, uint32_t foreign) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  auto put = [&](const auto& bytes) {
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  };
  put(recording::DataLogPrefix{}.encode());
  put(recording::DataLogHeader{}.encode());
  std::vector<uint8_t> data;
  for (uint32_t i = 0; i < frames; ++i) {
    frame::OrvaneFrameWrapper f;
    f.header.message_type = frame::MessageType::ORVANE_FRAME;
    f.header.frame_index = i;
    f.points.resize(4);
    data.resize(f.serialized_size());
    ASSERT_TRUE(f.serialize_to_buffer(data));
    recording::FrameLogHeader h;
    h.timestamp_seconds = 1'700'000'000 + i / 10;
    h.frame_index_log = i;
    h.data_size = static_cast<uint32_t>(data.size());
    h.message_type = i == foreign ? 3 : 2;
    put(h.encode());
    put(data);
  }
  recording::FrameLogHeader cut;
  cut.data_size = 1000;
  cut.message_type = 2;
  put(cut.encode());
  put(std::vector<uint8_t>(10, 0));
}

TEST(RecordingCursor, SeeksByJumpingToTheRecordNotByReadingUpToIt) {
  constexpr uint32_t kFrames = 2000, kForeign = 700;
  const auto path = std::filesystem::temp_directory_path() /
                    ("orvane_view_cursor_" + std::to_string(::getpid()) + ".orvn");
  write_recording(path, kFrames, kForeign);
  auto offsets = recording::scan_record_offsets(path);
  ASSERT_TRUE(offsets) << offsets.error().chain();
  ASSERT_EQ(offsets->size(), kFrames);  // the unfinished record is not one

  for (bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "indexed" : "no index");
    recording::OrvanePlaybackBase playback(false);
    ASSERT_TRUE(playback.open_file(path));
    RecordingCursor cursor(std::move(playback), indexed ? *offsets : std::vector<uint64_t>{});
    struct Load {
      uint64_t position;
      uint32_t shown;  // frame_index of the frame loaded
      uint64_t reads;  // records read for it, with the index
    };
    const Load loads[] = {
        {1500, 1500, 1},              // forward, far
        {10, 10, 1},                  // backward
        {11, 11, 1},                  // the next one: read on
        {11, 11, 0},                  // already loaded
        {kForeign, kForeign + 1, 2},  // the foreign record: the first frame after it
        {kFrames - 1, kFrames - 1, 1},
        {3, 3, 1},
    };
    for (const auto& l : loads) {
      SCOPED_TRACE(l.position);
      const uint64_t before = cursor.records_read();
      auto r = cursor.load(l.position);
      ASSERT_TRUE(r) << r.error().chain();
      ASSERT_TRUE(*r);
      EXPECT_EQ(cursor.frame().header.frame_index, l.shown);
      EXPECT_EQ(cursor.position(), l.shown);
      if (indexed) {
        EXPECT_EQ(cursor.records_read() - before, l.reads);
      }
    }
    if (!indexed) {
      // Reading forward from the start reaches the same frames, at the cost of every record.
      EXPECT_GT(cursor.records_read(), uint64_t{kFrames} + 1500);
      continue;
    }
    // Playing on from a seek reads one record per frame; the unfinished record ends the file.
    ASSERT_TRUE(cursor.load(kFrames - 3).value_or(false));
    EXPECT_TRUE(cursor.next().value_or(false));
    EXPECT_TRUE(cursor.next().value_or(false));
    EXPECT_EQ(cursor.frame().header.frame_index, kFrames - 1);
    auto end = cursor.next();
    EXPECT_FALSE(end) << "the unfinished record reads as damaged";
    EXPECT_TRUE(cursor.load(kFrames - 1).value_or(false));
    EXPECT_EQ(cursor.frame().header.frame_index, kFrames - 1);
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace orvane::view

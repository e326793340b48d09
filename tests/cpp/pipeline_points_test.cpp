/*
 * Feeds an emulated sensor stream, batch by batch, into the points pipeline and checks the frames,
 * counters, wake-ups and log lines that come out. The tests up to the task section call
 * process_batch directly, so results can be read as soon as it returns. The later ones run the
 * pipeline as a task on an io_context thread, feed it through a channel and wait with time limits.
 * All stream-fed tests share one synthesised stream of three frames, in which a heartbeat opens a
 * frame and the frame's last ramp ends it.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "pipeline/points_pipeline.h"
#include "sim/halvex_sim_config.h"
#include "support/log_capture.h"
#include "support/sim_stream.h"

namespace orvane::pipeline {
namespace {

using namespace std::chrono_literals;

sim::HalvexSimConfig streaming_sim() {
  sim::HalvexSimConfig c;
  c.initial_state = protocol::SdlState::PointCloud;
  return c;
}

// The same synthesised stream for every test: three frames of the room at 10 fps.
const testing::SimStream& three_frames() {
  // Built on the first call and then shared by reference, so a test that wants to alter messages
  // has to copy them first, as the datagram test does.
  static const testing::SimStream s = testing::synthesize_stream(streaming_sim(), 3);
  return s;
}

// Looks at the front message alone: a heartbeat leads its batch, with its embedded peaks block
// behind it. The empty check must come first, since front() on an empty batch is undefined.
bool is_heartbeat_batch(const ReceiverBatch& b) {
  return !b.empty() && std::holds_alternative<sensor::SensorStateRawV1>(b.front());
}

// With the filter on, the point count would depend on how many points are valid. Keeping invalid
// ones makes n_points() a pure slot count that can be computed from the ramps.
PointsPipelineSettings keep_invalid() {
  PointsPipelineSettings s = PointsPipelineSettings::from_config(config::HalvexConfig{});
  s.frame_assembler.filter_invalid_points = false;
  return s;
}

TEST(PointsPipeline, BuildsFramesFromTheEmulatorStream) {
  const testing::SimStream& stream = three_frames();
  ASSERT_EQ(stream.heartbeats, 3u);
  auto state = std::make_shared<sensor::SharedSensorState>();
  auto pipeline = PointsPipeline::create(keep_invalid(), state);
  ASSERT_TRUE(pipeline);
  auto early = (*pipeline)->subscribe(8);
  ASSERT_TRUE(early);

  std::optional<FrameSubscription> late;
  uint64_t heartbeats = 0;
  for (const ReceiverBatch& b : stream.batches) {
    // The counter advances on heartbeat batches only, because && skips the increment for the
    // others. At the second heartbeat frame 0 has already been published by its last ramp, so the
    // late subscriber gets frames 1 and 2.
    if (is_heartbeat_batch(b) && ++heartbeats == 2) {
      // Subscribed between batches: frames from the next publication on.
      auto s = (*pipeline)->subscribe(8);
      ASSERT_TRUE(s);
      late.emplace(std::move(*s));
    }
    (*pipeline)->process_batch(b);
  }
  ASSERT_TRUE(state->load());
  EXPECT_EQ(state->load()->heartbeat_frame_counter, 2u);

  // Divide by two before multiplying by eight, so that an odd ramp without a partner adds no
  // points. With 5,792 ramps per frame, 2,896 pairs give 23,168 points.
  const uint32_t ramps_per_frame = static_cast<uint32_t>(stream.ramps / 3);
  std::vector<uint32_t> indices;
  while (auto f = early->try_recv()) {
    indices.push_back((*f)->header.frame_index);
    EXPECT_EQ((*f)->n_points(), ramps_per_frame / 2 * 8);  // every pair, all eight channels
    EXPECT_GT((*f)->n_valid_points(), (*f)->n_points() * 9 / 10);
  }
  EXPECT_EQ(indices, (std::vector<uint32_t>{0, 1, 2}));
  std::vector<uint32_t> late_indices;
  while (auto f = late->try_recv()) late_indices.push_back((*f)->header.frame_index);
  EXPECT_EQ(late_indices, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ((*pipeline)->sequencer_report().dropped, 0u);
}

// What the network does to a stream must not cost a frame its slots or its index: every frame
// keeps one block per ramp pair (eight points each, invalid ones kept) and frames are numbered
// 0, 1, 2 whatever happens to single datagrams.
TEST(PointsPipeline, FramesKeepEverySlotWhenSingleDatagramsGoAstray) {
  using Messages = std::vector<ReceiverMessage>;
  // n drops only on a peaks message, as the variant test comes first in the &&. So n = 2 skips two
  // matches and returns the third; with too few matches the result is m.size().
  auto peaks_at = [](const Messages& m, size_t n) {  // index of the n-th peaks message
    for (size_t i = 0; i < m.size(); ++i) {
      if (std::holds_alternative<protocol::PeaksMessage>(m[i]) && n-- == 0) return i;
    }
    return m.size();
  };
  auto heartbeat_at = [](const Messages& m, size_t n) {
    for (size_t i = 0; i < m.size(); ++i) {
      if (std::holds_alternative<sensor::SensorStateRawV1>(m[i]) && n-- == 0) return i;
    }
    return m.size();
  };
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Both positions refer
    // to the list as it was before the change.
    void (*change)(Messages&, size_t peaks, size_t heartbeat);
  };
  // `peaks`: a peaks message in the middle of frame 1; `heartbeat`: the heartbeat of frame 1.
  const Case cases[] = {
      {"nothing", [](Messages&, size_t, size_t) {}},
      {"a ramp overtaken by the next",
       [](Messages& m, size_t p, size_t) { std::swap(m[p], m[p + 1]); }},
      {"the first ramp of a frame lost with its heartbeat",
       [](Messages& m, size_t, size_t h) { m.erase(m.begin() + h, m.begin() + h + 2); }},
      {"a heartbeat overtaken by the next one",
       [](Messages& m, size_t, size_t h) {
         // Takes out the heartbeat together with its embedded block and puts both back behind the
         // next such pair. In short, H1 P a b H2 P c becomes a b H2 P H1 P c.
         const std::vector<ReceiverMessage> late(m.begin() + h, m.begin() + h + 2);
         m.erase(m.begin() + h, m.begin() + h + 2);
         // After the erase, h is the first message behind the removed pair. The search has no end
         // check, so it needs a later heartbeat; frame 1 of three has one.
         size_t next = h;
         while (!std::holds_alternative<sensor::SensorStateRawV1>(m[next])) ++next;
         m.insert(m.begin() + next + 2, late.begin(), late.end());
       }},
      {"the last ramp of a frame sent twice",
       [](Messages& m, size_t, size_t h) { m.insert(m.begin() + h, m[h - 1]); }},
  };
  const testing::SimStream& stream = three_frames();
  Messages plain;
  for (const ReceiverBatch& b : stream.batches) plain.insert(plain.end(), b.begin(), b.end());
  const uint32_t slots = static_cast<uint32_t>(stream.ramps / 3) / 2 * 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Messages messages = plain;
    const size_t heartbeat = heartbeat_at(messages, 1);
    // The peaks position is worked out before change runs. Counting from 0, number ramps / 3 is
    // the first peaks message of frame 1, so adding 100 lands well inside that frame and p + 1
    // stays in it too.
    c.change(messages, peaks_at(messages, stream.ramps / 3 + 100), heartbeat);
    // A fresh pipeline per case, so frame numbers start at 0 again and no state carries over.
    auto pipeline = PointsPipeline::create(keep_invalid(), nullptr);
    ASSERT_TRUE(pipeline);
    auto frames = (*pipeline)->subscribe(8);
    ASSERT_TRUE(frames);
    // As the receiver batches them: a heartbeat with its embedded block, peaks on their own.
    for (size_t i = 0; i < messages.size(); ++i) {
      const bool hb = std::holds_alternative<sensor::SensorStateRawV1>(messages[i]);
      ReceiverBatch batch{messages[i]};
      // The extra ++i consumes the embedded block, which would otherwise be sent a second time on
      // its own.
      if (hb && i + 1 < messages.size()) batch.push_back(messages[++i]);
      (*pipeline)->process_batch(batch);
    }
    std::vector<uint32_t> indices;
    while (auto f = frames->try_recv()) {
      indices.push_back((*f)->header.frame_index);
      EXPECT_EQ((*f)->n_points(), slots) << "frame " << (*f)->header.frame_index;
    }
    EXPECT_EQ(indices, (std::vector<uint32_t>{0, 1, 2}));
  }
}

// Skips the first heartbeat batch, embedded peaks included, then feeds the remaining peaks of
// frame 0 and stops at the second heartbeat. The pipeline thus sees peaks without any sensor
// state.
TEST(PointsPipeline, IgnoresPeaksBeforeTheFirstHeartbeat) {
  auto pipeline = PointsPipeline::create(keep_invalid(), nullptr);
  ASSERT_TRUE(pipeline);
  auto sub = (*pipeline)->subscribe(4);
  bool first = true;
  for (const ReceiverBatch& b : three_frames().batches) {
    if (first && is_heartbeat_batch(b)) {
      first = false;
      continue;  // the first frame's heartbeat is lost
    }
    if (is_heartbeat_batch(b)) break;
    (*pipeline)->process_batch(b);
  }
  EXPECT_FALSE((*pipeline)->state_available());
  EXPECT_FALSE(sub->try_recv());
  // Zero received means the peaks were turned away before the sequencer, not merely held back from
  // a frame.
  EXPECT_EQ((*pipeline)->sequencer_report().received, 0u);
}

TEST(PointsPipeline, WakesTheProgressNotifierOncePerFrame) {
  asio::io_context io;
  // Nothing runs this io_context; the test collects wake-ups with try_take, which also consumes
  // them.
  auto notifier = std::make_shared<ProgressNotifier>(io.get_executor());
  auto pipeline = PointsPipeline::create(keep_invalid(), nullptr, notifier);
  ASSERT_TRUE(pipeline);
  const auto& batches = three_frames().batches;
  std::vector<ReceiverBatch> heartbeats;
  for (const ReceiverBatch& b : batches) {
    if (is_heartbeat_batch(b)) heartbeats.push_back(b);
  }

  (*pipeline)->process_batch(heartbeats[0]);  // a heartbeat with no frame end before it
  EXPECT_TRUE(notifier->try_take());
  EXPECT_FALSE(notifier->try_take());
  (*pipeline)->process_batch(heartbeats[0]);  // a duplicate: still no frame ended in between
  EXPECT_TRUE(notifier->try_take());
  // The rest of frame 0 ends it: one wake-up.
  size_t i = 0;
  while (!is_heartbeat_batch(batches[i])) ++i;
  // Starts behind the first heartbeat, which was already processed twice above, and leaves i at
  // the second one for the step after.
  for (++i; !is_heartbeat_batch(batches[i]); ++i) (*pipeline)->process_batch(batches[i]);
  EXPECT_EQ((*pipeline)->frames_assembled(), 1u);
  EXPECT_TRUE(notifier->try_take());
  // The next heartbeat follows a frame end: no second wake-up for the same frame.
  (*pipeline)->process_batch(batches[i]);
  // The take above consumed the frame's wake-up, so a true here would mean that the heartbeat had
  // added another.
  EXPECT_FALSE(notifier->try_take());
}

TEST(PointsPipeline, WarnsOncePerUnusablePeaksPerFrame) {
  testing::LogCapture capture;
  auto pipeline = PointsPipeline::create(keep_invalid(), nullptr);
  ASSERT_TRUE(pipeline);
  sensor::SensorStateRawV1 idle;  // frame rate 0: no ramps per frame
  for (int i = 0; i < 3; ++i) (*pipeline)->process_batch({ReceiverMessage(idle)});
  EXPECT_EQ(capture.count("peaks_per_frame=0 is too small to determine a valid max ramp count, "
                          "disabling drop detection and EOF optimisation"),
            1u);
}

TEST(PointsPipeline, RejectsInvalidSettings) {
  struct Case {
    std::string error;
    std::function<void(PointsPipelineSettings&)> change;
  };
  std::vector<Case> cases = {
      {"Invalid elevation_fov_deg 0. Must be in range (0, 180)",
       [](auto& s) { s.dsp.elevation_fov_deg = 0; }},
      {"rd_outlier.ref_range_m must be finite and > 0, got 0",
       [](auto& s) { s.rd_outlier.ref_range_m = 0; }},
      {"spatial_filter.support_threshold must be finite and >= 0, got -1",
       [](auto& s) { s.spatial_filter.support_threshold = -1; }},
      {"Elevation index 5 must be even",
       [](auto& s) { s.elevation_interp.missing_elevations = {5}; }},
  };
  for (const Case& c : cases) {
    // Starting from valid settings for each case leaves a single bad field, so the expected
    // message can only come from that one.
    PointsPipelineSettings s = keep_invalid();
    c.change(s);
    auto p = PointsPipeline::create(s, nullptr);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.error);
  }
}

TEST(PointsPipeline, LogsStageSummariesInStreamOrder) {
  testing::LogCapture capture;
  {
    // The inner scope destroys the pipeline while the capture is still alive; the shutdown
    // summaries are logged on destruction.
    auto pipeline = PointsPipeline::create(keep_invalid(), nullptr);
    ASSERT_TRUE(pipeline);
    for (const ReceiverBatch& b : three_frames().batches) (*pipeline)->process_batch(b);
  }
  auto lines = capture.lines();
  // Returns the first line containing the text, or lines.size() if there is none.
  auto position = [&](const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return i;
    }
    return lines.size();
  };
  size_t sequencer = position("PeakSequencer shutting down");
  size_t filter = position("SpatialOutlierFilter shutting down");
  size_t assembler = position("FrameAssembler shutting down");
  EXPECT_LT(sequencer, filter);
  EXPECT_LT(filter, assembler);
  // Completes the chain: a missing line has position lines.size(), so the three comparisons
  // together prove that all three lines exist as well as their order.
  EXPECT_LT(assembler, lines.size());
  EXPECT_TRUE(capture.contains("  Total frames assembled: 3"));
}

// ---- The task ---------------------------------------------------------------------------------

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  // Must stay the last member. Members are initialised in declaration order, and the thread calls
  // run() at once, which would return for lack of work if the guard did not exist yet.
  std::thread thread{[this] { io.run(); }};
  // stop() makes run() return even with a task still suspended. The join has to come before the
  // members go, since destroying a joinable std::thread terminates the program.
  ~Runtime() {
    guard.reset();
    io.stop();
    thread.join();
  }
};

// Tests the predicate before the clock, so a condition that already holds succeeds without
// sleeping. The predicate is polled from the test thread while the io thread works, so what it
// reads must allow that.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(PointsPipelineTask, RunsUntilTheChannelCloses) {
  testing::LogCapture capture;
  // Declared before the channel and the pipeline so that it is destroyed after them; the channel
  // uses its executor.
  Runtime rt;
  // The capacity has to cover whatever the io thread has not taken yet: try_send below does not
  // wait for room but returns false, which ends the test.
  auto channel = std::make_shared<ReceiverChannel>(rt.io.get_executor(), 1024);
  auto pipeline = PointsPipeline::create(keep_invalid(), nullptr);
  ASSERT_TRUE(pipeline);
  // Subscribed before the task starts, so frame 0 cannot be published unseen.
  auto sub = (*pipeline)->subscribe(4);
  PointsPipelineTask task =
      spawn_points_pipeline_task(rt.io.get_executor(), *pipeline, channel, {});
  for (const ReceiverBatch& b : three_frames().batches)
    ASSERT_TRUE(channel->try_send(asio::error_code{}, b));
  std::vector<uint32_t> frames;
  while (frames.size() < 3) {
    auto f = sub->recv_for(5s);
    ASSERT_TRUE(f);
    frames.push_back((*f)->header.frame_index);
  }
  EXPECT_FALSE(task.finished());
  channel->close();
  EXPECT_TRUE(wait_for([&] { return task.finished(); }));
  EXPECT_TRUE(capture.contains("PointsPipeline starting (single-task mode)"));
  EXPECT_TRUE(capture.contains("PointsPipeline input channel closed"));
}

// Ends an idle task by the shared flag (0), the shutdown handler (1) or abort (2). No batch is
// sent, so the task must react while its channel is empty.
TEST(PointsPipelineTask, EndsOnShutdownRequestOrAbort) {
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    Runtime rt;
    auto channel = std::make_shared<ReceiverChannel>(rt.io.get_executor(), 4);
    auto pipeline = PointsPipeline::create(keep_invalid(), nullptr);
    ASSERT_TRUE(pipeline);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    ShutdownWatch watch{flag, std::nullopt};
    std::optional<ShutdownHandler> handler;
    if (way == 1) {
      handler = ShutdownHandler::create(rt.io.get_executor());
      // Replaces the flag, leaving the handler as the only shutdown source for this pass.
      watch = {nullptr, handler};
    }
    PointsPipelineTask task =
        spawn_points_pipeline_task(rt.io.get_executor(), *pipeline, channel, watch);
    // Gives the task time to start and shows that waiting without input does not end it.
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(task.finished());
    auto start = std::chrono::steady_clock::now();
    if (way == 0) flag->store(true);
    if (way == 1) handler->request_shutdown();
    if (way == 2) task.abort();
    EXPECT_TRUE(wait_for([&] { return task.finished(); }));
    // A tighter limit than the five seconds of wait_for, which only shows that the task ends at
    // all.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // The receiver side sees a live channel until it is closed by its owner.
    EXPECT_TRUE(channel->is_open());
  }
}

}  // namespace
}  // namespace orvane::pipeline

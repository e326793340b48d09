// The stream receiver and the points pipeline on a runtime of two threads (one per core of the
// machines the tests run on), fed by the sensor emulator over loopback.
#pragma once

#include <time.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "config/halvex_config.h"
#include "pipeline/halvex_receiver.h"
#include "pipeline/points_pipeline.h"
#include "sim/halvex_sim.h"

namespace orvane::testing {

class LivePipeline {
 public:
  static constexpr int kThreads = 2;

  // Starts the receiver (on a loopback multicast socket, whatever `config` names), the pipeline
  // and the runtime, then the emulator streaming to the receiver (control socket on loopback,
  // PointCloud from the start; the rest of `sc` as given).
  LivePipeline(config::HalvexConfig config, sim::HalvexSimConfig sc) {
    config.receiver.multicast = {"127.0.0.1:0", "239.255.48.84", "127.0.0.1"};
    auto receiver = pipeline::HalvexReceiver::create(config.receiver, false);
    EXPECT_TRUE(receiver);
    receiver_ = std::move(*receiver);
    channel_ = std::make_shared<pipeline::ReceiverChannel>(io_.get_executor(),
                                                           config.receiver.channel_capacity);
    EXPECT_TRUE(receiver_->start_receiver_task(io_.get_executor(), channel_));
    auto pipeline = pipeline::PointsPipeline::create(
        pipeline::PointsPipelineSettings::from_config(config), nullptr);
    EXPECT_TRUE(pipeline);
    pipeline_ = *pipeline;
    subscription_.emplace(std::move(*pipeline_->subscribe(64)));
    task_.emplace(
        pipeline::spawn_points_pipeline_task(io_.get_executor(), pipeline_, channel_, {}));
    for (int i = 0; i < kThreads; ++i) {
      runtime_.emplace_back([this, i] {
        io_.run();
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        runtime_cpu_s_[i] = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
      });
    }

    port_ = receiver_->local_endpoint()->port();
    sc.control_addr = "127.0.0.1:0";
    sc.stream_to = "127.0.0.1:" + std::to_string(port_);
    sc.initial_state = protocol::SdlState::PointCloud;
    auto sim = sim::HalvexSim::start(sc);
    EXPECT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    started_ = std::chrono::steady_clock::now();
  }

  ~LivePipeline() { stop(); }

  // Stops the emulator, the pipeline task, the receiver and the runtime (once); returns the
  // runtime threads' CPU seconds per wall second since the start. The emulator's report stays
  // readable.
  double stop() {
    if (stopped_) return cpu_share_;
    stopped_ = true;
    if (sim_) sim_->stop();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    task_.reset();
    receiver_.reset();
    guard_.reset();
    io_.stop();
    for (std::thread& t : runtime_) t.join();
    cpu_share_ = (runtime_cpu_s_[0] + runtime_cpu_s_[1]) / wall;
    return cpu_share_;
  }

  pipeline::FrameSubscription& frames() { return *subscription_; }
  // Read its counters after stop(): until then they belong to the pipeline task.
  pipeline::PointsPipeline& pipeline() { return *pipeline_; }
  sim::HalvexSim& sim() { return *sim_; }
  // Valid until stop().
  pipeline::HalvexReceiver& receiver() { return *receiver_; }
  uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::unique_ptr<pipeline::HalvexReceiver> receiver_;
  std::shared_ptr<pipeline::ReceiverChannel> channel_;
  std::shared_ptr<pipeline::PointsPipeline> pipeline_;
  std::optional<pipeline::FrameSubscription> subscription_;
  std::optional<pipeline::PointsPipelineTask> task_;
  std::vector<std::thread> runtime_;
  std::array<double, kThreads> runtime_cpu_s_{};
  std::unique_ptr<sim::HalvexSim> sim_;
  std::chrono::steady_clock::time_point started_;
  uint16_t port_ = 0;
  double cpu_share_ = 0;
  bool stopped_ = false;
};

}  // namespace orvane::testing

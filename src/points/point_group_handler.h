// Per-group stages of the point-stream client: each received point group passes through one
// handler before it joins a frame.
//
// Threads: a handler is owned and used by the client's receiver task only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "frame/point_group.h"

namespace orvane::points {

class PointGroupHandler {
 public:
  virtual ~PointGroupHandler() = default;

  // Takes the group just received and returns the group to assemble into frames, or nullptr
  // when there is none yet. The returned group is either `group` itself or storage of the
  // handler; it stays valid until the next call or until `group` changes.
  virtual const frame::PointGroupWrapper* process(const frame::PointGroupWrapper& group) = 0;
};

// Hands every group on unchanged.
class PassThroughProcessor final : public PointGroupHandler {
 public:
  const frame::PointGroupWrapper* process(const frame::PointGroupWrapper& group) override {
    return &group;
  }
};

struct SinglePointNoiseConfig {
  float range_gate_m = 2.2f;       // range difference that counts as a full gate
  float velocity_gate_mps = 0.3f;  // radial-velocity difference that counts as a full gate
  uint32_t min_support = 1;        // supporting neighbours a point needs to stay valid
};

// Marks isolated points as noise (drop_reason 16): a valid point survives when at least
// `min_support` valid points of the same channel in the two blocks before it and the two
// blocks after it lie within the gates, i.e. sqrt((dr / range_gate)^2 + (dv / velocity_gate)^2)
// <= 1 with dr the difference of ranges sqrt(x^2 + y^2 + z^2) and dv that of radial velocities.
//
// Each call compares the new group's blocks with their neighbours and returns the group before
// it, whose blocks have then met all four neighbours; so output lags input by one group and the
// very first call returns nothing. A block that has not taken part in exactly four comparisons
// (the blocks of the first group returned lack earlier neighbours) is marked noise whole.
//
// Two fixed group buffers; process() does not allocate.
class SinglePointNoiseFilter final : public PointGroupHandler {
 public:
  explicit SinglePointNoiseFilter(SinglePointNoiseConfig config = {});

  const frame::PointGroupWrapper* process(const frame::PointGroupWrapper& group) override;

  const SinglePointNoiseConfig& config() const { return config_; }

 private:
  static constexpr std::size_t kBlocks = frame::kBlocksPerGroup;
  static constexpr std::size_t kChannels = frame::kPointsPerBlock;

  struct BlockState {
    std::array<uint32_t, kChannels> support{};  // supporting comparisons per channel
    uint32_t compares = 0;                      // comparisons the block took part in
    std::array<float, kChannels> range{};       // sqrt(x^2 + y^2 + z^2) per channel
  };
  struct Buffer {
    frame::PointGroupWrapper group;
    std::array<BlockState, kBlocks> blocks{};
  };

  void compare(int position_a, int position_b, bool trace);
  void evaluate(Buffer& buffer);
  BlockState& state_at(int position);
  const frame::DataBlockWrapper& block_at(int position) const;

  SinglePointNoiseConfig config_;
  std::array<Buffer, 2> buffers_{};
  std::size_t older_ = 0;  // index of the buffer holding the older group
  bool first_group_ = true;
};

// The handler the point-stream client uses: the pass-through when `disable_spn` is set, else the
// single-point noise filter with gates 2.2 m and 0.3 m/s and minimum support 1.
std::unique_ptr<PointGroupHandler> make_point_group_handler(bool disable_spn);

}  // namespace orvane::points

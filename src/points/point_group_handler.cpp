/*
 * Rejects isolated points by letting blocks of two successive groups vote for each other, channel
 * by channel. process() copies the new group into the buffer not holding the older one, computes
 * its ranges, then runs every comparison before evaluate() marks the older group. That order
 * matters: marking changes drop_reason, which compare() reads, so a point about to be rejected can
 * still support its neighbours. Vote counts stay in the buffers between calls, so groups must
 * arrive in time order.
 */
#include "points/point_group_handler.h"

#include <cmath>

#include "support/logging.h"

namespace orvane::points {
namespace {

constinit log::Logger kLog("spn::spn");

// The window numbers eight consecutive blocks in reverse time order: positions 0-3 are the new
// group's blocks 3, 2, 1, 0 and positions 4-7 the older group's blocks 3, 2, 1, 0. Each block
// is compared with the blocks up to two positions away; over the two calls in which a block
// takes part (new, then older) that makes exactly four comparisons per block.
struct Pair {
  int a;
  int b;
};
constexpr std::array<Pair, 8> kPairs{
    {{0, 1}, {0, 2}, {1, 2}, {1, 3}, {2, 3}, {2, 4}, {3, 4}, {3, 5}}};
constexpr int kFirstOlderPosition = 4;
constexpr uint32_t kFullCompares = 4;

using frame::DropReason;

}  // namespace

SinglePointNoiseFilter::SinglePointNoiseFilter(SinglePointNoiseConfig config) : config_(config) {}

// Higher positions are earlier blocks: position 2 is block 1 of the new group, position 5 is block
// 2 of the older one. Must use the same mapping as block_at(), or votes land on the wrong block.
SinglePointNoiseFilter::BlockState& SinglePointNoiseFilter::state_at(int position) {
  return position < kFirstOlderPosition ? buffers_[1 - older_].blocks[3 - position]
                                        : buffers_[older_].blocks[7 - position];
}

const frame::DataBlockWrapper& SinglePointNoiseFilter::block_at(int position) const {
  return position < kFirstOlderPosition ? buffers_[1 - older_].group.blocks[3 - position]
                                        : buffers_[older_].group.blocks[7 - position];
}

void SinglePointNoiseFilter::compare(int position_a, int position_b, bool trace) {
  const frame::DataBlockWrapper& block_a = block_at(position_a);
  const frame::DataBlockWrapper& block_b = block_at(position_b);
  BlockState& state_a = state_at(position_a);
  BlockState& state_b = state_at(position_b);
  for (std::size_t c = 0; c < kChannels; ++c) {
    const frame::PointDataWrapper& p = block_a.points[c];
    const frame::PointDataWrapper& q = block_b.points[c];
    if (!p.is_valid() || !q.is_valid()) continue;
    // With gates 2.2 m and 0.3 m/s, differences of 1.1 m and 0.24 m/s give 0.25 + 0.64 = 0.89,
    // which is support; 0.27 m/s gives 1.06, which is not.
    const float dr = (state_a.range[c] - state_b.range[c]) / config_.range_gate_m;
    const float dv = (p.radial_vel - q.radial_vel) / config_.velocity_gate_mps;
    // d <= 1 exactly when d^2 <= 1, so the square root is only taken for the trace line.
    const float d_squared = dr * dr + dv * dv;
    const bool supported = d_squared <= 1.0f;
    if (trace) {
      kLog.trace("SPN: r({},{}) , d({},{}) -> {}", state_a.range[c], state_b.range[c], p.radial_vel,
                 q.radial_vel, std::sqrt(d_squared));
    }
    if (supported) {
      ++state_a.support[c];
      ++state_b.support[c];
    }
  }
  for (auto [state, position] :
       {std::pair{&state_a, position_a}, std::pair{&state_b, position_b}}) {
    if (++state->compares > kFullCompares) {
      kLog.debug("Too many compares idx {}, {}", position, state->compares);
    }
  }
}

void SinglePointNoiseFilter::evaluate(Buffer& buffer) {
  for (std::size_t b = kBlocks; b-- > 0;) {
    BlockState& state = buffer.blocks[b];
    frame::DataBlockWrapper& block = buffer.group.blocks[b];
    const bool judged = state.compares == kFullCompares;
    for (std::size_t c = 0; c < kChannels; ++c) {
      frame::PointDataWrapper& point = block.points[c];
      // In an unjudged block even points that were already invalid get their reason overwritten;
      // in a judged block they keep it.
      if (!judged || (point.is_valid() && state.support[c] < config_.min_support)) {
        point.drop_reason = DropReason::OUTLIER;
      }
    }
    // The next call reuses this buffer for its new group and does not clear the counts itself.
    state.support.fill(0);
    state.compares = 0;
  }
}

const frame::PointGroupWrapper* SinglePointNoiseFilter::process(
    const frame::PointGroupWrapper& group) {
  Buffer& fresh = buffers_[1 - older_];
  fresh.group = group;
  for (std::size_t b = 0; b < kBlocks; ++b) {
    for (std::size_t c = 0; c < kChannels; ++c) {
      const frame::PointDataWrapper& p = group.blocks[b].points[c];
      fresh.blocks[b].range[c] = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
    }
  }

  const bool trace = kLog.enabled(log::Level::trace);
  for (const Pair& pair : kPairs) {
    // The skipped pairs leave blocks 0 and 1 of the first group at 2 and 3 comparisons, while
    // blocks 2 and 3 reach four on the second call.
    if (first_group_ && (pair.a >= kFirstOlderPosition || pair.b >= kFirstOlderPosition)) continue;
    compare(pair.a, pair.b, trace);
  }

  if (first_group_) {
    first_group_ = false;
    older_ = 1 - older_;
    return nullptr;
  }
  Buffer& evaluated = buffers_[older_];
  evaluate(evaluated);
  // The buffer just evaluated becomes the next call's target, which is why the returned group
  // lasts only until then.
  older_ = 1 - older_;
  return &evaluated.group;
}

std::unique_ptr<PointGroupHandler> make_point_group_handler(bool disable_spn) {
  if (disable_spn) return std::make_unique<PassThroughProcessor>();
  return std::make_unique<SinglePointNoiseFilter>(SinglePointNoiseConfig{2.2f, 0.3f, 1});
}

}  // namespace orvane::points

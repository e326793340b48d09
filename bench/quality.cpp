// quality: the client's points scored against the emulator's ground truth.
//
//   quality SCENE [--frames N] [--seed S] [--effects LIST] [--missing-elevations LIST]
//           [--interp-range-threshold M] [--min-completeness PCT] [--max-range-p99-cm CM]
//           [--max-false-pct PCT] [--min-removed-pct PCT] [--max-ego-rms-mps V]
//           [--min-label-pct PCT]
//
// The emulator's sensor model synthesises the scene's stream in-process, with the truth of
// every point slot; the datagrams are parsed and batched as the stream receiver batches them
// and run through the whole points pipeline with the default client configuration (sequencer,
// peak combiner, spatial filter, frame assembler), invalid points kept so every slot's fate is
// visible. A second pipeline with `--missing-elevations` (default 66,130) runs the elevation
// interpolator on the same stream (its range threshold the default, or
// `--interp-range-threshold`). Every frame is then scored against the truth of its slots.
// The figures (bench/README.md "quality" explains each) print as one Markdown table; the floors
// turn them into a pass/fail check (exit 1 when one is missed), for the short CTest run.
//
// Scores are families (Scorer): each sees every frame with its truth and adds its rows to the
// table, so further figures are one more Scorer in make_scorers().
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config/halvex_config.h"
#include "pipeline/points_pipeline.h"
#include "protocol/packet.h"
#include "quality_motion.h"
#include "sim/sensor_model.h"
#include "sim/truth.h"
#include "support/logging.h"

namespace {

using namespace orvane;
using sim::FrameTruth;
using sim::SlotTruth;
using sim::TruthLabel;
namespace flags = sim::truth_flags;

// Drop reason of a kept point; the scorers below treat every other value as removed.
constexpr uint8_t kValid = 1;
constexpr double kVisibleSnrDb = 15.0;  // clear of the host's SNR gate (13 dB at most)
constexpr double kOutlierM = 0.10;      // a surface point this far off is not on its surface
constexpr double kOutlierMps = 0.10;    // … or this far off its surface's radial velocity
constexpr uint8_t kSpatialFilter = 16;  // the spatial outlier filter's drop reason

// CPU time of the calling thread only, so the difference of two calls leaves out waiting and work
// done on other threads. A single value means nothing by itself.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// ---- Frames with their truth -----------------------------------------------------------------

struct FrameView {
  // Both references are borrowed: score() holds the frame and the truth map while the scorers run,
  // so a scorer must copy what it wants to keep after add() returns.
  const frame::OrvaneFrameWrapper& frame;
  const FrameTruth& truth;
  // Slot index of every point of the frame (SIZE_MAX when it names no slot of the truth).
  std::vector<size_t> slot_of;
};

// Each coordinate is widened before it is multiplied, so squares and sum are computed in double
// and float rounding does not add to the centimetre errors measured here.
double range_of(const frame::PointDataWrapper& p) {
  return std::sqrt(double{p.x} * p.x + double{p.y} * p.y + double{p.z} * p.z);
}

// A slot the sensor reports a real surface in, clear of the detection thresholds.
bool visible(const SlotTruth& t) {
  // A surface slot at 14 dB is neither visible nor spurious: losing its point costs no
  // completeness, and keeping it only adds to the valid points.
  return (t.label == TruthLabel::Surface || t.label == TruthLabel::MovingObject) &&
         !(t.flags & flags::kUndetectable) && t.snr_db >= kVisibleSnrDb;
}
// A slot whose reported peaks come from something that is not there: a ghost or clutter the
// sensor reported, or noise peaks where the beam meets nothing.
bool spurious(const SlotTruth& t) {
  if (t.label == TruthLabel::Ghost || t.label == TruthLabel::Clutter) {
    return !(t.flags & flags::kNotReported);
  }
  // An empty slot counts only when noise was put into it; without either noise flag there was
  // nothing for a filter to remove.
  return t.label == TruthLabel::None && (t.flags & (flags::kNoiseUp | flags::kNoiseDown));
}
// Unlike spurious(), this ignores the flags, because it is asked only about points that came out
// valid: a valid point in such a slot is false however it arose.
bool false_label(const SlotTruth& t) {
  return t.label == TruthLabel::None || t.label == TruthLabel::Ghost ||
         t.label == TruthLabel::Clutter;
}

// Collects samples and picks percentiles from the sorted list without interpolating. at() sorts in
// place on each call, so samples may still be added between calls, but their arrival order is
// lost.
struct Percentiles {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  double at(double q) {
    // No samples gives NaN, which PointScorer::check() turns into a missed floor.
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    // The index is q times the count, rounded down and capped at the last element. With 10
    // samples, q 0.95 gives 9.5 and so index 9; q 1.0 would give 10 and is capped to 9.
    const auto i = static_cast<size_t>(
        std::min<double>(q * static_cast<double>(v.size()), static_cast<double>(v.size() - 1)));
    return v[i];
  }
};

// ---- The table -------------------------------------------------------------------------------

struct Row {
  std::string figure, value, target;
};

// Limits from the command line; an empty one is not checked. The max_ members are ceilings, though
// the whole set is called floors.
struct Floors {
  std::optional<double> min_completeness, max_range_p99_cm, max_false_pct, min_removed_pct;
  std::optional<double> max_ego_rms_mps, min_label_pct;
};

// One family of figures. main() calls add() for each scored frame, then rows() and check() once at
// the end, so both of those work on totals over the run.
class Scorer {
 public:
  // Lanes own their scorers through unique_ptr<Scorer>, so deletion goes through this base class.
  virtual ~Scorer() = default;
  virtual void add(const FrameView& f) = 0;
  virtual void rows(std::vector<Row>& out) = 0;
  // Misses of the floors this scorer owns, one line each.
  virtual void check(const Floors&, std::vector<std::string>&) {}
};

// A percentage, so 1 of 4 gives 25. A zero denominator gives NaN rather than 0, and callers that
// need a verdict in that case choose their own value first.
double ratio(uint64_t num, uint64_t den) {
  return den > 0 ? 100.0 * static_cast<double>(num) / static_cast<double>(den) : NAN;
}
std::string pct(uint64_t num, uint64_t den) {
  return den > 0 ? fmt::format("{:.2f} %", ratio(num, den)) : "n/a";
}

// Completeness, accuracy and false points of the default pipeline.
class PointScorer : public Scorer {
 public:
  void add(const FrameView& f) override {
    ++frames_;
    for (size_t i = 0; i < f.frame.points.size(); ++i) {
      // A point that maps to no truth slot cannot be judged, so it enters neither numerators nor
      // denominators.
      if (f.slot_of[i] == SIZE_MAX) continue;
      const auto& p = f.frame.points[i];
      const SlotTruth& t = f.truth.slots[f.slot_of[i]];
      const bool valid = static_cast<uint8_t>(p.drop_reason) == kValid;
      // Counted before validity is looked at, so a visible slot whose point was dropped still
      // enlarges the denominator of completeness.
      if (visible(t)) {
        ++visible_;
        if (valid) {
          ++complete_;
          const double e = std::abs(range_of(p) - t.range_m);
          // Points on depth edges count as complete but stay out of the error percentiles, since a
          // beam split between two surfaces can report a range between them and would dominate the
          // p99.
          if (t.flags & flags::kEdge) {
            ++edge_points_;
            if (e > kOutlierM) ++edge_outliers_;
          } else {
            range_.add(e);
            velocity_.add(std::abs(double{p.radial_vel} - t.radial_velocity_mps));
            if (e > kOutlierM) ++outliers_;
          }
        }
      }
      // From here on only valid points matter. valid_ also takes in surface slots too weak to be
      // visible, so it can be larger than complete_.
      if (!valid) continue;
      ++valid_;
      if (false_label(t)) {
        ++false_;
        if (t.label == TruthLabel::Ghost) ++false_ghost_;
        if (t.label == TruthLabel::Clutter) ++false_clutter_;
        if (t.label == TruthLabel::None) ++false_noise_;
      }
    }
  }
  void rows(std::vector<Row>& out) override {
    out.push_back({"frames scored", fmt::format("{}", frames_), ""});
    out.push_back({"completeness (valid points / visible surface slots)",
                   fmt::format("{} ({} / {})", pct(complete_, visible_), complete_, visible_),
                   ">= 97 %"});
    out.push_back({"range error p50 / p95 / p99, surfaces off depth edges",
                   fmt::format("{:.2f} / {:.2f} / {:.2f} cm", 100 * range_.at(0.5),
                               100 * range_.at(0.95), 100 * range_.at(0.99)),
                   "p99 <= 2 cm"});
    out.push_back({"velocity error p50 / p95 / p99, surfaces off depth edges",
                   fmt::format("{:.1f} / {:.1f} / {:.1f} mm/s", 1000 * velocity_.at(0.5),
                               1000 * velocity_.at(0.95), 1000 * velocity_.at(0.99)),
                   ""});
    // The denominator is the number of kept points off edges. It cannot wrap below zero, because
    // edge_points_ grows only right after complete_ has.
    out.push_back({"surface points more than 10 cm off (off edges)",
                   fmt::format("{} ({})", outliers_, pct(outliers_, complete_ - edge_points_)),
                   ""});
    out.push_back({"depth-edge points more than 10 cm off (between the surfaces)",
                   fmt::format("{} of {} ({})", edge_outliers_, edge_points_,
                               pct(edge_outliers_, edge_points_)),
                   ""});
    out.push_back({"false points (from ghost, clutter, nothing) / valid points",
                   fmt::format("{} ({} / {}: ghost {}, clutter {}, noise {})", pct(false_, valid_),
                               false_, valid_, false_ghost_, false_clutter_, false_noise_),
                   "<= 0.5 %"});
  }
  void check(const Floors& fl, std::vector<std::string>& misses) override {
    // With no visible slot completeness is taken as 0, and with no valid point the false share as
    // 100, so a run that produced nothing misses these floors instead of passing them.
    const double c = visible_ > 0 ? ratio(complete_, visible_) : 0;
    const double p99 = 100 * range_.at(0.99);
    const double fp = valid_ > 0 ? ratio(false_, valid_) : 100;
    if (fl.min_completeness && !(c >= *fl.min_completeness)) {
      misses.push_back(fmt::format("completeness {:.2f} % below {} %", c, *fl.min_completeness));
    }
    // The negated comparison matters: p99 is NaN when no point was measured, and NaN fails every
    // comparison, so this reports a miss where "p99 > limit" would stay silent.
    if (fl.max_range_p99_cm && !(p99 <= *fl.max_range_p99_cm)) {
      misses.push_back(fmt::format("range p99 {:.2f} cm above {} cm", p99, *fl.max_range_p99_cm));
    }
    if (fl.max_false_pct && !(fp <= *fl.max_false_pct)) {
      misses.push_back(fmt::format("false points {:.2f} % above {} %", fp, *fl.max_false_pct));
    }
    // Applies even when no floor was given, so a run that scored nothing never exits with success.
    if (frames_ == 0) misses.push_back("no frame was scored");
  }

 private:
  uint64_t frames_ = 0, visible_ = 0, complete_ = 0, valid_ = 0, false_ = 0, outliers_ = 0;
  uint64_t edge_points_ = 0, edge_outliers_ = 0, false_ghost_ = 0, false_clutter_ = 0,
           false_noise_ = 0;
  Percentiles range_, velocity_;
};

// What each stage removed: for every drop reason, points of visible surfaces against points of
// spurious returns; and how many ghost and clutter returns survive.
class FilterScorer : public Scorer {
 public:
  void add(const FrameView& f) override {
    for (size_t i = 0; i < f.frame.points.size(); ++i) {
      if (f.slot_of[i] == SIZE_MAX) continue;
      const auto& p = f.frame.points[i];
      const SlotTruth& t = f.truth.slots[f.slot_of[i]];
      const bool is_true = visible(t), is_false = spurious(t);
      // Weak surfaces and empty slots without noise say nothing about a filter's quality, so they
      // are left out of both columns.
      if (!is_true && !is_false) continue;
      // Every drop reason is tallied, kept points included; rows() prints only the stages it
      // lists.
      auto& c = by_reason_[static_cast<uint8_t>(p.drop_reason)];
      (is_true ? c.first : c.second)++;
      // The spatial filter keeps a point's measurement: a surface slot's point it removes may be
      // one the pairing got wrong.
      if (is_true && static_cast<uint8_t>(p.drop_reason) == kSpatialFilter &&
          (std::abs(range_of(p) - t.range_m) > kOutlierM ||
           std::abs(double{p.radial_vel} - t.radial_velocity_mps) > kOutlierMps)) {
        ++spatial_off_surface_;
      }
      // Noise in empty slots appears in the per-stage rows but not in the ghost and clutter
      // totals, on which the removal floor is based.
      if (is_false && t.label != TruthLabel::None) {
        auto& g = t.label == TruthLabel::Ghost ? ghost_ : clutter_;
        g.first++;
        if (static_cast<uint8_t>(p.drop_reason) != kValid) g.second++;
      }
    }
  }
  void rows(std::vector<Row>& out) override {
    // Being a map, this prints in order of drop reason (2, 9, 14, 16, 21), not in the order
    // written here.
    static const std::map<uint8_t, const char*> kStage = {
        {2, "peaks unpaired or inconsistent (drop reason 2)"},
        {14, "SNR pre-threshold (14)"},
        {16, "spatial outlier filter (16)"},
        {21, "peak combiner: no usable partner, bounds (21)"},
        {9, "interpolation failed (9)"},
    };
    for (const auto& [reason, name] : kStage) {
      auto it = by_reason_.find(reason);
      // A stage that removed nothing still gets its row, as 0 / 0, so the table has the same shape
      // for every scene.
      const auto c = it == by_reason_.end() ? std::pair<uint64_t, uint64_t>{} : it->second;
      std::string value = fmt::format("{} / {}", c.first, c.second);
      if (reason == kSpatialFilter) {
        value = fmt::format("{} / {} ({} of the true ones > 10 cm or 0.1 m/s off their surface)",
                            c.first, c.second, spatial_off_surface_);
      }
      out.push_back({fmt::format("removed by {}: true / false points", name), value, ""});
    }
    const uint64_t returns = ghost_.first + clutter_.first;
    const uint64_t removed = ghost_.second + clutter_.second;
    out.push_back(
        {"ghost and clutter returns removed",
         fmt::format("{} ({} / {}: ghosts {}, clutter {})", pct(removed, returns), removed, returns,
                     pct(ghost_.second, ghost_.first), pct(clutter_.second, clutter_.first)),
         ">= 95 %"});
  }
  void check(const Floors& fl, std::vector<std::string>& misses) override {
    const uint64_t returns = ghost_.first + clutter_.first;
    // A scene without ghost or clutter returns counts as fully removed, so the floor holds there;
    // this is the opposite choice to completeness, where no data is a miss.
    const double r = returns > 0 ? ratio(ghost_.second + clutter_.second, returns) : 100;
    if (fl.min_removed_pct && !(r >= *fl.min_removed_pct)) {
      misses.push_back(
          fmt::format("ghost and clutter removed {:.2f} % below {} %", r, *fl.min_removed_pct));
    }
  }

 private:
  std::map<uint8_t, std::pair<uint64_t, uint64_t>> by_reason_;  // (true, false)
  std::pair<uint64_t, uint64_t> ghost_, clutter_;               // (returns, removed)
  uint64_t spatial_off_surface_ = 0;
};

// The interpolated lines of the second pipeline against the truth of their slots.
class InterpolationScorer : public Scorer {
 public:
  // The lines must be the same list the lane's pipeline was told to treat as missing; main()
  // passes one vector to both.
  explicit InterpolationScorer(std::vector<uint8_t> lines) : lines_(std::move(lines)) {}
  void add(const FrameView& f) override {
    for (size_t i = 0; i < f.frame.points.size(); ++i) {
      if (f.slot_of[i] == SIZE_MAX) continue;
      const auto& p = f.frame.points[i];
      // The low 12 bits of the point index hold the elevation, the same split that score() uses to
      // find the slot.
      const auto e = static_cast<uint8_t>(p.point_index & 0xFFF);
      if (std::find(lines_.begin(), lines_.end(), e) == lines_.end()) continue;
      const SlotTruth& t = f.truth.slots[f.slot_of[i]];
      if (visible(t)) ++visible_;
      if (static_cast<uint8_t>(p.drop_reason) != kValid) continue;
      // Counts every valid point on these lines, with or without a visible surface behind it; the
      // last row shows separately how many had none.
      ++filled_;
      if (!visible(t)) {
        ++filled_without_surface_;
        // Without a visible surface there is no meaningful true range, so the point must not reach
        // the error percentiles.
        continue;
      }
      const double err = std::abs(range_of(p) - t.range_m);
      error_.add(err);
      if (err > 0.5) ++far_;
    }
  }
  void rows(std::vector<Row>& out) override {
    if (lines_.empty()) return;
    std::string names;
    for (uint8_t l : lines_) names += fmt::format("{}{}", names.empty() ? "" : ",", l);
    out.push_back({fmt::format("interpolated lines {}: filled / visible surface slots", names),
                   fmt::format("{} / {} ({})", filled_, visible_, pct(filled_, visible_)), ""});
    out.push_back({"interpolated range error p50 / p95 / p99",
                   fmt::format("{:.2f} / {:.2f} / {:.2f} cm", 100 * error_.at(0.5),
                               100 * error_.at(0.95), 100 * error_.at(0.99)),
                   ""});
    out.push_back({"interpolated points more than 0.5 m off, or where no surface is",
                   fmt::format("{} + {}", far_, filled_without_surface_), ""});
  }

 private:
  std::vector<uint8_t> lines_;
  uint64_t visible_ = 0, filled_ = 0, far_ = 0, filled_without_surface_ = 0;
  Percentiles error_;
};

// The ego-motion estimate and labels (quality_motion.h).
class MotionScorer : public Scorer {
 public:
  void add(const FrameView& f) override { q_.add(f.frame, f.truth, f.slot_of); }
  void rows(std::vector<Row>& out) override {
    for (auto& r : q_.figures()) out.push_back({r.figure, r.value, r.target});
  }
  void check(const Floors& fl, std::vector<std::string>& misses) override {
    // When only one limit is given, the other is passed as its loosest value, infinity for the
    // error and 0 for the label share. With neither given, the estimate is not judged at all.
    if ((fl.max_ego_rms_mps || fl.min_label_pct) &&
        !q_.meets(fl.max_ego_rms_mps.value_or(INFINITY), fl.min_label_pct.value_or(0))) {
      misses.push_back("ego velocity error or label accuracy outside its floor");
    }
  }

 private:
  orvane::bench::MotionQuality q_;
};

// ---- Running the scene -----------------------------------------------------------------------

struct Lane {
  // A lane is one pipeline with its own subscription and scorers. Members are destroyed in reverse
  // order, so the subscription goes before the lane lets go of its pipeline.
  std::shared_ptr<pipeline::PointsPipeline> pipeline;
  std::optional<pipeline::FrameSubscription> subscription;
  std::vector<std::unique_ptr<Scorer>> scorers;
  uint64_t scored = 0;
};

// Builds a lane without scorers, which the caller adds. An empty missing list gives the default
// pipeline; errors from creating or subscribing are handed back unchanged.
Result<Lane> make_lane(const std::vector<uint8_t>& missing,
                       std::optional<float> interp_range_threshold = std::nullopt) {
  config::HalvexConfig hc;
  if (interp_range_threshold) hc.elevation_interp.range_threshold = *interp_range_threshold;
  auto settings = pipeline::PointsPipelineSettings::from_config(hc);
  // These overrides have to follow from_config(), which produces the whole settings object. If
  // invalid points were filtered out, dropped slots would vanish from the frames and completeness
  // would look perfect.
  settings.frame_assembler.filter_invalid_points = false;
  settings.elevation_interp.missing_elevations = missing;
  auto p = pipeline::PointsPipeline::create(settings, nullptr);
  if (!p) return std::unexpected(p.error());
  Lane lane;
  lane.pipeline = std::move(*p);
  auto sub = lane.pipeline->subscribe(64);
  if (!sub) return std::unexpected(sub.error());
  lane.subscription.emplace(std::move(*sub));
  return lane;
}

// Takes all frames waiting in the lane's subscription and scores those that have a truth, up to
// limit.
void score(Lane& lane, const std::map<int64_t, FrameTruth>& truths, uint64_t limit) {
  while (auto f = lane.subscription->try_recv()) {
    const frame::OrvaneFrameWrapper& fr = **f;
    // Seconds and nanoseconds are joined into the nanosecond key of the truth map: 1,700,000,000 s
    // and 100,000,000 ns give 1,700,000,000,100,000,000. The match is exact, so rounding on either
    // side would lose the frame.
    const int64_t ts =
        fr.header.timestamp_seconds * 1'000'000'000 + fr.header.timestamp_nanoseconds;
    auto it = truths.find(ts);
    // Frames past the limit are still taken from the subscription but dropped, and a frame without
    // truth does not use up the limit.
    if (it == truths.end() || lane.scored >= limit) continue;
    FrameView view{fr, it->second, {}};
    view.slot_of.reserve(fr.points.size());
    for (const auto& p : fr.points) {
      // Point index 12354 is 3 * 4096 + 66: column 3, elevation 66, which gives channel 66 / 32 =
      // 2 and line (66 / 2) % 16 = 1.
      const uint32_t column = p.point_index >> 12;
      const uint32_t e = p.point_index & 0xFFF;
      const uint32_t ch = e / 32, line = (e / 2) % 16;
      // One entry is pushed for every point, so slot_of stays parallel to the frame's points. Odd
      // elevations and columns beyond the truth's width have no slot, and the check keeps the
      // scorers from indexing past the truth.
      view.slot_of.push_back(column < it->second.columns && e % 2 == 0
                                 ? FrameTruth::slot_index(column, line, ch)
                                 : SIZE_MAX);
    }
    for (auto& s : lane.scorers) s->add(view);
    ++lane.scored;
  }
}

// The whole text must be a number: "2x" and an empty string give nullopt. The sign is not checked
// here, so callers test the range they need.
std::optional<double> number(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Returns 2 for bad arguments and failed setup, which keeps them apart from the 1 of a missed
// floor.
int usage(const std::string& why) {
  std::fprintf(stderr,
               "%s\nusage: quality SCENE [--frames N] [--seed S] [--effects LIST] "
               "[--missing-elevations LIST] [--interp-range-threshold M] [--min-completeness PCT] "
               "[--max-range-p99-cm CM] [--max-false-pct PCT] [--min-removed-pct PCT] "
               "[--max-ego-rms-mps V] [--min-label-pct PCT]\n",
               why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before log::init(), and a level already set in the environment is left alone.
  if (!std::getenv("ORVANE_LOG")) setenv("ORVANE_LOG", "warn", 1);
  (void)orvane::log::init();
  if (argc < 2) return usage("no scene");
  std::string scene_name = argv[1];
  uint64_t frames = 20, seed = 1;
  std::string effects;
  std::vector<uint8_t> missing = {66, 130};
  std::optional<float> interp_range_threshold;
  Floors floors;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    // Every option takes exactly one value, so an option at the end of the line is an error.
    if (i + 1 >= argc) return usage(fmt::format("{} needs a value", a));
    std::string_view v = argv[++i];
    // Parsed up front for all options. For a numeric option with text as its value n is empty, no
    // branch matches, and the final else reports it.
    auto n = number(v);
    if (a == "--frames" && n && *n >= 1) {
      // A fraction is cut off, so 2.7 means 2 frames; the test for at least 1 rules out a run of
      // none.
      frames = static_cast<uint64_t>(*n);
    } else if (a == "--seed" && n) {
      seed = static_cast<uint64_t>(*n);
    } else if (a == "--effects") {
      effects = v;
    } else if (a == "--missing-elevations") {
      // The given list replaces the default one. If it ends up empty, the interpolation lane is
      // not built.
      missing.clear();
      size_t pos = 0;
      while (pos < v.size()) {
        // find() returns npos after the last comma, and min() turns that into the end of the text.
        // "66,130" yields the pieces 0 to 2 and 3 to 6, then pos is 7 and the loop ends.
        size_t end = std::min(v.find(',', pos), v.size());
        auto e = number(v.substr(pos, end - pos));
        // The range is tested before the cast to uint8_t, which could not hold a larger value. An
        // empty item, as in "66,,130", is refused too.
        if (!e || *e < 0 || *e > 254) return usage("bad --missing-elevations");
        missing.push_back(static_cast<uint8_t>(*e));
        pos = end + 1;
      }
    } else if (a == "--interp-range-threshold" && n && *n > 0) {
      interp_range_threshold = static_cast<float>(*n);
    } else if (a == "--min-completeness" && n) {
      floors.min_completeness = *n;
    } else if (a == "--max-range-p99-cm" && n) {
      floors.max_range_p99_cm = *n;
    } else if (a == "--max-false-pct" && n) {
      floors.max_false_pct = *n;
    } else if (a == "--min-removed-pct" && n) {
      floors.min_removed_pct = *n;
    } else if (a == "--max-ego-rms-mps" && n) {
      floors.max_ego_rms_mps = *n;
    } else if (a == "--min-label-pct" && n) {
      floors.min_label_pct = *n;
    } else {
      return usage(fmt::format("bad option {} {}", a, v));
    }
  }

  sim::HalvexSimConfig sc;
  sc.initial_state = protocol::SdlState::PointCloud;
  sc.seed = seed;
  auto scene = sim::Scene::parse(scene_name);
  if (!scene) return usage(scene.error().chain());
  sc.scene = *scene;
  // Without the option the scene keeps its own effects.
  if (!effects.empty()) {
    auto fx = sim::Effects::parse(effects, sc.scene.effects());
    if (!fx) return usage(fx.error().chain());
    sc.scene.set_effects(*fx);
  }

  auto main_lane = make_lane({});
  if (!main_lane) return usage(main_lane.error().chain());
  // The order in which scorers are added is the order of their rows in the table.
  main_lane->scorers.push_back(std::make_unique<PointScorer>());
  main_lane->scorers.push_back(std::make_unique<FilterScorer>());
  main_lane->scorers.push_back(std::make_unique<MotionScorer>());
  std::optional<Lane> interp_lane;
  if (!missing.empty()) {
    // Interpolation gets its own pipeline because its missing lines would otherwise change the
    // completeness and error figures of the default one.
    auto l = make_lane(missing, interp_range_threshold);
    if (!l) return usage(l.error().chain());
    l->scorers.push_back(std::make_unique<InterpolationScorer>(missing));
    interp_lane.emplace(std::move(*l));
  }

  sim::SensorModel model(sc, 1'700'000'000'000'000'000);
  std::map<int64_t, FrameTruth> truths;
  // Has to be installed before the first generate(): score() discards a frame whose truth is not
  // in the map. Entries are kept for the whole run, so both lanes can look up the same frame.
  model.set_truth_sink([&](const FrameTruth& f) { truths.emplace(f.timestamp_ns, f); });
  std::vector<sim::OutDatagram> out;
  pipeline::ReceiverBatch batch;
  double emulator_cpu = 0;
  int64_t until = 0;
  // Feeds the collected batch to both lanes, so they see identical input, and only then clears it.
  // Scoring follows at once, which keeps the subscriptions drained and main_lane->scored current
  // for the loop below.
  auto flush = [&] {
    if (batch.empty()) return;
    main_lane->pipeline->process_batch(batch);
    if (interp_lane) interp_lane->pipeline->process_batch(batch);
    batch.clear();
    score(*main_lane, truths, frames);
    if (interp_lane) score(*interp_lane, truths, frames);
  };
  // Frames after the last scored one need not be produced: one more frame ends the last.
  const auto period_ns = model.timing().period_ns;
  // An upper bound in emulated time, so the loop ends even if frames never complete. For the
  // default 20 frames it is 22 periods.
  const auto end_ns = static_cast<int64_t>(frames + 2) * period_ns;
  while (main_lane->scored < frames && until < end_ns) {
    out.clear();
    // The emulated clock advances 1 ms per pass, independent of real time.
    until += 1'000'000;
    // Only generate() is timed, so parsing, pipelines and scoring do not count towards the
    // emulator's CPU share.
    const double c0 = cpu_seconds();
    model.generate(until, 1 << 20, out);
    emulator_cpu += cpu_seconds() - c0;
    for (const sim::OutDatagram& d : out) {
      auto packet = protocol::HalvexUdpPacket::parse(d.data());
      if (!packet) continue;
      if (const auto* peaks = std::get_if<protocol::PeaksMessage>(&packet->payload)) {
        batch.emplace_back(*peaks);
        if (batch.size() >= 32) flush();
      } else if (const auto* hb = std::get_if<protocol::HeartbeatMessage>(&packet->payload)) {
        // Peaks gathered so far go out first, so they are processed before the sensor state that
        // follows them. The state then precedes the peaks embedded in the same heartbeat, and the
        // second flush closes that batch.
        flush();
        batch.emplace_back(sensor::SensorStateRawV1::from_heartbeat(*hb, hb->total_frame_count()));
        batch.emplace_back(hb->embedded_peaks());
        flush();
      }
    }
    // Sends a partly filled batch at the end of each step, so no peaks wait longer than 1 ms of
    // emulated time and the loop condition sees every finished frame.
    flush();
  }
  // Uses the time actually emulated, which is shorter than the bound when enough frames were
  // scored early.
  const double emulated_s = static_cast<double>(until) * 1e-9;

  std::vector<Row> rows;
  std::vector<std::string> misses;
  // The default lane's rows come first; the second pointer is null when the interpolation lane was
  // not built.
  for (Lane* lane : {&*main_lane, interp_lane ? &*interp_lane : nullptr}) {
    if (lane == nullptr) continue;
    for (auto& s : lane->scorers) {
      s->rows(rows);
      // Each scorer gets all the floors and tests only its own, so the misses of all families
      // collect in one list that decides the exit code.
      s->check(floors, misses);
    }
  }
  rows.push_back({"emulator CPU time / emulated time (one core)",
                  fmt::format("{:.1f} %", 100.0 * emulator_cpu / emulated_s), "< 100 %"});
  std::printf("scene %s, effects %s, seed %llu, ego (%.1f, %.1f, %.1f) m/s, yaw %.2f rad/s\n\n",
              sc.scene.name().c_str(), sc.scene.effects().to_string().c_str(),
              static_cast<unsigned long long>(seed), sc.scene.ego().velocity.x,
              sc.scene.ego().velocity.y, sc.scene.ego().velocity.z, sc.scene.ego().yaw_rate);
  std::printf("| Figure | Value | Target |\n|---|---|---|\n");
  for (const Row& r : rows) {
    std::printf("| %s | %s | %s |\n", r.figure.c_str(), r.value.c_str(), r.target.c_str());
  }
  // Misses go to stderr, so stdout holds just the scene line and the table.
  for (const auto& m : misses) std::fprintf(stderr, "floor missed: %s\n", m.c_str());
  return misses.empty() ? 0 : 1;
}

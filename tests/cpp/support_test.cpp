/*
 * Checks error context chains, log directives and throttling, histograms with the timing tracker
 * built on them, and process-level behavior that needs a separate program. The in-process tests
 * call the support library directly and share one logger, whose directives are global, so a test
 * that changes them sets them back. The child-process tests start a probe program through
 * spawn_probe, read its output through pipes until end of file, and then reap it for its exit
 * code.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/error.h"
#include "support/log_capture.h"
#include "support/logging.h"
#include "support/timing.h"

extern char** environ;

namespace orvane {
namespace {

// ---- Error -------------------------------------------------------------------------------------

TEST(Error, ContextChainRendersOutermostFirst) {
  Error e = Error("socket closed").context("receive failed").context("receiver task ended");
  // Plain {} prints only the outermost context, while {:#} joins the whole chain with ": " from
  // the outermost to the root cause.
  EXPECT_EQ(fmt::format("{}", e), "receiver task ended");
  EXPECT_EQ(fmt::format("{:#}", e), "receiver task ended: receive failed: socket closed");
  EXPECT_EQ(e.chain(), fmt::format("{:#}", e));
  EXPECT_EQ(e.root_cause(), "socket closed");
  EXPECT_EQ(e.debug_string(),
            "receiver task ended\n\nCaused by:\n    0: receive failed\n    1: socket closed");
  // A single cause is printed without an index; numbering from 0 starts with two causes, as in the
  // check above.
  EXPECT_EQ(Error("a").context("b").debug_string(), "b\n\nCaused by:\n    a");
  EXPECT_EQ(Error("alone").debug_string(), "alone");
}

// A success passes through with its value untouched, here 7. A failure keeps its own message as
// the inner link and gains "outer" in front of it.
TEST(Error, WithContextWrapsFailuresOnly) {
  Result<int> ok = 7;
  EXPECT_EQ(with_context(std::move(ok), "outer").value(), 7);
  Result<int> bad = fail("inner {}", 3);
  auto wrapped = with_context(std::move(bad), "outer");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().chain(), "outer: inner 3");
}

// ---- Logging -----------------------------------------------------------------------------------

TEST(Logging, SecondInitFailsAndFirstLoggerStays) {
  // Logging must already be initialized when this body runs, otherwise the init() call below would
  // be the first one and succeed.
  ASSERT_TRUE(log::initialized());
  testing::LogCapture capture;
  auto again = log::init();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "Logging has already been initialized. Call init_logging() only once.");
  static constinit log::Logger kLog("support_test::logging");
  kLog.info("still {}", "working");
  EXPECT_TRUE(capture.contains("support_test::logging: still working"));
}

TEST(Logging, DirectivesMatchTargetPrefixesLongestFirst) {
  static constinit log::Logger kReceiver("halvex_receiver::halvex_receiver");
  static constinit log::Logger kOther("halvex_client::halvex_client");
  static constinit log::Logger kPrefixOnly("halvex_receiverx::a");
  ASSERT_TRUE(log::set_directives("warn,halvex_receiver=debug"));
  EXPECT_TRUE(kReceiver.enabled(log::Level::debug));
  EXPECT_FALSE(kReceiver.enabled(log::Level::trace));
  EXPECT_FALSE(kOther.enabled(log::Level::info));
  EXPECT_TRUE(kOther.enabled(log::Level::warn));
  EXPECT_FALSE(kPrefixOnly.enabled(log::Level::info));  // a prefix must end at "::"

  // Both directives match kReceiver and the longer one wins, so it is off even for errors although
  // the shorter prefix asks for trace.
  ASSERT_TRUE(log::set_directives("halvex_receiver=trace,halvex_receiver::halvex_receiver=off"));
  EXPECT_FALSE(kReceiver.enabled(log::Level::error));
  EXPECT_TRUE(kOther.enabled(log::Level::info));  // no bare level: info

  // A bad directive makes the call return failure, but the valid rest still takes effect: "error"
  // becomes the bare level, so kOther passes errors and drops warnings.
  auto bad = log::set_directives("loud,error");
  EXPECT_FALSE(bad);
  EXPECT_TRUE(kOther.enabled(log::Level::error));
  EXPECT_FALSE(kOther.enabled(log::Level::warn));
  // The directives outlive this test, so a permissive level is put back for tests that capture
  // info and warning records.
  ASSERT_TRUE(log::set_directives("debug"));
}

// admit() returns nothing when the event is held back, otherwise the number held back since the
// last admitted one. Passing made-up time points keeps the test independent of the real clock.
TEST(Logging, ThrottleAdmitsBurstThenOnePerInterval) {
  log::Throttle t(std::chrono::milliseconds(100), 2);
  auto t0 = std::chrono::steady_clock::time_point(std::chrono::seconds(1000));
  EXPECT_EQ(t.admit(t0), 0u);
  EXPECT_EQ(t.admit(t0), 0u);
  EXPECT_EQ(t.admit(t0), 0u);  // first after the burst: the interval starts here
  EXPECT_EQ(t.admit(t0 + std::chrono::milliseconds(10)), std::nullopt);
  EXPECT_EQ(t.admit(t0 + std::chrono::milliseconds(20)), std::nullopt);
  // The interval opened at t0 ends exactly at 100 ms, so this event is admitted and reports the
  // two refused at 10 and 20 ms.
  EXPECT_EQ(t.admit(t0 + std::chrono::milliseconds(100)), 2u);
  EXPECT_EQ(t.total_suppressed(), 2u);
}

TEST(Logging, ThrottledWarningSaysHowManyWereHeldBack) {
  static constinit log::Logger kLog("support_test::throttle");
  log::Throttle t(std::chrono::seconds(1), 1);
  testing::LogCapture capture;
  // 0: the burst; 1: the first interval opens; 2 and 3: held back until the next interval.
  for (int i = 0; i < 4; ++i) t.warn(kLog, "event {}", i);
  // warn() takes no time point, so the test has to really outlast the one-second interval.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  t.warn(kLog, "event {}", 4);
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "warning support_test::throttle: event 0",
                                 "warning support_test::throttle: event 1",
                                 "warning support_test::throttle: event 4",
                                 "warning support_test::throttle: (2 similar warnings suppressed)",
                             }));
}

// ---- Histogram and TimingTracker ---------------------------------------------------------------

TEST(Histogram, BinsCoverTheRangeAndCountOutliers) {
  struct Case {
    uint64_t min, max, bin_size;
    size_t bins;
  };
  // The bin count is the range divided by the bin size, rounded up: 500 / 25 = 20, 10 / 3 gives 4,
  // and 1 / 1000 still gives one bin.
  for (const Case& c : std::array<Case, 4>{
           {{0, 500, 25, 20}, {0, 5000, 200, 25}, {0, 10, 3, 4}, {100, 101, 1000, 1}}}) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.min, c.max, c.bin_size));
    EXPECT_EQ(Histogram(c.min, c.max, c.bin_size).bin_count(), c.bins);
  }
  // The upper bound is exclusive: 499 lands in bin 499 / 25 = 19, while 500 counts as overflow.
  // Outliers still enter count, largest and sum, hence 499 + 500 + 0 = 999.
  Histogram h(0, 500, 25);
  h.record(499);
  h.record(500);
  h.record(0);
  EXPECT_EQ(h.bin(19), 1u);
  EXPECT_EQ(h.bin(0), 1u);
  EXPECT_EQ(h.overflow(), 1u);
  EXPECT_EQ(h.count(), 3u);
  EXPECT_EQ(h.smallest(), 0u);
  EXPECT_EQ(h.largest(), 500u);
  EXPECT_EQ(h.sum(), 999u);

  Histogram last(0, 10, 3);  // the last bin covers 9 .. 11
  last.record(11);
  last.record(12);
  EXPECT_EQ(last.bin(3), 1u);
  EXPECT_EQ(last.overflow(), 1u);

  Histogram from100(100, 200, 10);
  // With nothing recorded, smallest() is the largest uint64_t, so a first value can only lower it.
  EXPECT_EQ(from100.smallest(), UINT64_MAX);
  from100.record(99);
  EXPECT_EQ(from100.underflow(), 1u);
}

// Bad shapes end the process instead of returning an error, so each constructor runs in a death
// test that matches the message on stderr.
TEST(HistogramDeathTest, RejectsBadShapes) {
  EXPECT_DEATH(Histogram(0, 10, 0), "Bin size must be positive");
  EXPECT_DEATH(Histogram(10, 10, 1), "Max must be greater than min");
}

TEST(Histogram, ConcurrentRecordsAreAllCounted) {
  Histogram h(0, 1000, 10);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&h] {
      for (uint64_t v = 0; v < 10'000; ++v) h.record(v % 1200);
    });
  }
  for (auto& t : threads) t.join();
  // Values run from 0 to 1199 but the bins stop at 1000, so the total matches only when the
  // outliers are added to the bins.
  uint64_t binned = h.underflow() + h.overflow();
  for (size_t k = 0; k < h.bin_count(); ++k) binned += h.bin(k);
  EXPECT_EQ(h.count(), 40'000u);
  EXPECT_EQ(binned, 40'000u);
  EXPECT_EQ(h.largest(), 1199u);
}

TEST(TimingTracker, RecordsLatencyAndInterArrival) {
  using namespace std::chrono;
  // Both ranges are in microseconds: latency in bins of 100 and inter-arrival in bins of 1. A
  // latency of 250 therefore falls in bin 2.
  TimingTracker tracker({"test stream", true, {0, 50'000, 100}, {0, 1'000, 1}});
  auto wall = system_clock::now();
  auto mono = steady_clock::now() + milliseconds(1);
  tracker.record_message(wall, mono, wall - microseconds(250));
  EXPECT_EQ(tracker.latency().bin(2), 1u);
  EXPECT_EQ(tracker.inter_arrival().count(), 0u);  // first arrival: nothing to compare

  // A stamp later than the arrival has no meaningful latency and is left out, so the latency count
  // stays at 1. The gap of 40 microseconds is still recorded.
  tracker.record_message(wall, mono + microseconds(40), wall + seconds(1));  // stamp in the future
  EXPECT_EQ(tracker.latency().count(), 1u);
  EXPECT_EQ(tracker.inter_arrival().bin(40), 1u);

  tracker.record_message(wall, mono, wall);  // earlier instant than the last one: 0
  EXPECT_EQ(tracker.inter_arrival().bin(0), 1u);
  EXPECT_EQ(tracker.latency().bin(0), 1u);

  // With the flag false, neither histogram receives anything, even on the second message.
  TimingTracker off({"off", false, {0, 50'000, 100}, {0, 1'000, 1}});
  off.record_message(wall, mono, wall);
  off.record_message(wall, mono + microseconds(5), wall);
  EXPECT_EQ(off.latency().count() + off.inter_arrival().count(), 0u);
}

// ---- Child processes: signals and the log filter -----------------------------------------------

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of the child's stdout
  int err = -1;  // read end of the child's stderr
};

// Starts the probe in the given mode with stdout and stderr on pipes. The caller owns the result:
// it must close both descriptors and reap the pid. Checks use EXPECT because ASSERT works only in
// functions returning void.
Child spawn_probe(const char* mode, const std::vector<std::string>& extra_env) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited filter is dropped so that a case without one really runs unset, and extra_env
    // never competes with a second entry.
    if (std::string_view(*e).starts_with("ORVANE_LOG=")) continue;
    env_storage.emplace_back(*e);
  }
  env_storage.insert(env_storage.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  // The pointers refer into env_storage, so they are taken only after its last insertion; growing
  // it later could leave them dangling.
  for (auto& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string path = SUPPORT_PROBE;
  std::string mode_arg = mode;
  char* argv[] = {path.data(), mode_arg.data(), nullptr};
  Child c;
  EXPECT_EQ(posix_spawn(&c.pid, path.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends, or read_all would never see end of file after the
  // child exits.
  close(out[1]);
  close(err[1]);
  c.out = out[0];
  c.err = err[0];
  return c;
}

// Reads one byte at a time so nothing past the newline is consumed; end of file or an error also
// ends the line.
std::string read_line(int fd) {
  std::string line;
  char ch;
  while (read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

// Blocks until every write end is closed, in practice until the child exits, then closes fd
// itself, so callers must not close it again.
std::string read_all(int fd) {
  std::string all;
  std::array<char, 4096> buf;
  ssize_t n;
  while ((n = read(fd, buf.data(), buf.size())) > 0) all.append(buf.data(), static_cast<size_t>(n));
  close(fd);
  return all;
}

// Death by signal maps to 128 plus its number, as in shells: SIGKILL, 9, gives 137, distinct from
// the expected 0.
int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ShutdownHandler, SigtermClearsRunningAndIsLogged) {
  Child c = spawn_probe("signals", {});
  // Waiting for this line keeps the signal from arriving before the probe has announced itself.
  ASSERT_EQ(read_line(c.out), "ready");
  ASSERT_EQ(kill(c.pid, SIGTERM), 0);
  // Draining stderr before reaping matters: a child blocked on a full pipe would never exit, and
  // wait_exit has no timeout.
  std::string err = read_all(c.err);
  close(c.out);
  EXPECT_EQ(wait_exit(c.pid), 0) << err;  // the flag flipped and the second SIGTERM was swallowed
  EXPECT_NE(err.find("INFO shutdown_handler: \nReceived SIGTERM (kill/systemctl stop)"),
            std::string::npos)
      << err;
}

// Each case needs its own process because logging in this one is already initialized and a second
// init fails.
TEST(Logging, EnvironmentFilterAppliesInAFreshProcess) {
  struct Case {
    const char* env;
    std::vector<std::string> present, absent;
  };
  // Absent strings prove filtering: with error as the bare level, probe::alpha loses its warnings
  // while probe::beta::inner still traces through its prefix. An invalid directive is reported and
  // info records still appear.
  std::vector<Case> cases = {
      {nullptr,
       {"INFO probe::alpha: info record", "WARN probe::beta::inner: warn record"},
       {"debug record"}},
      {"ORVANE_LOG=warn",
       {"WARN probe::alpha: warn record", "ERROR probe::alpha"},
       {"info record"}},
      {"ORVANE_LOG=error,probe::beta=trace",
       {"TRACE probe::beta::inner: trace record", "ERROR probe::alpha"},
       {"WARN probe::alpha"}},
      {"ORVANE_LOG=bogus", {"Ignoring invalid log directive 'bogus'", "INFO probe::alpha"}, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.env ? tc.env : "(unset)");
    std::vector<std::string> env;
    if (tc.env) env.emplace_back(tc.env);
    Child c = spawn_probe("log", env);
    std::string err = read_all(c.err);
    close(c.out);
    EXPECT_EQ(wait_exit(c.pid), 0);
    for (const auto& p : tc.present) EXPECT_NE(err.find(p), std::string::npos) << p << "\n" << err;
    for (const auto& a : tc.absent) EXPECT_EQ(err.find(a), std::string::npos) << a << "\n" << err;
  }
}

}  // namespace
}  // namespace orvane

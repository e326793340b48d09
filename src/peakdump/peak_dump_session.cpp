/*
 * Runs one peak dump on a thread of its own and lets other threads watch or stop it. start()
 * creates the file, the io_context and the channel in the caller's thread, so those failures are
 * returned directly, and then moves the file and receiving end into the writer. From there the two
 * sides meet only in the channel and in Shared: the session sets stop, while the writer sets
 * handled, report and finished. Write errors don't reach the caller as a result; they are only
 * logged.
 */
#include "peakdump/peak_dump_session.h"

#include <pthread.h>

#include <exception>
#include <system_error>

#include <asio/io_context.hpp>

#include "recording/output_path.h"
#include "support/logging.h"

namespace orvane::peakdump {
namespace {

constinit log::Logger kLog("halvex_peaks::peak_dump_session");

// Linux keeps 15 characters of a thread name.
constexpr const char* kThreadName = "peak-dump-write";

}  // namespace

// Owned jointly by the session and the writer's lambda. PeaksDumper keeps plain pointers to stop
// and handled, which stay valid because the lambda holds its own reference until it returns.
struct PeakDumpSession::Shared {
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  std::atomic<uint64_t> handled{0};
  mutable std::mutex mutex;  // guards report; with `cv`, signals finished
  mutable std::condition_variable cv;
  std::optional<PeaksDumperReport> report;
};

std::string optional_limit_text(std::optional<uint64_t> limit) {
  return limit ? fmt::format("Some({})", *limit) : std::string("None");
}

PeakDumpSession::PeakDumpSession(std::filesystem::path path, std::shared_ptr<Shared> shared,
                                 pipeline::PeakDumpSink sink, std::thread thread)
    : path_(std::move(path)),
      shared_(std::move(shared)),
      sink_(std::move(sink)),
      thread_(std::move(thread)) {}

Result<std::unique_ptr<PeakDumpSession>> PeakDumpSession::start(const std::filesystem::path& path,
                                                                bool add_timestamp,
                                                                std::optional<uint64_t> max_frames,
                                                                std::optional<uint64_t> max_peaks) {
  auto out_path = recording::generate_output_path(path, add_timestamp);
  if (!out_path) return fail(std::move(out_path.error()));
  auto file = recording::FileWriter::create_new(*out_path);
  if (!file) return fail(std::move(file.error()));

  std::shared_ptr<asio::io_context> io;
  try {
    io = std::make_shared<asio::io_context>(1);
  } catch (const std::exception& e) {
    kLog.error("Failed to build peak-dump writer runtime: {}", e.what());
    return fail("Failed to build peak-dump writer runtime: {}", e.what());
  }
  // The sink keeps the writer's io_context alive: the tee may hold it after the thread ended.
  auto [sink, receiver] = pipeline::make_peak_dump_channel(io->get_executor(), io);
  auto shared = std::make_shared<Shared>();

  std::thread thread;
  try {
    thread = std::thread([shared, io, max_frames, max_peaks, rx = std::move(receiver),
                          f = std::move(*file)]() mutable {
      PeaksDumper dumper(std::move(f), max_frames, max_peaks, shared->stop, &shared->handled);
      Result<void> r = dumper.run(rx, *io);
      if (r) {
        kLog.info("Peak dump finished: {} peaks written", dumper.report().rows_written);
      } else {
        kLog.error("Peak dump writer failed: {:#}", r.error());
      }
      {
        // The report is stored before finished is set, so a reader that sees is_finished() also
        // finds a report, even after a failed dump. Setting the flag under the mutex keeps
        // wait_finished() from missing the wake-up between its check and its sleep.
        std::lock_guard lock(shared->mutex);
        shared->report = dumper.report();
        shared->finished.store(true, std::memory_order_release);
      }
      shared->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    return fail("failed to spawn the peak-dump writer thread: {}", e.what());
  }
  // The handle is valid even if the writer has already returned, since the thread isn't joined
  // yet.
  pthread_setname_np(thread.native_handle(), kThreadName);
  return std::unique_ptr<PeakDumpSession>(new PeakDumpSession(
      std::move(*out_path), std::move(shared), std::move(sink), std::move(thread)));
}

PeakDumpSession::~PeakDumpSession() {
  request_stop();
  // A sink nobody took would keep the channel open, so it is dropped before the join.
  sink_.reset();
  if (thread_.joinable()) thread_.join();
}

void PeakDumpSession::request_stop() { shared_->stop.store(true, std::memory_order_release); }

bool PeakDumpSession::is_finished() const {
  return shared_->finished.load(std::memory_order_acquire);
}

bool PeakDumpSession::wait_finished(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  // Yields the flag's value at the end of the wait, so a timeout gives false and an already
  // finished writer returns at once.
  return shared_->cv.wait_for(lock, timeout, [&] { return shared_->finished.load(); });
}

uint64_t PeakDumpSession::messages_handled() const {
  return shared_->handled.load(std::memory_order_acquire);
}

std::optional<PeaksDumperReport> PeakDumpSession::report() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->report;
}

}  // namespace orvane::peakdump

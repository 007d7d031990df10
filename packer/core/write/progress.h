// What `pack` tells the person waiting for it, on standard error: on a
// terminal a status line redrawn in place, fitted to the terminal's width,
// then one summary line; elsewhere the summary line alone; with --quiet
// nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "container_writer.h"
#include "human_size.h"

namespace vandolin {

// Time left from how far a job has got, steadied: the rate comes from the
// last few seconds (a start that is slow while zstd fills its jobs does
// not weigh on it for long), and the estimate shown moves toward a new
// one gradually. Times are seconds since the job began.
class TimeLeft {
 public:
  // Nothing until warm: a few seconds after the first bytes were done.
  std::optional<double> update(double seconds, uint64_t done, uint64_t total);

  static constexpr double window = 10;     // seconds of history the rate comes from
  static constexpr double warmUp = 3;      // seconds before any estimate
  static constexpr double steadiness = 3;  // seconds for the estimate shown to follow

 private:
  struct Sample {
    double seconds;
    uint64_t done;
  };
  Sample samples_[64]{};
  size_t count_ = 0;
  size_t next_ = 0;
  double started_ = 0;  // the last time nothing was done yet
  std::optional<double> shown_;
  double shownAt_ = 0;
};

class PackReport {
 public:
  enum class Mode { quiet, summaryOnly, terminal };
  // Where standard error goes decides, unless quiet.
  static Mode modeFor(bool quiet);

  explicit PackReport(Mode mode);
  ~PackReport();  // erases a status line left standing, e.g. before an error
  PackReport(const PackReport&) = delete;
  PackReport& operator=(const PackReport&) = delete;

  void scanning(uint64_t entriesSoFar);
  void writing(const WriteProgress& progress);
  void linking();
  // Erases the status line, so that other text can follow.
  void clear();
  void summary(const ContainerSize& size);

 private:
  using Clock = std::chrono::steady_clock;
  // Redraws at most this often, except when a phase begins or ends.
  static constexpr std::chrono::milliseconds interval{100};

  bool due(bool force);
  void draw(const std::string& line);
  // A phase without progress of its own: redrawn with its time by a
  // thread, so that the line never stands still for long.
  void startPhase(std::string text);
  void stopPhase();

  Mode mode_;
  Clock::time_point start_;
  Clock::time_point lastDraw_;
  Clock::time_point writeStart_;
  bool writeStarted_ = false;
  bool lastWritingDrawn_ = false;
  bool showing_ = false;
  TimeLeft timeLeft_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread ticker_;
  bool phaseRunning_ = false;
};

// The writing status line for a terminal of width columns: a bar, the
// percentage and bytes always; the entries, time left, rate and the big
// file in progress as far as they fit.
std::string writingLine(const WriteProgress& progress, std::optional<double> secondsLeft,
                        std::optional<double> bytesPerSecond, size_t width);

// Erases a status line that stands on the terminal. Async-signal-safe: the
// packer's signal handler calls it before the packer dies of the signal.
void eraseStatusLineForSignal();

}  // namespace vandolin

// What `pack` tells the person waiting for it, on standard error: on a
// terminal a status line redrawn in place, then one summary line; elsewhere
// the summary line alone; with --quiet nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "container_writer.h"

namespace vandolin {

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

  Mode mode_;
  Clock::time_point start_;
  Clock::time_point lastDraw_;
  Clock::time_point writeStart_;
  bool writeStarted_ = false;
  bool lastWritingDrawn_ = false;
  bool showing_ = false;
};

// Sizes for people: 512 bytes, 3.4 kB, 27.0 MB, 1.2 GB.
std::string humanSize(uint64_t bytes);

}  // namespace vandolin

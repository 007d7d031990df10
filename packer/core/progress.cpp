/*
 * Turns progress calls into one status line on standard error, redrawn in place, and a closing
 * summary. The scanning, writing and linking calls ask due first, then build a text and pass it to
 * draw, which sets showing_; clear erases the line and resets that flag, and both summary and the
 * destructor go through it. The phases share lastDraw_, so the interval holds across them. The
 * rate counts from the first writing call, the summary's time from construction.
 */
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace vandolin {

namespace {

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// From a minute up the fraction is cut, not rounded: 125.9 gives "2 min 5 s".
std::string duration(double seconds) {
  if (seconds < 60) return format("%.0f s", seconds);
  long whole = static_cast<long>(seconds);
  return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
}

size_t terminalWidth() {
  struct winsize size {};
  // A terminal may report 0 columns, which counts as unknown, like a failed call.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

std::string humanSize(uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes);
  const char* unit = "kB";
  // The last division by 1000 comes after the loop, so value stays one step behind unit: 27000000
  // becomes 27000 with MB, then 27.0. Beyond TB the number just grows.
  for (const char* next : {"MB", "GB", "TB"}) {
    if (value / 1000 < 1000) break;
    value /= 1000;
    unit = next;
  }
  value /= 1000;
  return format("%.1f ", value) + unit;
}

PackReport::Mode PackReport::modeFor(bool quiet) {
  if (quiet) return Mode::quiet;
  return isatty(STDERR_FILENO) ? Mode::terminal : Mode::summaryOnly;
}

PackReport::PackReport(Mode mode) : mode_(mode), start_(Clock::now()), lastDraw_(start_) {}

PackReport::~PackReport() { clear(); }

// A true answer also stamps lastDraw_, so ask once per draw. force skips the wait, not the mode
// check.
bool PackReport::due(bool force) {
  if (mode_ != Mode::terminal) return false;
  Clock::time_point now = Clock::now();
  if (!force && now - lastDraw_ < interval) return false;
  lastDraw_ = now;
  return true;
}

void PackReport::draw(const std::string& line) {
  // A line wider than the terminal would wrap, and \r would then redraw
  // only its last row.
  std::string shown = line.substr(0, std::max<size_t>(terminalWidth(), 2) - 1);
  // \033[K erases to the end of the line, or a shorter text would leave the tail of a longer one.
  std::fprintf(stderr, "\r\033[K%s", shown.c_str());
  std::fflush(stderr);
  showing_ = true;
}

void PackReport::scanning(uint64_t entriesSoFar) {
  if (due(entriesSoFar <= 1)) {
    draw("scanning: " + std::to_string(entriesSoFar) + (entriesSoFar == 1 ? " entry" : " entries"));
  }
}

void PackReport::writing(const WriteProgress& progress) {
  Clock::time_point now = Clock::now();
  bool first = !writeStarted_;
  if (first) {
    writeStarted_ = true;
    writeStart_ = now;
  }
  bool last = progress.bytesDone == progress.bytesTotal;
  // Several calls may report all bytes done; since such a call skips the wait, it is drawn once.
  if (last && lastWritingDrawn_) return;
  if (!due(first || last)) return;
  lastWritingDrawn_ = last;

  constexpr int barWidth = 16;
  // Nothing to write counts as complete, which also avoids dividing by zero. Half done fills 8 of
  // the 16 places.
  double fraction = progress.bytesTotal == 0 ? 1.0
                                             : static_cast<double>(progress.bytesDone) /
                                                   static_cast<double>(progress.bytesTotal);
  int filled = static_cast<int>(fraction * barWidth);
  std::string line = "[" + std::string(filled, '#') + std::string(barWidth - filled, '.') + "] ";
  line += format("%3.0f%% ", fraction * 100);
  line += std::to_string(progress.entriesDone) + "/" + std::to_string(progress.entriesTotal) + " entries ";
  line += humanSize(progress.bytesDone) + "/" + humanSize(progress.bytesTotal);
  double seconds = std::chrono::duration<double>(now - writeStart_).count();
  // A rate over a very short time says little, and with no bytes done it would be 0 and the time
  // left a division by zero.
  if (seconds > 0.2 && progress.bytesDone > 0) {
    double rate = static_cast<double>(progress.bytesDone) / seconds;
    line += " " + humanSize(static_cast<uint64_t>(rate)) + "/s";
    line += " " + duration(static_cast<double>(progress.bytesTotal - progress.bytesDone) / rate) + " left";
  }
  draw(line);
}

void PackReport::linking() {
  if (due(true)) draw("linking");
}

void PackReport::clear() {
  if (!showing_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  showing_ = false;
}

void PackReport::summary(const ContainerSize& size) {
  clear();
  if (mode_ == Mode::quiet) return;
  double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  // Compressed as a share of decoded: 250 of 1000 bytes gives 25.0 %.
  double ratio = size.decoded == 0 ? 0 : 100.0 * static_cast<double>(size.compressed) / static_cast<double>(size.decoded);
  auto bytes = [](uint64_t count) {
    std::string text = std::to_string(count) + " bytes";
    return count < 1000 ? text : text + " (" + humanSize(count) + ")";
  };
  std::fprintf(stderr, "vandolin: packed %llu %s, %s, compressed to %s, %.1f %%, in %.1f s\n",
               static_cast<unsigned long long>(size.entries), size.entries == 1 ? "entry" : "entries",
               bytes(size.decoded).c_str(), bytes(size.compressed).c_str(), ratio, seconds);
}

}  // namespace vandolin

#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <vector>

#include "failure.h"

namespace vandolin {

namespace {

const char eraseLine[] = "\r\033[K";
// Whether a status line stands, for the signal handler.
volatile sig_atomic_t statusLineShown = 0;

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// 45 s, 1:32, 1:02:05: short enough for a narrow terminal.
std::string clockTime(double seconds) {
  long whole = static_cast<long>(seconds + 0.5);
  if (whole < 60) return std::to_string(whole) + " s";
  char text[32];
  if (whole < 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
  }
  return text;
}

size_t terminalWidth() {
  struct winsize size {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// "12.3/27.0 MB" rather than "12.3 MB/27.0 MB" when both share the unit.
std::string bytePair(uint64_t done, uint64_t total) {
  std::string a = humanSize(done);
  std::string b = humanSize(total);
  size_t space = a.rfind(' ');
  if (space != std::string::npos && b.size() > space && a.substr(space) == b.substr(b.rfind(' '))) {
    return a.substr(0, space) + "/" + b;
  }
  return a + "/" + b;
}

// The last part of a name that fits in at most length bytes.
std::string tail(const std::string& name, size_t length) {
  if (name.size() <= length) return name;
  return "..." + name.substr(name.size() - (length - 3));
}

}  // namespace

std::optional<double> TimeLeft::update(double seconds, uint64_t done, uint64_t total) {
  // Until the first bytes are done, the compressor is filling its jobs:
  // that time says nothing about the rate, so the count starts afresh.
  if (done == 0) {
    count_ = 0;
    started_ = seconds;
  }
  // The oldest sample that is still within the window, or the first.
  const Sample* from = nullptr;
  for (size_t i = 0; i < count_; ++i) {
    const Sample& sample = samples_[(next_ + std::size(samples_) - count_ + i) % std::size(samples_)];
    if (seconds - sample.seconds <= window) {
      from = &sample;
      break;
    }
  }
  if (from == nullptr && count_ > 0) from = &samples_[(next_ + std::size(samples_) - 1) % std::size(samples_)];
  Sample base = from != nullptr ? *from : Sample{0, 0};
  // Samples are kept at most a tenth of the window apart.
  if (count_ == 0 || seconds - samples_[(next_ + std::size(samples_) - 1) % std::size(samples_)].seconds >=
                         window / 10) {
    samples_[next_] = {seconds, done};
    next_ = (next_ + 1) % std::size(samples_);
    count_ = std::min(count_ + 1, std::size(samples_));
  }
  if (seconds - started_ < warmUp || done >= total || done <= base.done || seconds <= base.seconds) return shown_;
  double rate = static_cast<double>(done - base.done) / (seconds - base.seconds);
  double estimate = static_cast<double>(total - done) / rate;
  if (!shown_) {
    shown_ = estimate;
  } else {
    // The old estimate, counted down, moves toward the new one.
    double counted = std::max(0.0, *shown_ - (seconds - shownAt_));
    double weight = std::min(1.0, (seconds - shownAt_) / steadiness);
    shown_ = counted + (estimate - counted) * weight;
  }
  shownAt_ = seconds;
  return shown_;
}

std::string writingLine(const WriteProgress& progress, std::optional<double> secondsLeft,
                        std::optional<double> bytesPerSecond, size_t width) {
  double fraction = progress.bytesTotal == 0 ? 1.0
                                             : static_cast<double>(progress.bytesDone) /
                                                   static_cast<double>(progress.bytesTotal);
  // Fields in the order shown, each with its rank: the lowest rank goes
  // first when the line is too wide.
  struct Field {
    std::string text;
    int rank;
  };
  std::vector<Field> fields;
  fields.push_back({format("%3.0f%%", fraction * 100), 9});
  fields.push_back({bytePair(progress.bytesDone, progress.bytesTotal), 8});
  uint64_t entry = std::min(progress.entriesDone + 1, progress.entriesTotal);
  fields.push_back({std::to_string(entry) + "/" + std::to_string(progress.entriesTotal) + " entries", 5});
  if (secondsLeft) fields.push_back({clockTime(*secondsLeft) + " left", 7});
  if (bytesPerSecond) fields.push_back({humanSize(static_cast<uint64_t>(*bytesPerSecond)) + "/s", 4});
  // A file big enough to take a while on its own.
  if (progress.current != nullptr && progress.currentSize >= (1u << 20) &&
      progress.currentSize * 20 >= progress.bytesTotal) {
    double part = static_cast<double>(progress.currentDone) / static_cast<double>(progress.currentSize);
    fields.push_back({"in " + tail(progress.current->name, 30) + format(" %.0f%%", part * 100), 3});
  }
  // One column stays free: writing into the last one wraps on some terminals.
  size_t room = std::max<size_t>(width, 2) - 1;
  // From the width alone, so that the bar keeps its length while the
  // fields beside it change.
  const size_t bar = std::clamp<size_t>(room / 4, 10, 50);
  auto textOf = [&] {
    std::string text;
    for (const Field& field : fields) text += "  " + field.text;
    return text;
  };
  while (fields.size() > 2 && textOf().size() + bar + 2 > room) {
    fields.erase(std::min_element(fields.begin(), fields.end(),
                                  [](const Field& a, const Field& b) { return a.rank < b.rank; }));
  }
  std::string text = textOf();
  size_t filled = std::min(bar, static_cast<size_t>(fraction * static_cast<double>(bar)));
  std::string line = "[" + std::string(filled, '#') + std::string(bar - filled, '.') + "]" + text;
  return line.substr(0, room);
}

void eraseStatusLineForSignal() {
  if (statusLineShown != 0) {
    ssize_t ignored = write(STDERR_FILENO, eraseLine, sizeof eraseLine - 1);
    (void)ignored;
    statusLineShown = 0;
  }
}

PackReport::Mode PackReport::modeFor(bool quiet) {
  if (quiet) return Mode::quiet;
  return isatty(STDERR_FILENO) ? Mode::terminal : Mode::summaryOnly;
}

PackReport::PackReport(Mode mode) : mode_(mode), start_(Clock::now()), lastDraw_(start_) {}

PackReport::~PackReport() {
  stopPhase();
  clear();
}

bool PackReport::due(bool force) {
  if (mode_ != Mode::terminal) return false;
  Clock::time_point now = Clock::now();
  if (!force && now - lastDraw_ < interval) return false;
  lastDraw_ = now;
  return true;
}

void PackReport::draw(const std::string& line) {
  // A line wider than the terminal would wrap, and \r would then redraw
  // only its last row. The width is asked for on every draw, so a resized
  // terminal is followed.
  std::string shown = line.substr(0, std::max<size_t>(terminalWidth(), 2) - 1);
  std::fprintf(stderr, "%s%s", eraseLine, shown.c_str());
  std::fflush(stderr);
  showing_ = true;
  statusLineShown = 1;
}

void PackReport::startPhase(std::string text) {
  stopPhase();
  if (mode_ != Mode::terminal) return;
  {
    std::lock_guard lock(mutex_);
    draw(text);
    phaseRunning_ = true;
  }
  ticker_ = std::thread([this, text = std::move(text)] {
    Clock::time_point began = Clock::now();
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(500), [&] { return !phaseRunning_; })) {
      double seconds = std::chrono::duration<double>(Clock::now() - began).count();
      draw(text + " (" + clockTime(seconds) + ")");
    }
  });
}

void PackReport::stopPhase() {
  if (!ticker_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    phaseRunning_ = false;
  }
  wake_.notify_all();
  ticker_.join();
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
  double seconds = std::chrono::duration<double>(now - writeStart_).count();
  std::optional<double> left = timeLeft_.update(seconds, progress.bytesDone, progress.bytesTotal);
  bool last = progress.bytesDone == progress.bytesTotal;
  if (last && lastWritingDrawn_) return;
  if (!due(first || last)) return;
  lastWritingDrawn_ = last;
  std::optional<double> rate;
  if (seconds > TimeLeft::warmUp && progress.bytesDone > 0) rate = static_cast<double>(progress.bytesDone) / seconds;
  draw(writingLine(progress, last ? std::nullopt : left, rate, terminalWidth()));
}

void PackReport::linking() { startPhase("writing the program"); }

void PackReport::clear() {
  stopPhase();
  if (!showing_) return;
  statusLineShown = 0;
  std::fprintf(stderr, "%s", eraseLine);
  std::fflush(stderr);
  showing_ = false;
}

void PackReport::summary(const ContainerSize& size) {
  clear();
  if (mode_ == Mode::quiet) return;
  double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  double ratio = size.decoded == 0 ? 0 : 100.0 * static_cast<double>(size.compressed) / static_cast<double>(size.decoded);
  // At most 80 columns whatever the numbers: list --bytes has the exact sizes.
  std::fprintf(stderr, "vandolin: packed %llu %s, %s into %s (%.1f %%) in %.1f s\n",
               static_cast<unsigned long long>(size.entries), size.entries == 1 ? "entry" : "entries",
               humanSize(size.decoded).c_str(), humanSize(size.compressed).c_str(), ratio, seconds);
}

}  // namespace vandolin

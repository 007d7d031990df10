#include "entry_order.h"

#include <algorithm>
#include <deque>

namespace vandolin {

namespace {

// Rough costs in nanoseconds of decoding a level-19 frame with a 2^21
// window, and of creating, writing and closing files, from the benchmark
// (docs/benchmarks.md). Only their ratios matter: they decide which of the
// decoder and the writer falls behind.
constexpr double decodePerByte = 2.5;
constexpr double writePerByte = 0.4;
constexpr double writePerEntry = 30000;
// How far the writer may be behind before a run of the decoder's kind goes
// next: about what the launcher's decoded blocks can hold of small files.
constexpr double writerBacklogLimit = 5e6;

struct Run {
  size_t begin, end;  // entries [begin, end)
};

double decodeCost(const TreeEntry& entry) { return entry.symlink ? 0 : decodePerByte * entry.size; }
double writeCost(const TreeEntry& entry) {
  return writePerEntry + (entry.symlink ? 0 : writePerByte * entry.size);
}

std::string directoryOf(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

// Both threads' clocks as the runs go into the stream, file by file: the
// writer starts a file once it is decoded and it is done with the last.
struct Pipeline {
  double decoder = 0;
  double writer = 0;
  void add(const TreeEntry& entry) {
    decoder += decodeCost(entry);
    writer = std::max(writer, decoder) + writeCost(entry);
  }
};

}  // namespace

void orderForUnpacking(std::vector<TreeEntry>& entries) {
  if (entries.size() < 3) return;
  std::deque<Run> writerRuns, decoderRuns;
  for (size_t begin = 1; begin < entries.size();) {
    std::string directory = directoryOf(entries[begin].name);
    size_t end = begin;
    double decode = 0, write = 0;
    for (; end < entries.size() && directoryOf(entries[end].name) == directory; ++end) {
      decode += decodeCost(entries[end]);
      write += writeCost(entries[end]);
    }
    (write > decode ? writerRuns : decoderRuns).push_back(Run{begin, end});
    begin = end;
  }
  if (writerRuns.empty() || decoderRuns.empty()) return;

  std::vector<TreeEntry> ordered;
  ordered.reserve(entries.size());
  ordered.push_back(std::move(entries[0]));
  Pipeline pipeline;
  pipeline.add(ordered[0]);
  while (!writerRuns.empty() || !decoderRuns.empty()) {
    bool writerBehind = pipeline.writer - pipeline.decoder > writerBacklogLimit;
    std::deque<Run>& from =
        decoderRuns.empty() || (!writerRuns.empty() && !writerBehind) ? writerRuns : decoderRuns;
    Run run = from.front();
    from.pop_front();
    for (size_t i = run.begin; i < run.end; ++i) {
      pipeline.add(entries[i]);
      ordered.push_back(std::move(entries[i]));
    }
  }
  entries = std::move(ordered);
}

}  // namespace vandolin

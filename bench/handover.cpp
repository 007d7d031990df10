// What a second thread that takes the decoded blocks costs the decoding
// thread, apart from any launcher. libzstd decodes a frame into a block of
// its own; each piece is copied with streaming stores into the lowest-numbered
// of 16 blocks of 128 KiB that nobody uses, as the launcher's decoder fills
// its blocks, and handed over.
//
// Usage: handover MODE FRAME DIR; prints the decoding thread's milliseconds.
//   alone  no second thread: the blocks are filled and left
//   spin   as alone, beside a second thread that only computes, touching no
//          memory: what a busy second processor costs by itself (processors
//          that share a core or a power budget)
//   read   a second thread reads every byte of each block
//   write  a second thread writes each block to a file in DIR (removed at
//          the end), as the launcher's writer does
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <emmintrin.h>

namespace {

constexpr size_t blockSize = 131072;
constexpr int blockCount = 16;
alignas(4096) unsigned char decoded[blockSize];
alignas(4096) unsigned char blocks[blockCount][blockSize];
size_t lengths[blockCount];

enum class Mode { alone, spin, read, write };
Mode mode;
volatile bool spinStop;
volatile uint64_t spinResult;
int outputFd = -1;
volatile uint64_t readSum;

// Blocks handed over, in order; a block is busy until the taker is done.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
int handed[4096];
uint64_t queued, done;
bool busy[blockCount], finished, takerWaiting, decoderWaiting;

[[noreturn]] void die(const char* what) {
  perror(what);
  exit(3);
}

double nowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

void take(int block) {
  if (mode == Mode::read) {
    uint64_t sum = 0;
    const unsigned char* bytes = blocks[block];
    for (size_t i = 0; i < lengths[block]; i += 8) {
      uint64_t word;
      memcpy(&word, bytes + i, sizeof word);
      sum += word;
    }
    readSum = readSum + sum;
  } else if (write(outputFd, blocks[block], lengths[block]) != static_cast<ssize_t>(lengths[block])) {
    die("write");
  }
}

void* taker(void*) {
  pthread_mutex_lock(&lock);
  for (;;) {
    while (!finished && done == queued) {
      takerWaiting = true;
      pthread_cond_wait(&changed, &lock);
      takerWaiting = false;
    }
    if (done == queued) break;
    int block = handed[done % 4096];
    pthread_mutex_unlock(&lock);
    take(block);
    pthread_mutex_lock(&lock);
    busy[block] = false;
    ++done;
    if (decoderWaiting) pthread_cond_signal(&changed);
  }
  pthread_mutex_unlock(&lock);
  return nullptr;
}

void* spin(void*) {
  uint64_t x = 1;
  while (!spinStop) {
    for (int i = 0; i < 1000; ++i) x = x * 6364136223846793005ull + 1;
  }
  spinResult = x;
  return nullptr;
}

// Around the caches, so that the block's lines do not travel to the taker's
// core and back.
void streamCopy(unsigned char* to, const unsigned char* from, size_t n) {
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    for (size_t part = 0; part < 64; part += 16) {
      __m128i bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(from + i + part));
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + part), bytes);
    }
  }
  _mm_sfence();
  memcpy(to + i, from + i, n - i);
}

int freeBlock() {
  pthread_mutex_lock(&lock);
  for (;;) {
    for (int block = 0; block < blockCount; ++block) {
      if (!busy[block]) {
        pthread_mutex_unlock(&lock);
        return block;
      }
    }
    decoderWaiting = true;
    pthread_cond_wait(&changed, &lock);
    decoderWaiting = false;
  }
}

void handOver(int block) {
  pthread_mutex_lock(&lock);
  busy[block] = true;
  handed[queued++ % 4096] = block;
  bool wake = takerWaiting;
  pthread_mutex_unlock(&lock);
  if (wake) pthread_cond_signal(&changed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: handover alone|spin|read|write FRAME DIR\n");
    return 2;
  }
  std::string modeName = argv[1];
  mode = modeName == "read"    ? Mode::read
         : modeName == "write" ? Mode::write
         : modeName == "spin"  ? Mode::spin
                               : Mode::alone;
  int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
  if (fd < 0) die(argv[2]);
  struct stat info;
  if (fstat(fd, &info) != 0) die(argv[2]);
  void* data = mmap(nullptr, info.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) die("mmap");
  close(fd);
  std::string output = std::string(argv[3]) + "/handover." + std::to_string(getpid());
  if (mode == Mode::write) {
    outputFd = open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (outputFd < 0) die(output.c_str());
  }
  pthread_t thread;
  bool takes = mode == Mode::read || mode == Mode::write;
  if (mode != Mode::alone && pthread_create(&thread, nullptr, takes ? taker : spin, nullptr) != 0) {
    die("pthread_create");
  }

  double start = nowMs();
  ZSTD_DCtx* context = ZSTD_createDCtx();
  ZSTD_inBuffer in{data, static_cast<size_t>(info.st_size), 0};
  int previous = 0;
  for (;;) {
    int block = takes ? freeBlock() : previous ^ 1;
    previous = block;
    ZSTD_outBuffer out{decoded, blockSize, 0};
    size_t result = ZSTD_decompressStream(context, &out, &in);
    if (ZSTD_isError(result)) {
      fprintf(stderr, "handover: %s\n", ZSTD_getErrorName(result));
      return 3;
    }
    streamCopy(blocks[block], decoded, out.pos);
    lengths[block] = out.pos;
    if (out.pos > 0 && takes) handOver(block);
    if (result == 0 && out.pos < blockSize) break;
  }
  double decoded = nowMs() - start;

  if (takes) {
    pthread_mutex_lock(&lock);
    finished = true;
    pthread_cond_signal(&changed);
    pthread_mutex_unlock(&lock);
  }
  spinStop = true;
  if (mode != Mode::alone) pthread_join(thread, nullptr);
  ZSTD_freeDCtx(context);
  if (outputFd >= 0) {
    close(outputFd);
    unlink(output.c_str());
  }
  printf("%.3f\n", decoded);
  return 0;
}

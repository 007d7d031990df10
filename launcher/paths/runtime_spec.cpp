#include "paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "attached_format.h"
#include "cycle_counter.h"
#include "support.h"

namespace {

using attachedformat::SpecKey;
using attachedformat::keyNameCapacity;

// The output of the outermost expansion, shared by the nested ones: they
// write at the same cursor, and their slash removal may reach back into
// text that the outer spec wrote, but never before start.
struct Output {
  char* start;
  char* cursor;      // the terminator of the output so far
  size_t remaining;  // bytes from the cursor to the end, cursor included
};

const char* randomDevicePath = "/dev/urandom";

// Room for a value that a key generates: a token or a formatted time.
constexpr size_t generatedCapacity = 64;

}  // namespace

// False for a name that is no key.
static bool lookUpKey(const char* name, SpecKey* key) {
  for (const attachedformat::SpecKeyName& entry : attachedformat::specKeys) {
    if (strcasecmp(name, entry.name) == 0) {
      *key = entry.key;
      return true;
    }
  }
  return false;
}

// Aborts when value and a terminator do not fit.
static void insertPlain(Output& out, const char* value) {
  appendBounded(out.cursor, value, out.remaining);
  size_t length = strlen(out.cursor);
  out.cursor += length;
  out.remaining -= length;
}

static void cutOutputAt(Output& out, char* end) {
  out.remaining += static_cast<size_t>(out.cursor - end);
  out.cursor = end;
  *out.cursor = '\0';
}

// Directory values must not leave a trailing slash for the spec's own '/'
// to double; an empty value takes the slash before it along.
static void removeTrailingSlashes(Output& out) {
  while (out.cursor > out.start && out.cursor[-1] == '/') cutOutputAt(out, out.cursor - 1);
}

void fallbackRandomBytes(uint32_t seed, unsigned char bytes[8]) {
  uint32_t x = seed != 0 ? seed : 1;
  for (int i = 0; i < 8; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<unsigned char>(x & 0xff);
  }
}

void encodeRandomToken(const unsigned char bytes[8], char token[12]) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // 64 bits make ten full 6-bit groups and a last one of 4 bits padded
  // with two zero bits on the right.
  int bitsLeft = 0;
  uint32_t pending = 0;
  int written = 0;
  for (int i = 0; i < 8; ++i) {
    pending = (pending << 8) | bytes[i];
    bitsLeft += 8;
    while (bitsLeft >= 6) {
      bitsLeft -= 6;
      token[written++] = alphabet[(pending >> bitsLeft) & 0x3f];
    }
  }
  token[written++] = alphabet[(pending << (6 - bitsLeft)) & 0x3f];
  token[written] = '\0';
}

void setRandomDeviceForTesting(const char* path) {
  randomDevicePath = path != nullptr ? path : "/dev/urandom";
}

static void makeRandomToken(char token[generatedCapacity]) {
  unsigned char bytes[8];
  bool filled = false;
  int fd = open(randomDevicePath, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    filled = read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
    close(fd);
  }
  if (!filled) {
    // Where this frame lies and the cycle counter: different in every run
    // even when two launchers start in the same microsecond.
    uint64_t frameAddress = reinterpret_cast<uintptr_t>(&filled);
    uint64_t cycles = cycleCounter();
    uint32_t seed = static_cast<uint32_t>(frameAddress) ^ static_cast<uint32_t>(frameAddress >> 32) ^
                    static_cast<uint32_t>(cycles) ^ static_cast<uint32_t>(cycles >> 32);
    fallbackRandomBytes(seed, bytes);
  }
  encodeRandomToken(bytes, token);
}

void requireDecimalDigits(const char* text) {
  if (text == nullptr || *text == '\0') abort();
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') abort();
  }
}

void requireNamePiece(const char* text) {
  if (text == nullptr || *text == '\0' || strcmp(text, ".") == 0 || strcmp(text, "..") == 0) abort();
  if (strchr(text, '/') != nullptr) abort();
}

static bool expandInto(Output& out, const char* spec);

// The microseconds of the current time, always six digits.
static void formatMicroseconds(char text[generatedCapacity]) {
  timeval now = {};
  gettimeofday(&now, nullptr);
  snprintf(text, generatedCapacity, "%06ld", static_cast<long>(now.tv_usec));
}

static void formatStartTime(char text[generatedCapacity]) {
  timeval now = {};
  gettimeofday(&now, nullptr);
  snprintf(text, generatedCapacity, "%ld_%ld", static_cast<long>(now.tv_sec), static_cast<long>(now.tv_usec));
}

// Inserts the value of a variable that keeps what a key generated, so that
// the key yields the same text again in this process and in its children;
// generates and stores it first when the variable is unset.
static void insertRemembered(Output& out, const char* variable, void (*generate)(char[generatedCapacity])) {
  const char* value = getenv(variable);
  if (value != nullptr) {
    // Inherited, so anything: it must not add or end a component.
    requireNamePiece(value);
    insertPlain(out, value);
    return;
  }
  char generated[generatedCapacity];
  generate(generated);
  replaceEnv(variable, generated);
  insertPlain(out, generated);
}

static bool insertKey(Output& out, SpecKey key) {
  switch (key) {
    case SpecKey::temp: {
      const char* value = getenv("TMPDIR");
      insertPlain(out, value != nullptr ? value : "/tmp");
      removeTrailingSlashes(out);
      return true;
    }
    case SpecKey::program:
      insertPlain(out, launcherPath());
      return true;
    case SpecKey::programBase: {
      char* produced = out.cursor;
      if (!expandInto(out, "{PROGRAM}")) return false;
      // A program named ".bin", "..bin" or "...bin" keeps it: without it the
      // name would be empty, "." or "..", and the value a directory that
      // exists without the program (its own, or the one above).
      if (out.cursor - produced >= 4 && strcasecmp(out.cursor - 4, ".bin") == 0) {
        char* end = out.cursor - 4;
        char* name = end;
        while (name > produced && name[-1] != '/') --name;
        size_t length = static_cast<size_t>(end - name);
        bool emptyOrDots = length <= 2 && strncmp(name, "..", length) == 0;
        if (!emptyOrDots) cutOutputAt(out, end);
      }
      return true;
    }
    case SpecKey::programDir: {
      char* produced = out.cursor;
      if (!expandInto(out, "{PROGRAM}")) return false;
      if (out.cursor == produced) return false;
      // The '/' stays, for the slash removal to take away with the others.
      char* end = produced;
      for (char* p = produced; p < out.cursor; ++p) {
        if (*p == '/') end = p + 1;
      }
      cutOutputAt(out, end);
      removeTrailingSlashes(out);
      return true;
    }
    case SpecKey::pid: {
      const char* parent = getenv("TAVRIN_ONEFILE_PARENT");
      if (parent != nullptr) {
        requireDecimalDigits(parent);
        insertPlain(out, parent);
      } else {
        char text[32];
        snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
        insertPlain(out, text);
      }
      return true;
    }
    case SpecKey::home: {
      const char* home = getenv("HOME");
      if (home == nullptr) {
        const passwd* entry = getpwuid(getuid());
        if (entry == nullptr || entry->pw_dir == nullptr) return false;
        home = entry->pw_dir;
      }
      insertPlain(out, home);
      removeTrailingSlashes(out);
      return true;
    }
    case SpecKey::cacheDir: {
      const char* cache = getenv("XDG_CACHE_HOME");
      if (cache != nullptr && cache[0] == '/') {
        insertPlain(out, cache);
      } else if (!expandInto(out, "{HOME}/.cache")) {
        return false;
      }
      removeTrailingSlashes(out);
      return true;
    }
    case SpecKey::random:
      insertRemembered(out, "TAVRIN_ONEFILE_RANDOM", makeRandomToken);
      return true;
    case SpecKey::timeUs:
      insertRemembered(out, "TAVRIN_ONEFILE_TIME_US", formatMicroseconds);
      return true;
    case SpecKey::time:
      insertRemembered(out, "TAVRIN_ONEFILE_START", formatStartTime);
      return true;
  }
  return false;
}

static bool expandInto(Output& out, const char* spec) {
  *out.cursor = '\0';
  char keyName[keyNameCapacity];
  size_t keyLength = 0;
  bool inKey = false;
  for (const char* p = spec; *p != '\0'; ++p) {
    char c = *p;
    if (c == '{') {
      inKey = true;
      keyLength = 0;
    } else if (inKey && c == '}') {
      keyName[keyLength] = '\0';
      inKey = false;
      SpecKey key;
      if (!lookUpKey(keyName, &key) || !insertKey(out, key)) return false;
    } else if (inKey) {
      if (keyLength + 1 >= keyNameCapacity) return false;
      keyName[keyLength++] = c;
    } else if (c == '}') {
      return false;
    } else {
      if (out.remaining < 2) return false;
      out.cursor[0] = c;
      out.cursor[1] = '\0';
      ++out.cursor;
      --out.remaining;
    }
  }
  // A key still open here is dropped.
  *out.cursor = '\0';
  return true;
}

bool expandRuntimeSpec(char* output, const char* spec, size_t capacity) {
  if (capacity == 0) return false;
  Output out = {output, output, capacity};
  return expandInto(out, spec);
}

const char* relocationAdvice(const char* spec) {
  SpecKey key;
  char name[keyNameCapacity];
  const char* close = spec[0] == '{' ? strchr(spec, '}') : nullptr;
  size_t length = close != nullptr ? static_cast<size_t>(close - spec - 1) : 0;
  if (close != nullptr && length < sizeof name) {
    memcpy(name, spec + 1, length);
    name[length] = '\0';
    if (lookUpKey(name, &key)) {
      switch (key) {
        case SpecKey::cacheDir:
          return "set XDG_CACHE_HOME to another place";
        case SpecKey::temp:
          return "set TMPDIR to another place";
        case SpecKey::home:
          return "set HOME to another place";
        case SpecKey::program:
        case SpecKey::programBase:
        case SpecKey::programDir:
          return "move the program to another place";
        default:
          break;
      }
    }
  }
  return "the program must be packed with an extraction spec that names another place";
}

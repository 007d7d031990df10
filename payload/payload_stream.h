// Forward-only reader of the decoded attached data.
#pragma once

#include <cstdint>

#include <zstd.h>

inline constexpr uint64_t payloadBlockSize = 131072;

struct PayloadStream {
  ZSTD_DCtx* context;
  ZSTD_inBuffer input;
  ZSTD_outBuffer output;  // between reads: size = decoded bytes, pos = handed out
  uint64_t decoderCalls;  // lets tests see when the decoder ran
};

extern PayloadStream payloadStream;

// Allocates the block and the decoder ("Error, couldn't allocate memory." on
// failure); the input region is everything after the 3 header bytes.
void openPayloadStream(const unsigned char* attachedData, uint64_t attachedLength);
// Delivers exactly count decoded bytes, or ends the process with
// "Error, couldn't decode attached data." and status 2.
void readPayloadBytes(void* destination, uint64_t count);
void releasePayloadStream();

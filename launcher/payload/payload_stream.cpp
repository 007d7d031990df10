#include "payload.h"

#include <stdlib.h>
#include <string.h>

#include "attached_format.h"
#include "support.h"

PayloadStream payloadStream;

static const char decodeFailure[] = "Error, couldn't decode attached data.";

void checkAttachedDataHeader(const unsigned char* data) {
  for (size_t i = 0; i < attachedformat::headerSize; ++i) {
    if (data[i] != static_cast<unsigned char>(attachedformat::magic[i])) {
      failPlain("Error, couldn't find attached data header.");
    }
  }
}

uint64_t payloadDecodedSize(const unsigned char* attachedData, uint64_t attachedLength) {
  unsigned long long size = ZSTD_getFrameContentSize(attachedData + attachedformat::headerSize,
                                                     attachedLength - attachedformat::headerSize);
  return size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR ? 0 : size;
}

void openPayloadStream(const unsigned char* attachedData, uint64_t attachedLength) {
  void* block = malloc(payloadBlockSize);
  if (block == nullptr) failPlain("Error, couldn't allocate memory.");
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (context == nullptr) failPlain("Error, couldn't allocate memory.");

  payloadStream.context = context;
  payloadStream.input.src = attachedData + attachedformat::headerSize;
  payloadStream.input.size = attachedLength - attachedformat::headerSize;
  payloadStream.input.pos = 0;
  payloadStream.output.dst = block;
  payloadStream.output.size = 0;
  payloadStream.output.pos = 0;
}

void readPayloadBytes(void* destination, uint64_t count) {
  if (count == 0) return;
  unsigned char* to = static_cast<unsigned char*>(destination);
  ZSTD_outBuffer& out = payloadStream.output;
  ZSTD_inBuffer& in = payloadStream.input;
  // A call that fills the whole block may leave decoded bytes inside the
  // decoder even after all input has been taken in.
  bool blockFilled = false;

  while (count > 0) {
    uint64_t available = out.size - out.pos;
    if (available > 0) {
      uint64_t take = available < count ? available : count;
      memcpy(to, static_cast<unsigned char*>(out.dst) + out.pos, take);
      to += take;
      out.pos += take;
      count -= take;
      continue;
    }
    if (in.pos < in.size || blockFilled) {
      out.pos = 0;
      out.size = payloadBlockSize;
      size_t result = ZSTD_decompressStream(payloadStream.context, &out, &in);
      blockFilled = out.pos == payloadBlockSize;
      if (ZSTD_isError(result)) failPlain(decodeFailure);
      out.size = out.pos;
      out.pos = 0;
      continue;
    }
    failPlain(decodeFailure);
  }
}

void releasePayloadStream() {
  ZSTD_freeDCtx(payloadStream.context);
  payloadStream.context = nullptr;
  free(payloadStream.output.dst);
  payloadStream.output.dst = nullptr;
}

// libFuzzer target: arbitrary octets into a reading engine (role h2frServer, requests on
// streams 1 to 15), cut into reads whose sizes come from the input's first octet. Stream
// errors are answered as the connection does (the stream is reset, reading goes on);
// connection errors end the run. Anything else (a crash, a sanitizer report, an exception of
// another kind) is a finding.
#include <cstddef>
#include <cstdint>

#include "http2/engine/qelHTTP2_Frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64 * (data[0] & 0x80 ? 300 : 1);
  TqelHTTP2_Frame engine;
  engine.SetFrameRole(h2frServer);
  for (int32_t id = 1; id < 16; id += 2) engine.AddStreamRequest(id, TqelHTTP2Request());
  size_t sent = 0;
  engine.OnWriteBytes = [&](TObject*, const TIdBytes& b) { sent += b.size(); };
  engine.OnReadStreamResponse = [&](TObject*, TqelHTTP2_StreamResponse* s) {
    // the owner's release path (the first deletion may free s)
    const int32_t id = s->StreamIdentifier();
    engine.DeleteStreamFrameById(engine.GetStreamFrameId(id, h2ftHEADERS));
    engine.DeleteStreamFrameById(engine.GetStreamFrameId(id, h2ftDATA));
  };
  try {
    for (size_t at = 1; at < size; at += step) {
      const uint8_t* read = data + at;
      size_t length = std::min(step, size - at);
      for (;;) {
        try {
          engine.ReadBytes(read, length);
          break;
        } catch (const TqelHTTP2Exception& e) {
          if (e.ErrorResponse() != h2errRST_STREAM) throw;
          length = 0;  // the rest of this read is kept by the engine
        }
      }
    }
  } catch (const TqelHTTP2Exception&) {
    // a connection error: the connection would be dropped
  }
  return 0;
}

// libFuzzer target: a reading engine driven by a script of server octets and local actions,
// as the connection interleaves them: register, cancel and release streams, apply local
// settings, take send credit, free kept frames, between reads. Each action is one octet (its
// low 3 bits) and its operands; stream identifiers are small so that actions meet the
// server's frames. Errors are handled as in the reader target.
#include <cstddef>
#include <cstdint>

#include "http2/engine/qelHTTP2_Frame.h"

namespace {

struct TScript {
  const uint8_t* Data;
  size_t Size;
  size_t At = 0;
  bool More() const { return At < Size; }
  uint8_t Next() { return At < Size ? Data[At++] : 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TScript script{data, size};
  TqelHTTP2_Frame engine;
  engine.SetFrameRole(h2frServer);
  engine.OnWriteBytes = [](TObject*, const TIdBytes&) {};
  engine.OnSendWindowOpened = [&](TObject*, int32_t id) { engine.SendAllowance(id); };
  engine.OnReadStreamResponse = [&](TObject*, TqelHTTP2_StreamResponse* s) {
    const TqelHTTP2_Response r = s->TakeResponse();
    if (r.StreamIdentifier & 2) engine.ReleaseStream(r.StreamIdentifier);
  };
  auto feed = [&](const uint8_t* aRead, size_t aLength) {
    for (;;) {
      try {
        engine.ReadBytes(aRead, aLength);
        return;
      } catch (const TqelHTTP2Exception& e) {
        if (e.ErrorResponse() != h2errRST_STREAM) throw;
        aLength = 0;
      }
    }
  };
  try {
    while (script.More()) {
      const uint8_t op = script.Next();
      const int32_t stream = 1 + 2 * (op >> 3);  // 1 to 63
      switch (op & 7) {
        case 0:
        case 1: {  // server octets: a length octet, then that many (1 to 256) octets
          const size_t n = std::min<size_t>(1 + script.Next(), script.Size - script.At);
          feed(script.Data + script.At, n);
          script.At += n;
          break;
        }
        case 2:
          engine.AddStreamRequest(stream, TqelHTTP2Request());
          break;
        case 3:
          engine.CancelStream(stream);
          break;
        case 4:
          engine.ReleaseStream(stream);
          break;
        case 5: {
          TqelHTTP2Settings s;
          const uint8_t v = script.Next();
          s.SetEnablePush(v & 1);
          s.SetInitialWindowSize((v & 2) ? 100 : 1 << 20);
          s.SetMaxFrameSize((v & 4) ? 32768 : 16384);
          s.SetHeaderTableSize((v & 8) ? 0 : 4096);
          s.SetMaxHeaderListSize((v & 16) ? 200 : 2147483647);
          s.SetMaxConcurrentStreams((v & 32) ? 2 : 2147483647);
          engine.ApplyLocalSettings(s);
          break;
        }
        case 6:
          engine.TakeSendCredit(stream, script.Next() * 300);
          break;
        case 7:
          engine.DeleteStreamFrameById(
              engine.GetStreamFrameId(stream, (op & 0x80) ? h2ftDATA : h2ftHEADERS));
          break;
      }
    }
  } catch (const TqelHTTP2Exception&) {
    // a connection error: the connection would be dropped
  }
  return 0;
}

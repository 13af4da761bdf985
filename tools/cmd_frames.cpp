// halyard frames: feeds a captured server-to-client byte stream into a reading engine and
// prints every frame and event in arrival order.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "http2/engine/qelHTTP2_Frame.h"
#include "tools/Command.h"

namespace {

// Feed returns the status 3 named here for both protocol and decoding errors; unreadable input, a
// bad preface and a capture cut inside a frame return 1 instead.
const char kUsage[] =
    "usage: halyard frames [--hex] [--client] [--chunk N] [--request ID]... FILE\n"
    "  Reads a server-to-client HTTP/2 byte stream (raw octets; --hex: hex text, white space\n"
    "  ignored; --client: the file starts with the client preface) into a reading engine, in\n"
    "  reads of N octets (default: all at once), with requests registered on the --request\n"
    "  streams (default 1, 3, ... 99). Prints one line per frame and event; a protocol error\n"
    "  prints its code, answer kind, stream and message and exits with status 3.\n";

HALYARD_DECLARE_EXCEPTION(EInputError, Exception);

// Without --hex the file's octets are returned as they are. With --hex every two hex digits, upper
// or lower case, make one octet, high digit first. White space may fall anywhere, even between the
// two digits of one octet, so "4 1 0a" gives 0x41 0x0a.
TIdBytes ReadInput(const std::string& file, bool hex) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw EInputError(file + ": cannot be read");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!hex) return TIdBytes(text.begin(), text.end());
  TIdBytes out;
  // high holds the first digit of a pair still waiting for its second, or -1 when no digit is
  // pending.
  int high = -1;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      throw EInputError(file + ": not hex text (character '" + std::string(1, c) + "' at offset " +
                        std::to_string(i) + ")");
    const int v =
        std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  // A digit left without a partner means the text is not whole octets, as with "abc".
  if (high >= 0) throw EInputError(file + ": odd number of hex digits");
  return out;
}

// Types above HTTP2_MAX_FRAME_TYPE have no name and are shown in hex, so type 0x10 prints as
// UNKNOWN(0x10).
std::string TypeName(int type) {
  if (type <= HTTP2_MAX_FRAME_TYPE) return FrameTypeName(static_cast<Th2FrameType>(type));
  return Format("UNKNOWN(0x%02x)", type);
}

// Prints the raw flag octet in hex, then the names of the set bits that mean something for this
// frame type. Bit 0x1 therefore reads END_STREAM on DATA but ACK on PING, and flags 0x05 on
// HEADERS print as 0x05(END_STREAM|END_HEADERS). Set bits with no name for the type appear only in
// the hex.
std::string FlagNames(int type, uint8_t flags) {
  struct {
    uint8_t Bit;
    const char* Name;
    bool (*Applies)(int);
  } const table[] = {
      {0x1, "END_STREAM", [](int t) { return t == h2ftDATA || t == h2ftHEADERS; }},
      {0x1, "ACK", [](int t) { return t == h2ftSETTINGS || t == h2ftPING; }},
      {0x4, "END_HEADERS",
       [](int t) { return t == h2ftHEADERS || t == h2ftPUSH_PROMISE || t == h2ftCONTINUATION; }},
      {0x8, "PADDED",
       [](int t) { return t == h2ftDATA || t == h2ftHEADERS || t == h2ftPUSH_PROMISE; }},
      {0x20, "PRIORITY", [](int t) { return t == h2ftHEADERS; }},
  };
  std::string out = Format("0x%02x", flags);
  std::string names;
  for (const auto& f : table)
    if ((flags & f.Bit) && f.Applies(type))
      names += (names.empty() ? "" : "|") + std::string(f.Name);
  return names.empty() ? out : out + "(" + names + ")";
}

// Each name=value line is split at its first '=', so a value may itself contain '='. It is printed
// indented under the event line it belongs to.
void PrintLines(const TStringList& lines) {
  for (const std::string& line : lines) {
    const size_t eq = line.find('=');
    std::cout << "  " << line.substr(0, eq) << ": " << line.substr(eq + 1) << "\n";
  }
}

// The frames that carry a stream's request or response: headers, bodies, whole responses.
void AttachStreamEvents(TqelHTTP2_Frame& e) {
  // Prints the nine-octet header fields of every frame read, including frames whose type has no
  // name.
  e.OnReadFrameHeader = [](TObject*, int type, uint8_t flags, int32_t stream, int32_t length) {
    std::cout << "frame " << TypeName(type) << " flags=" << FlagNames(type, flags)
              << " stream=" << stream << " length=" << length << "\n";
  };
  e.OnReadFrameHeaders = [](TObject*, TqelHTTP2_Frame_Headers* f) {
    std::cout << "headers stream=" << f->StreamIdentifier() << (f->FEndStream ? " end_stream" : "")
              << "\n";
    PrintLines(f->Headers());
  };
  e.OnReadFramePushPromise = [](TObject*, TqelHTTP2_Frame_PushPromise* f) {
    std::cout << "push_promise promised=" << f->FPromisedStreamid << "\n";
    PrintLines(f->Headers());
  };
  e.OnReadStreamResponseFragment = [](TObject*, TqelHTTP2_StreamResponse* s, const TIdBytes& b) {
    std::cout << "data stream=" << s->StreamIdentifier() << " length=" << b.size() << "\n";
  };
  e.OnReadStreamResponse = [](TObject*, TqelHTTP2_StreamResponse* s) {
    // A response without a HEADERS frame prints status 0, and one without DATA prints body 0.
    const int status = s->Frame_Headers() ? s->Frame_Headers()->Status() : 0;
    const size_t body = s->Frame_Data() ? s->Frame_Data()->FData.size() : 0;
    std::cout << "response stream=" << s->StreamIdentifier() << " status=" << status
              << " body=" << body << "\n";
  };
  e.OnReadFrameContinuation = [](TObject*, TqelHTTP2_Frame_Continuation* f) {
    std::cout << "continuation stream=" << f->StreamIdentifier()
              << " fragment=" << f->FPayLoad.size() << (f->FEndHeaders ? " end_headers" : "")
              << "\n";
  };
}

// The frames that steer the connection or a stream, and the WINDOW_UPDATEs the engine sends.
void AttachControlEvents(TqelHTTP2_Frame& e) {
  e.OnReadFrameSettings = [](TObject*, TqelHTTP2_Frame_Settings* f) {
    // An ACK carries no parameters, so the settings values are printed only for frames that are
    // not ACKs.
    if (f->FACK) {
      std::cout << "settings ack\n";
      return;
    }
    std::cout << "settings header_table_size=" << f->FHeaderTableSize
              << " enable_push=" << f->FEnablePush
              << " max_concurrent_streams=" << f->FMaxConcurrentStreams
              << " initial_window_size=" << f->FInitialWindowSize
              << " max_frame_size=" << f->FMaxFrameSize
              << " max_header_list_size=" << f->FMaxHeaderListSize
              << " enable_connect_protocol=" << f->FEnableConnectProtocol << "\n";
  };
  e.OnReadFramePing = [](TObject*, TqelHTTP2_Frame_Ping* f) {
    std::cout << "ping" << (f->FACK ? " ack" : "") << "\n";
  };
  e.OnReadFrameGoAway = [](TObject*, TqelHTTP2_Frame_GoAway* f) {
    std::cout << "goaway last_stream=" << f->FLastStreamid
              << " error=" << ErrorCodeName(static_cast<Th2ErrorCodes>(f->FErrorCode))
              << " debug=\"" << f->FAdditionalDebugData << "\"\n";
  };
  e.OnReadFrameRSTStream = [](TObject*, TqelHTTP2_Frame_RSTStream* f) {
    std::cout << "rst_stream stream=" << f->StreamIdentifier()
              << " error=" << ErrorCodeName(static_cast<Th2ErrorCodes>(f->FErrorCode)) << "\n";
  };
  e.OnReadFrameWindowUpdate = [](TObject*, TqelHTTP2_Frame_WindowUpdate* f) {
    std::cout << "window_update stream=" << f->StreamIdentifier()
              << " increment=" << f->FWindowSizeIncrement << "\n";
  };
  e.OnReadFramePriority = [](TObject*, TqelHTTP2_Frame_Priority* f) {
    std::cout << "priority stream=" << f->StreamIdentifier()
              << " dependency=" << f->FStreamDependency << " weight=" << f->FWeight << "\n";
  };
  // What the engine itself would send: its WINDOW_UPDATE frames.
  e.OnWriteBytes = [](TObject*, const TIdBytes& b) {
    // Each frame in the written bytes is decoded from its 24-bit length. The stream and the
    // increment are read as 31-bit values with the reserved top bit masked off. Each step moves
    // past 9 header octets plus the payload, so a length of 00 00 04 moves 13 octets on. The loop
    // stops once fewer than 13 octets remain.
    for (size_t at = 0; at + 13 <= b.size();
         at += 9 + ((b[at] << 16) | (b[at + 1] << 8) | b[at + 2]))
      std::cout << "send WINDOW_UPDATE stream="
                << (((b[at + 5] & 0x7F) << 24) | (b[at + 6] << 16) | (b[at + 7] << 8) | b[at + 8])
                << " increment="
                << (((b[at + 9] & 0x7F) << 24) | (b[at + 10] << 16) | (b[at + 11] << 8) |
                    b[at + 12])
                << "\n";
  };
}

void Attach(TqelHTTP2_Frame& e) {
  AttachStreamEvents(e);
  AttachControlEvents(e);
}

// Chunk 0 means one read of the whole input. Requests lists the stream identifiers to register
// before reading.
struct TFramesArgs {
  bool Hex = false, Client = false;
  long Chunk = 0;
  std::vector<long> Requests;
  std::string File;
};

// Options may come before or after the file name. Each --request adds one identifier. With no
// --request, the odd streams 1 to 99 are registered.
TFramesArgs ParseFramesArgs(const std::vector<std::string>& args) {
  TFramesArgs a;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--hex")
      a.Hex = true;
    else if (args[i] == "--client")
      a.Client = true;
    else if (args[i] == "--chunk")
      a.Chunk = ParseCount(args[i], OptionValue(args, i));
    else if (args[i] == "--request")
      a.Requests.push_back(ParseCount(args[i], OptionValue(args, i)));
    else if (args[i].starts_with("-"))
      throw EUsageError("unknown option " + args[i]);
    else
      files.push_back(args[i]);
  }
  if (files.size() != 1) throw EUsageError("frames needs exactly one capture file");
  // A --chunk that was given must be positive; a given 0 is refused rather than taken as the
  // all-at-once default.
  if (args.end() != std::find(args.begin(), args.end(), "--chunk") && a.Chunk == 0)
    throw EUsageError("--chunk needs a number above 0");
  // Stream identifiers are 31-bit, so 2147483647 is the largest one that fits the int32_t cast in
  // RunFrames.
  for (long id : a.Requests)
    if (id < 1 || id > 2147483647) throw EUsageError("--request needs a stream identifier above 0");
  if (a.Requests.empty())
    for (long id = 1; id <= 99; id += 2) a.Requests.push_back(id);
  a.File = files[0];
  return a;
}

// Feeds aInput to the engine in reads of aStep octets; returns the exit status.
int Feed(TqelHTTP2_Frame& engine, const TIdBytes& aInput, size_t aStart, size_t aStep,
         const std::string& aFile) {
  // A stream error resets that stream only, as the connection would: the rest is read on.
  auto feed = [&](const uint8_t* aData, size_t aLength) {
    // The loop ends when a call returns without a stream reset. Each reset is printed, and reading
    // goes on.
    for (;;) {
      try {
        engine.ReadBytes(aData, aLength);
        return;
      } catch (const TqelHTTP2Exception& e) {
        // Only RST_STREAM answers are absorbed here. Any other answer kind is rethrown to the
        // outer handler and ends the run.
        if (e.ErrorResponse() != h2errRST_STREAM) throw;
        std::cout << "reset stream=" << e.StreamIdentifier() << " " << ErrorCodeName(e.ErrorCode())
                  << ": " << e.Message() << "\n";
        // The retry passes zero new octets, so the same chunk is never handed to the engine twice.
        aLength = 0;
      }
    }
  };
  try {
    // Reads start at aStart, and the last read takes whatever is left. For example, 25 octets with
    // a step of 10 are fed as reads of 10, 10 and 5.
    for (size_t at = aStart; at < aInput.size(); at += aStep)
      feed(aInput.data() + at, std::min(aStep, aInput.size() - at));
  } catch (const TqelHTTP2Exception& e) {
    std::cout << "error " << ErrorCodeName(e.ErrorCode()) << " "
              << ErrorResponseName(e.ErrorResponse()) << " stream=" << e.StreamIdentifier() << ": "
              << e.Message() << "\n";
    return 3;
  } catch (const Exception& e) {
    std::cout << "error (decoding, no HTTP/2 error code): " << e.Message() << "\n";
    return 3;
  }
  // Every read succeeded, but the engine is still partway through a frame. The capture was cut
  // short, which gives status 1, not 3.
  if (!engine.BetweenFrames()) {
    std::cout << aFile << ": input ends inside a frame\n";
    return 1;
  }
  return 0;
}

int RunFrames(const std::vector<std::string>& args) {
  const TFramesArgs a = ParseFramesArgs(args);
  TIdBytes input;
  try {
    input = ReadInput(a.File, a.Hex);
  } catch (const EInputError& e) {
    std::cout << e.Message() << "\n";
    return 1;
  }
  size_t start = 0;
  // With --client the preface octets must match and are then skipped, because the engine is only
  // given what follows them.
  if (a.Client) {
    if (input.size() < HTTP2_CLIENT_PREFACE_SIZE ||
        std::string(input.begin(), input.begin() + HTTP2_CLIENT_PREFACE_SIZE) !=
            HTTP2_CLIENT_PREFACE) {
      std::cout << a.File << ": does not start with the client connection preface\n";
      return 1;
    }
    start = HTTP2_CLIENT_PREFACE_SIZE;
    std::cout << "preface\n";
  }
  TqelHTTP2_Frame engine;
  engine.SetFrameRole(h2frServer);
  // Registered as GET requests (the options' default is HEAD, whose bodies are not compared
  // with their content-length): a body that disagrees with its length shows as a reset.
  TqelHTTP2Request get;
  get.SetMethod(h2meGet);
  // One GET request value is registered for every listed stream before any bytes are fed.
  for (long id : a.Requests) engine.AddStreamRequest(static_cast<int32_t>(id), get);
  Attach(engine);
  // Without --chunk the step is the whole input, so Feed makes a single read. An empty input makes
  // no read at all.
  const size_t step = a.Chunk > 0 ? static_cast<size_t>(a.Chunk) : input.size();
  return Feed(engine, input, start, step, a.File);
}

// Registers the command as "frames", with RunFrames as the function that runs it.
const THalyardCommandRegistration registration(
    {"frames", "print the frames and events of a captured server-to-client stream", kUsage,
     RunFrames});

}  // namespace

#pragma once
// What the files of the frame engine share: its connection error and the message of a body
// that disagrees with its content-length, and the scratch frame objects.
#include <string>

#include "http2/engine/qelHTTP2_Frame.h"

[[noreturn]] inline void ConnectionError(Th2ErrorCodes aCode, const std::string& aMsg) {
  RaiseHTTP2Exception(aCode, aMsg, h2errGO_AWAY, 0);
}

// What a body that disagrees with its content-length is told as: its length once the stream
// has ended, or that it has already run past the announced one.
inline std::string BodyLengthMismatch(int64_t aReceived, int64_t aExpected, bool aEnded) {
  if (aEnded)
    return "Malformed response: the body is " + std::to_string(aReceived) +
           " octets, content-length said " + std::to_string(aExpected) + ".";
  return "Malformed response: the body runs past its content-length (" + std::to_string(aReceived) +
         " octets so far, content-length said " + std::to_string(aExpected) + ").";
}

template <class T>
T* TqelHTTP2_Frame::Scratch(Th2FrameType aType) {
  auto& p = FScratch[aType];
  if (!p || p->FrameRole() != FFrameRole) p = CreateFrameObject(aType, &HPACK(), FFrameRole);
  T* f = static_cast<T*>(p.get());
  f->Assign(FrameTypes().ByType(aType));  // the flags read into the template
  f->SetStreamIdentifier(FStreamIdentifier);
  f->SetFrameLength(FFrameLength);
  return f;
}

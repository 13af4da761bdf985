#pragma once
// The objects handed to the client component's event handlers: the request a response
// belongs to, the response itself, a body fragment, and the contents of a received GOAWAY or
// RST_STREAM frame. Plain data holders built just before a handler runs and freed after it;
// the response decodes "gzip" and "deflate" bodies and both turn bodies into text.
#include <cstdint>
#include <memory>
#include <string>

#include "http2/engine/qelHTTP2Request.h"
#include "http2/engine/qelHTTP2_Types.h"
#include "platform/Classes.h"
#include "platform/Object.h"
#include "platform/StringList.h"
#include "platform/Types.h"

// Text for an HTTP/2 error code ("no error", "protocol error", ...); empty outside 0 to 13.
std::string HTTP2ErrorDescription(int32_t aErrorCode);

// The request a response or fragment belongs to.
class TqelHTTP2RequestProperty : public TObject {
 public:
  Th2Methods Method() const { return FMethod; }
  void SetMethod(Th2Methods aValue) { FMethod = aValue; }
  // The path as sent (":path", query included); for a pushed response the promise's ":path".
  const std::string& URL() const { return FURL; }
  void SetURL(const std::string& aValue) { FURL = aValue; }
  // A copy of the options the request was sent with; created empty on first read.
  TqelHTTP2Request& Request();
  // Copies aValue into the own options object.
  void SetRequest(const TqelHTTP2Request& aValue) { Request().Assign(&aValue); }
  // Takes aValue over as the options object.
  void TakeRequest(std::unique_ptr<TqelHTTP2Request> aValue) { FRequest = std::move(aValue); }

 private:
  Th2Methods FMethod = h2meHead;
  std::unique_ptr<TqelHTTP2Request> FRequest;
  std::string FURL;
};

// A complete response: header lines "name=value" (pseudo-headers included), the body and,
// for a pushed response, the promise's header lines.
class TqelHTTP2ResponseProperty : public TObject {
 public:
  TStringList& Headers();
  TStringList& PushPromise();
  // The body, or null when none was stored. Owned by the property.
  TMemoryStream* Data() const { return FData.get(); }
  // The body as Latin-1 text / as UTF-8 text (invalid sequences become U+FFFD); empty
  // without a body. Each read starts at the body's beginning and leaves it at its end.
  std::string DataString() const;
  std::string DataUTF8() const;
  // Stores aBytes as the body, decoded by the "content-encoding" header: exactly "deflate"
  // (zlib-wrapped) or exactly "gzip" are decompressed, anything else is kept as it is.
  // A corrupt compressed body raises the decompressor's exception ("Error - invalid header"
  // for a deflate body without a zlib header) and leaves no body stored. A body handed over
  // (an rvalue) and kept as it is becomes the stream's storage without a copy.
  void DoDecodeData(TIdBytes aBytes);
  // Stores aBytes as the body as it is (taken over without a copy).
  void SetBytes(TIdBytes aBytes);

 private:
  std::unique_ptr<TStringList> FHeaders;
  std::unique_ptr<TMemoryStream> FData;
  std::unique_ptr<TStringList> FPushPromise;
};

// One received piece of a response body (a DATA frame's payload).
class TqelHTTP2ResponseFragmentProperty : public TObject {
 public:
  TqelHTTP2ResponseFragmentProperty() = default;
  explicit TqelHTTP2ResponseFragmentProperty(const TIdBytes& aBytes) : FBytes(aBytes) {}
  const TIdBytes& Bytes() const { return FBytes; }
  void SetBytes(const TIdBytes& aValue) { FBytes = aValue; }
  // The octets as text: a leading byte-order mark selects UTF-8, UTF-16LE or UTF-16BE and
  // stays in the text as U+FEFF; without one the octets are Latin-1.
  std::string DataString() const;

 private:
  TIdBytes FBytes;
};

// The contents of a received GOAWAY frame.
class TqelHTTP2GoAwayProperty : public TObject {
 public:
  TqelHTTP2GoAwayProperty() = default;
  // Fills the description from the error code.
  TqelHTTP2GoAwayProperty(int32_t aLastStreamId, int32_t aErrorCode,
                          const std::string& aAdditionalDebugData)
      : FAdditionalDebugData(aAdditionalDebugData),
        FErrorCode(aErrorCode),
        FErrorDescription(HTTP2ErrorDescription(aErrorCode)),
        FLastStreamId(aLastStreamId) {}
  const std::string& AdditionalDebugData() const { return FAdditionalDebugData; }
  int32_t ErrorCode() const { return FErrorCode; }
  const std::string& ErrorDescription() const { return FErrorDescription; }
  int32_t LastStreamId() const { return FLastStreamId; }
  void SetAdditionalDebugData(const std::string& aValue) { FAdditionalDebugData = aValue; }
  void SetErrorCode(int32_t aValue) { FErrorCode = aValue; }
  void SetErrorDescription(const std::string& aValue) { FErrorDescription = aValue; }
  void SetLastStreamId(int32_t aValue) { FLastStreamId = aValue; }

 private:
  std::string FAdditionalDebugData;
  int32_t FErrorCode = 0;
  std::string FErrorDescription;
  int32_t FLastStreamId = 0;
};

// The contents of a received RST_STREAM frame, with the stream it reset so that the
// component can tell which request ended (REFUSED_STREAM: the server did not process it).
class TqelHTTP2RSTStreamProperty : public TObject {
 public:
  TqelHTTP2RSTStreamProperty() = default;
  // Fills the description from the error code.
  TqelHTTP2RSTStreamProperty(int32_t aStreamIdentifier, int32_t aErrorCode)
      : FErrorCode(aErrorCode),
        FErrorDescription(HTTP2ErrorDescription(aErrorCode)),
        FStreamIdentifier(aStreamIdentifier) {}
  int32_t ErrorCode() const { return FErrorCode; }
  const std::string& ErrorDescription() const { return FErrorDescription; }
  int32_t StreamIdentifier() const { return FStreamIdentifier; }
  void SetErrorCode(int32_t aValue) { FErrorCode = aValue; }
  void SetErrorDescription(const std::string& aValue) { FErrorDescription = aValue; }
  void SetStreamIdentifier(int32_t aValue) { FStreamIdentifier = aValue; }

 private:
  int32_t FErrorCode = 0;
  std::string FErrorDescription;
  int32_t FStreamIdentifier = 0;
};

// Text helpers shared with the connection: octets as UTF-8 text with invalid sequences
// replaced by U+FFFD, and UTF-16 octets (after any byte-order mark) as UTF-8 text.
std::string UTF8BytesToText(const uint8_t* aData, size_t aLength);
std::string UTF16BytesToText(const uint8_t* aData, size_t aLength, bool aBigEndian);

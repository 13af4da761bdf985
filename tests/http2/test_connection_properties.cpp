// The objects handed to event handlers: error descriptions, body decoding and text forms.
#include <gtest/gtest.h>

#include "http2/qelHTTP2_Properties.h"
#include "http1/IdCompressorZLib.h"

namespace {

// Compresses at level 6. Window bits 31 give a gzip wrapper, 15 a zlib wrapper, and -15 raw
// deflate without a wrapper.
TIdBytes Compress(const std::string& aText, int aWindowBits) {
  TBytesStream in(TIdBytes(aText.begin(), aText.end()));
  TBytesStream out;
  TIdCompressorZLib().CompressStream(in, out, 6, aWindowBits, 8, 0);
  return out.Bytes();
}

TIdBytes Octets(const std::string& s) { return TIdBytes(s.begin(), s.end()); }

}  // namespace

// Codes 0 to 13 have descriptions; codes outside that range, such as 14 or -1, give an empty
// string.
TEST(EventProperties, ErrorDescriptionsCoverTheCodesAndNothingElse) {
  EXPECT_EQ(HTTP2ErrorDescription(0), "no error");
  EXPECT_EQ(HTTP2ErrorDescription(3), "flow control error");
  EXPECT_EQ(HTTP2ErrorDescription(7), "refused stream");
  EXPECT_EQ(HTTP2ErrorDescription(13), "required");
  EXPECT_EQ(HTTP2ErrorDescription(14), "");
  EXPECT_EQ(HTTP2ErrorDescription(-1), "");
  // Stream 5 with code 8 is described as "cancel".
  TqelHTTP2RSTStreamProperty rst(5, 8);
  EXPECT_EQ(rst.StreamIdentifier(), 5);
  EXPECT_EQ(rst.ErrorDescription(), "cancel");
  // Code 11 is described as "enhance your calm"; the debug text is passed through unchanged.
  TqelHTTP2GoAwayProperty goaway(3, 11, "slow down");
  EXPECT_EQ(goaway.LastStreamId(), 3);
  EXPECT_EQ(goaway.ErrorDescription(), "enhance your calm");
  EXPECT_EQ(goaway.AdditionalDebugData(), "slow down");
}

// Headers are stored as "name=value". The header name matches whatever its case, but only the
// exact lowercase values "gzip" and "deflate" are decoded. "identity" and any other value store
// the octets as sent.
TEST(ResponseProperty, BodyIsDecodedOnlyForExactGzipAndDeflate) {
  const std::string text = "hello hello hello hello, compressed world";
  struct Case {
    const char* coding;  // nullptr: no header
    TIdBytes sent;
    std::string expected;
  } cases[] = {
      {nullptr, Octets(text), text},
      {"gzip", Compress(text, 31), text},
      {"deflate", Compress(text, 15), text},
      {"identity", Octets(text), text},
      {"GZIP", Compress(text, 31), ""},          // kept as sent
      {"gzip, br", Compress(text, 31), ""},      // a list of codings: kept as sent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coding ? c.coding : "(none)");
    TqelHTTP2ResponseProperty response;
    response.Headers().Add(":status=200");
    if (c.coding) response.Headers().Add(std::string("Content-Encoding=") + c.coding);
    response.DoDecodeData(c.sent);
    ASSERT_NE(response.Data(), nullptr);
    // An empty expected text means the stored body must equal the octets sent.
    const std::string want = c.expected.empty() ? std::string(c.sent.begin(), c.sent.end())
                                                : c.expected;
    const TIdBytes stored = [&] {
      // The position is reset first, since the stream may be left at its end after decoding.
      response.Data()->SetPosition(0);
      return response.Data()->ReadRemaining();
    }();
    EXPECT_EQ(stored, Octets(want));
  }
}

TEST(ResponseProperty, CorruptCompressedBodiesRaiseAndStoreNothing) {
  TIdBytes gz = Compress(std::string(5000, 'x'), 31);
  // Flips a middle octet and then cuts the last 4 octets, so the gzip data is both corrupt and
  // truncated.
  gz[gz.size() / 2] ^= 0xFF;
  gz.resize(gz.size() - 4);
  struct Case {
    const char* coding;
    TIdBytes sent;
  } cases[] = {
      {"gzip", gz},
      {"gzip", Octets("not gzip at all")},
      {"deflate", Compress("raw deflate", -15)},  // not zlib-wrapped: invalid header
      {"deflate", Octets("xx")},
  };
  for (const Case& c : cases) {
    TqelHTTP2ResponseProperty response;
    // Stores a plain body first, so the checks below show that a failed decode also discards it.
    response.DoDecodeData(Octets("an earlier body"));  // a previous body is not kept either
    response.Headers().Add(std::string("content-encoding=") + c.coding);
    EXPECT_THROW(response.DoDecodeData(c.sent), Exception) << c.coding;
    EXPECT_EQ(response.Data(), nullptr);
    EXPECT_EQ(response.DataString(), "");
  }
  TqelHTTP2ResponseProperty response;
  response.Headers().Add("content-encoding=deflate");
  try {
    response.DoDecodeData(Octets("plain"));
    FAIL();
  } catch (const Exception& e) {
    // The exception text for data without a valid zlib header.
    EXPECT_STREQ(e.what(), "Error - invalid header");
  }
}

TEST(ResponseProperty, TextFormsOfTheBody) {
  TqelHTTP2ResponseProperty empty;
  EXPECT_EQ(empty.Data(), nullptr);
  EXPECT_EQ(empty.DataString(), "");
  EXPECT_EQ(empty.DataUTF8(), "");

  TqelHTTP2ResponseProperty response;
  // DataUTF8 reads the octets as UTF-8. DataString instead takes each octet as one Latin-1
  // character and writes it out as UTF-8, so the two octets of é become two characters.
  response.DoDecodeData(TIdBytes{'c', 0xC3, 0xA9, '!'});  // "cé!" in UTF-8
  EXPECT_EQ(response.DataUTF8(), "c\xC3\xA9!");                 // one character é
  EXPECT_EQ(response.DataString(), "c\xC3\x83\xC2\xA9!");       // two Latin-1 characters
  EXPECT_EQ(response.DataString(), "c\xC3\x83\xC2\xA9!");       // read again: same text
  // DataString leaves the stream at its end, yet a second call gives the same text, so each call
  // reads from the start.
  EXPECT_EQ(response.Data()->Position(), response.Data()->Size());

  TqelHTTP2ResponseProperty broken;
  broken.DoDecodeData(TIdBytes{'a', 0xFF, 'b', 0xE2, 0x82});  // invalid and cut sequences
  // Each invalid or cut-off sequence becomes one U+FFFD, written as EF BF BD in UTF-8.
  EXPECT_EQ(broken.DataUTF8(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

// A UTF-16 byte order mark in either order is converted to UTF-8 text that begins with a UTF-8
// mark. A UTF-8 mark is kept as it is, and text with no mark is read as Latin-1. Bytes() always
// returns the raw octets.
TEST(ResponseFragmentProperty, ByteOrderMarkSelectsTheEncoding) {
  struct Case {
    TIdBytes bytes;
    std::string text;
  } cases[] = {
      {{0xEF, 0xBB, 0xBF, 0xC3, 0xA9}, "\xEF\xBB\xBF\xC3\xA9"},    // UTF-8, mark kept
      {{0xFF, 0xFE, 0xE9, 0x00, 'a', 0x00}, "\xEF\xBB\xBF\xC3\xA9" "a"},  // UTF-16LE
      {{0xFE, 0xFF, 0x00, 0xE9, 0xD8, 0x3D, 0xDE, 0x00},
       "\xEF\xBB\xBF\xC3\xA9\xF0\x9F\x98\x80"},                      // UTF-16BE, a pair
      {{0xC3, 0xA9}, "\xC3\x83\xC2\xA9"},                           // no mark: Latin-1
      {{}, ""},
  };
  for (const Case& c : cases) {
    TqelHTTP2ResponseFragmentProperty fragment(c.bytes);
    EXPECT_EQ(fragment.DataString(), c.text);
    EXPECT_EQ(fragment.Bytes(), c.bytes);
  }
}

TEST(RequestProperty, OptionsAreACopyCreatedOnFirstRead) {
  TqelHTTP2RequestProperty property;
  // A property that was never set returns default options with an empty ID.
  EXPECT_EQ(property.Request().ID(), "");
  TqelHTTP2Request options;
  options.SetID("ABC");
  options.SetURL("/x?y=1");
  // SetRequest stores a copy, so changing the caller's options afterwards does not affect what
  // Request() returns.
  property.SetRequest(options);
  options.SetID("changed");
  EXPECT_EQ(property.Request().ID(), "ABC");
  EXPECT_EQ(property.Request().URL(), "/x?y=1");
}

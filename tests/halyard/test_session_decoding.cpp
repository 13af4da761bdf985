// A Session asks for gzip, deflate, brotli and zstd by default and hands back the decoded body,
// over HTTP/2 and HTTP/1.1 alike; a decoded body kept in memory stops at
// Options::max_decoded_size, while one streamed to on_data is decoded in bounded runs.
#include <gtest/gtest.h>

#include <halyard/halyard.hpp>

#include <algorithm>
#include <string>

#include "tests/ServicesEnv.h"
#include "tests/halyard/fake_server.h"

namespace {

std::string Httpbin() { return Services().at("HALYARD_HTTPBIN_URL"); }
halyard::Options Trusting() { return {.ca_file = Services().at("HALYARD_CA_FILE")}; }

TEST(Decoding, EveryCodingIsAskedForAndDecodedOnBothProtocols) {
  if (Services().empty()) GTEST_SKIP() << "the local test services are not up";
  for (auto version : {halyard::HttpVersion::automatic, halyard::HttpVersion::http1_1}) {
    SCOPED_TRACE(version == halyard::HttpVersion::automatic ? "HTTP/2" : "HTTP/1.1");
    halyard::Options o = Trusting();
    o.http_version = version;
    halyard::Session s(o);
    EXPECT_NE(s.get(Httpbin() + "/headers").body.find("\"Accept-Encoding\": \"gzip, deflate, br, zstd\""),
              std::string::npos);
    for (const auto& [path, flag] : {std::pair{"/gzip", "\"gzipped\": true"},
                                     {"/deflate", "\"deflated\": true"},
                                     {"/brotli", "\"brotli\": true"}}) {
      const halyard::Response r = s.get(Httpbin() + path);
      EXPECT_NE(r.body.find(flag), std::string::npos) << path << ": " << r.body.substr(0, 40);
    }
    o.decompress = false;
    halyard::Session plain(o);
    EXPECT_EQ(plain.get(Httpbin() + "/headers").body.find("Accept-Encoding"), std::string::npos);
    EXPECT_EQ(plain.get(Httpbin() + "/gzip").body.substr(0, 2), "\x1f\x8b");
  }
}

// Bodies of 16 MiB of zeros in a few hundred octets, zstd, and a corrupt body, from a fake
// HTTP/1.1 server of the test's own.
TEST(Decoding, ADecodedBodyIsBoundedUnlessStreamed) {
  FakeServer server("halyard/echo_h1.py", "");
  ASSERT_NE(server.Port(), 0);
  constexpr size_t kZeros = 16 << 20;
  struct TRow {
    const char* Path;
    size_t Bound;   // Options::max_decoded_size
    bool Stream;    // to on_data
    halyard::errc Failure;  // {} when the call succeeds
    size_t Size;    // of the decoded body
  } rows[] = {
      {"zstd", 1 << 20, false, {}, 18},
      {"gzip-bomb", 1 << 20, false, halyard::errc::too_large, 0},
      {"br-bomb", 1 << 20, false, halyard::errc::too_large, 0},
      {"zstd-bomb", 1 << 20, false, halyard::errc::too_large, 0},
      {"zstd-bomb", kZeros, false, {}, kZeros},  // the bound itself is allowed
      {"br-bomb", 1 << 20, true, {}, kZeros},
      {"zstd-corrupt", 1 << 20, false, halyard::errc::bad_content_encoding, 0},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(std::string(row.Path) + (row.Stream ? " streamed" : "") + " bound " +
                 std::to_string(row.Bound));
    halyard::Session s({.max_decoded_size = row.Bound});
    size_t streamed = 0, largest = 0;
    halyard::Request q{.url = server.URL() + "/coded/" + row.Path};
    if (row.Stream)
      q.on_data = [&](std::string_view aPiece) {
        streamed += aPiece.size();
        largest = std::max(largest, aPiece.size());
        if (aPiece.find_first_not_of('\0') != std::string_view::npos) throw std::runtime_error("not zeros");
      };
    try {
      const halyard::Response r = s.send(q);
      EXPECT_EQ(row.Failure, halyard::errc{});
      EXPECT_EQ(row.Stream ? streamed : r.body.size(), row.Size);
      if (std::string(row.Path) == "zstd") {
        EXPECT_EQ(r.body, "decoded from zstd\n");
      }
      if (row.Stream) {
        EXPECT_LE(largest, size_t{16384});  // decoded in runs, never held whole
      }
    } catch (const halyard::Error& e) {
      EXPECT_EQ(e.value(), row.Failure) << e.what();
      if (e.value() == halyard::errc::too_large) {
        EXPECT_NE(std::string(e.what()).find("max_decoded_size"), std::string::npos) << e.what();
      }
    }
  }
}

}  // namespace

// The throttler's delays and the traffic log's entries.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "NetTestServer.h"
#include "net/IdInterceptThrottler.h"
#include "net/IdLogFile.h"
#include "net/IdTCPClient.h"

namespace {

// Copies the characters octet for octet, so embedded NULs and high octets pass through.
TIdBytes Bytes(const std::string& s) { return TIdBytes(s.begin(), s.end()); }

std::string ReadFile(const std::string& AName) {
  std::ifstream in(AName, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A file name in the test's temporary folder, removed first.
std::string TempFile(const std::string& AName) {
  // Removing the file first keeps an earlier run's content out of the appended log.
  const std::string name = testing::TempDir() + "halyard_" + AName;
  std::remove(name.c_str());
  return name;
}

// Records the delays instead of sleeping.
class TRecordingThrottler : public TIdInterceptThrottler {
 public:
  using TIdInterceptThrottler::TIdInterceptThrottler;
  std::vector<int64_t> Delays;

 protected:
  // Collects each computed delay instead of pausing, so tests compare the values directly.
  void DoSleep(int64_t ADelay) override { Delays.push_back(ADelay); }
};

}  // namespace

// The expected delays equal octets times 8000 divided by bits per second, rounded down, e.g. 1
// octet at 3 bits/s gives 8000 / 3 = 2666; a rate of 0 gives no delay, and 2147483647 octets at 1
// bit/s needs 64-bit arithmetic.
TEST(Throttler, DelayPerPiece) {
  struct TCase {
    int64_t Octets;
    int BitsPerSec;
    int64_t Delay;
  } const cases[] = {
      {1000, 8000, 1000},       {1000, 0, 0},          {1, 3, 2666},
      {1048576, 2000000, 4194}, {1, 2147483647, 0},    {2147483647, 1, 17179869176000},
      {32768, 2000000, 131},    {0, 8000, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TIdInterceptThrottler::DelayFor(c.Octets, c.BitsPerSec), c.Delay)
        << c.Octets << " octets at " << c.BitsPerSec;
}

TEST(Throttler, DelaysEachDirectionAfterTheRestOfTheChain) {
  TRecordingThrottler throttler;
  TIdConnectionIntercept tail;
  throttler.SetIntercept(&tail);
  // The rest of the chain doubles what it sees; the delay counts what comes back.
  tail.OnReceive = [](TIdConnectionIntercept*, TIdBytes& b) { b.insert(b.end(), b.begin(), b.end()); };
  tail.OnSend = tail.OnReceive;
  throttler.SetBitsPerSec(8000);
  EXPECT_EQ(throttler.RecvBitsPerSec(), 8000);
  EXPECT_EQ(throttler.SendBitsPerSec(), 8000);
  throttler.SetSendBitsPerSec(0);
  TIdBytes piece(500, 'x');
  // The tail doubles 500 octets to 1000 before the throttler measures them, and 1000 octets at
  // 8000 bits/s yields the single delay of 1000.
  throttler.Receive(piece);
  EXPECT_EQ(piece.size(), 1000u);
  // Send at rate 0 adds no entry, though the tail still doubles the piece.
  throttler.Send(piece);
  EXPECT_EQ(throttler.Delays, std::vector<int64_t>{1000});
}

TEST(LogFile, EntriesForOctetSequences) {
  struct TCase {
    std::string Octets;
    bool ReplaceCRLF;
    // Expected logged form: with ReplaceCRLF a CR LF pair becomes <EOL> and a lone CR or LF
    // becomes <CR> or <LF>, so "c\r\r\n" logs as "c<CR><EOL>"; all other octets are written as
    // they are, and empty data still gets an entry.
    std::string Data;
  } const cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true, "GET / HTTP/1.1<EOL><EOL>"},
      {"a\rb\nc\r\r\nd\n\r", true, "a<CR>b<LF>c<CR><EOL>d<LF><CR>"},
      {"a\rb\nc\r\n", false, "a\rb\nc\r\n"},
      {std::string("\x00\xFF\x80", 3), true, std::string("\x00\xFF\x80", 3)},
      {"", true, ""},
  };
  const std::string name = TempFile("entries.log");
  TIdLogFile log;
  log.SetFilename(name);
  // Without time stamps each entry is just "Recv : " or "Sent : ", the data and CR LF.
  log.SetLogTime(false);
  log.SetActive(true);
  std::string expected;
  for (const auto& c : cases) {
    log.SetReplaceCRLF(c.ReplaceCRLF);
    TIdBytes data = Bytes(c.Octets);
    log.Receive(data);
    log.Send(data);
    expected += "Recv : " + c.Data + "\r\nSent : " + c.Data + "\r\n";
  }
  log.SetActive(false);
  TIdBytes ignored = Bytes("not logged");
  // An inactive log drops traffic, so this must not show in the file.
  log.Receive(ignored);
  EXPECT_EQ(ReadFile(name), expected);
}

TEST(LogFile, TimeTextAppendAndFileErrors) {
  const std::string name = TempFile("append.log");
  {
    std::ofstream(name, std::ios::binary) << "earlier\r\n";
  }
  TIdLogFile log;
  log.SetFilename(name);
  log.SetActive(true);
  EXPECT_THROW(log.SetFilename("other.log"), EIdException);
  TIdBytes data = Bytes("x");
  log.Send(data);
  // Formatted entries get the time stamp and a space but no direction, and their CR LF is shown as
  // <EOL> before the entry's own CR LF.
  log.WriteFormattedEntry("%d items\r\n", 3);
  log.SetActive(false);
  const std::string text = ReadFile(name);
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
  EXPECT_TRUE(std::regex_match(
      text, std::regex("earlier\r\nSent " + stamp + ": x\r\n" + stamp + " 3 items<EOL>\r\n")))
      << text;

  TIdLogFile missing;
  missing.SetFilename(testing::TempDir() + "no/such/folder/x.log");
  // A folder that does not exist makes activation throw and leaves the log inactive.
  EXPECT_THROW(missing.SetActive(true), EStreamError);
  EXPECT_FALSE(missing.Active());
}

TEST(LogFile, LogsAConnectionBehindTheThrottler) {
  TTestServer server([](int fd) {
    if (RecvCount(fd, 6) == "hello\n") SendAll(fd, "world\r\n");
    RecvCount(fd, 1);
  });
  const std::string name = TempFile("connection.log");
  TRecordingThrottler throttler;
  TIdLogFile log;
  log.SetFilename(name);
  log.SetLogTime(false);
  log.SetActive(true);
  throttler.SetIntercept(&log);
  throttler.SetBitsPerSec(8000);
  TIdTCPClient client;
  client.SetIntercept(&throttler);
  client.Connect("127.0.0.1", server.Port());
  client.IOHandler()->Write(std::string("hello\n"));
  // ReadLn drops the CR LF, while the log shows it as <EOL>.
  EXPECT_EQ(client.IOHandler()->ReadLn(), "world");
  client.Disconnect();
  log.SetActive(false);
  EXPECT_EQ(ReadFile(name),
            "Stat Connected.\r\nSent : hello<LF>\r\nRecv : world<EOL>\r\nStat Disconnected.\r\n");
  // 6 octets sent and 7 received at 8000 bits per second.
  EXPECT_EQ(throttler.Delays, (std::vector<int64_t>{6, 7}));
}

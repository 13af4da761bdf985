// The readiness-driven calls a reader thread uses: WaitFor with a wake-up handle, ReadAvailable
// and WriteSome, and how closes (peer, local from another thread) show through them.
#include <gtest/gtest.h>
#include <sys/eventfd.h>

#include <atomic>
#include <string>
#include <thread>

#include "NetTestServer.h"
#include "net/IdTCPClient.h"
#include "platform/SysUtils.h"

namespace {

struct TEventFd {
  int Fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~TEventFd() { ::close(Fd); }
  void Signal() const {
    uint64_t one = 1;
    (void)!::write(Fd, &one, sizeof(one));
  }
};

std::string Drain(TIdIOHandler* AIO) {
  TIdBytes bytes;
  AIO->InputBuffer()->ExtractToBytes(bytes, -1);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

TEST(Wait, ReadinessTimeOutWakeUpAndBufferedInput) {
  std::atomic<bool> send{false};
  TTestServer server([&](int fd) {
    while (!send) std::this_thread::yield();
    SendAll(fd, "hello");
    RecvCount(fd, 1);
  });
  TIdTCPClient client;
  client.Connect("127.0.0.1", server.Port());
  TIdIOHandler* io = client.IOHandler();
  TEventFd wake;

  const uint64_t start = GetTickCount64();
  EXPECT_EQ(io->WaitFor(true, false, 50, wake.Fd), 0);
  EXPECT_GE(GetTickCount64() - start, 45u);
  EXPECT_EQ(io->ReadAvailable(), 0);

  // A wake-up ends a wait without limit; the handle is left for its owner to read.
  std::thread waker([&] { wake.Signal(); });
  EXPECT_EQ(io->WaitFor(true, false, IdTimeoutInfinite, wake.Fd), TIdIOHandler::wfWoken);
  waker.join();
  uint64_t count = 0;
  ASSERT_EQ(::read(wake.Fd, &count, sizeof(count)), 8);

  EXPECT_EQ(io->WaitFor(true, true, 5000), TIdIOHandler::wfWritable);
  send = true;
  EXPECT_EQ(io->WaitFor(true, false, 5000), TIdIOHandler::wfReadable);
  int got = 0;
  for (int i = 0; i < 100 && got < 5; ++i) {
    got += io->ReadAvailable();
    if (got < 5) io->WaitFor(true, false, 100);
  }
  EXPECT_EQ(got, 5);
  // Buffered input is ready at once, with no socket readiness behind it.
  EXPECT_EQ(io->WaitFor(true, false, IdTimeoutInfinite), TIdIOHandler::wfReadable);
  EXPECT_EQ(Drain(io), "hello");
  io->Write(std::string("x"));
  client.Disconnect();
}

TEST(Wait, PeerCloseMarksClosedGracefully) {
  TTestServer server([](int fd) { SendAll(fd, "bye"); });
  TIdTCPClient client;
  client.Connect("127.0.0.1", server.Port());
  TIdIOHandler* io = client.IOHandler();
  server.Join();
  std::string data;
  for (int i = 0; i < 100 && !io->ClosedGracefully(); ++i) {
    ASSERT_NE(io->WaitFor(true, false, 1000), 0);
    io->ReadAvailable();
  }
  EXPECT_TRUE(io->ClosedGracefully());
  EXPECT_EQ(Drain(io), "bye");
  EXPECT_THROW(io->CheckForDisconnect(true, false), EIdConnClosedGracefully);
}

TEST(Wait, WriteSomeStopsWhenFullAndResumesOnWritable) {
  std::atomic<bool> read{false};
  std::string received;
  // Well above what the two sockets can hold while the peer does not read (the kernel may
  // grow a loopback socket's send buffer to 4 MiB).
  const size_t total = 16 << 20;
  TTestServer server([&](int fd) {
    while (!read) std::this_thread::yield();
    received = RecvCount(fd, total);
  });
  // The server reads (and so ends) however the test ends.
  struct TRelease {
    std::atomic<bool>& Read;
    ~TRelease() { Read = true; }
  } release{read};
  TIdTCPClient client;
  client.Connect("127.0.0.1", server.Port());
  TIdIOHandler* io = client.IOHandler();
  std::string data(total, 0);
  for (size_t i = 0; i < total; ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());

  // The peer does not read: the socket fills and WriteSome reports it instead of blocking.
  // Room the kernel frees by moving queued octets on to the peer is written too, until the
  // wait sees none.
  size_t sent = 0;
  for (;;) {
    const int n = io->WriteSome(bytes + sent, static_cast<int>(total - sent));
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    ASSERT_LT(sent, total);
    if (io->WaitFor(false, true, 50) == 0) break;
  }

  read = true;
  while (sent < total) {
    ASSERT_NE(io->WaitFor(false, true, 5000) & TIdIOHandler::wfWritable, 0);
    sent += static_cast<size_t>(io->WriteSome(bytes + sent, static_cast<int>(total - sent)));
  }
  server.Join();
  EXPECT_TRUE(received == data);
}

TEST(Wait, WriteSomeFailureClosesTheHandler) {
  TTestServer server([](int fd) {
    RecvCount(fd, 1);
    ResetClose(fd);
  });
  TIdTCPClient client;
  client.Connect("127.0.0.1", server.Port());
  TIdIOHandler* io = client.IOHandler();
  const TIdBytes chunk(65536, 'w');
  bool raised = false;
  for (int i = 0; i < 2000 && !raised; ++i) {
    try {
      if (io->WriteSome(chunk.data(), static_cast<int>(chunk.size())) == 0)
        io->WaitFor(false, true, 100);
    } catch (const EIdSocketError&) {
      raised = true;
    }
  }
  EXPECT_TRUE(raised);
  EXPECT_FALSE(io->Opened());
}

// A close from another thread ends a blocked wait as a local close, for any number of rounds
// (a descriptor closed under the wait and reused would report something else).
TEST(Wait, LocalCloseEndsBlockedWaitAsClosedSocket) {
  for (int round = 0; round < 20; ++round) {
    TTestServer server([](int fd) { RecvCount(fd, 1); });
    TIdTCPClient client;
    client.Connect("127.0.0.1", server.Port());
    TIdIOHandler* io = client.IOHandler();
    std::atomic<int> tid{0};
    std::string failure;
    std::thread reader([&] {
      tid = CurrentTid();
      try {
        io->WaitFor(true, false, 10000);
        failure = "returned";
      } catch (const EIdClosedSocket&) {
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    while (tid == 0) std::this_thread::yield();
    ASSERT_TRUE(BlockedInKernel(tid));
    client.Disconnect(false);
    reader.join();
    EXPECT_EQ(failure, "") << "round " << round;
    EXPECT_THROW(io->ReadAvailable(), EIdException);
  }
}

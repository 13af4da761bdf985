// One thread reads while another writes or closes: the cases the TCP client framework relies
// on (its reader thread polls while other threads write or disconnect). Run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "NetTestServer.h"
#include "net/IdIOHandlerSocket.h"
#include "net/IdTCPClient.h"
#include "platform/SysUtils.h"

namespace {

// Echoes everything until the client closes.
void Echo(int fd) {
  char buf[16384];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return;
    SendAll(fd, std::string(buf, static_cast<size_t>(n)));
  }
}

}  // namespace

TEST(Concurrency, ReadWhileWrite) {
  TTestServer server(Echo);
  TIdTCPClient client;
  client.Connect("127.0.0.1", server.Port());
  TIdIOHandler* io = client.IOHandler();
  const int total = 1 << 20;
  std::string received;
  std::thread reader([&] {
    // The reader thread's loop: poll in short slices, then take what is buffered.
    while (static_cast<int>(received.size()) < total) {
      if (io->InputBufferIsEmpty() && !io->CheckForDataOnSource(10)) continue;
      TIdBytes bytes;
      io->ReadBytes(bytes, io->InputBuffer()->Size());
      received.append(bytes.begin(), bytes.end());
    }
  });
  std::string sent;
  for (int i = 0; static_cast<int>(sent.size()) < total; ++i) {
    std::string chunk(4096, static_cast<char>('a' + i % 26));
    io->Write(chunk);
    sent += chunk;
  }
  reader.join();
  EXPECT_EQ(received, sent);
  client.Disconnect();
}

// A close from another thread ends a read that waits without limit as a local close, in every
// round: the descriptor is held across the wait and the read, so it is never closed (and its
// number reused) under them.
TEST(Concurrency, CloseEndsBlockedReadAsClosedSocket) {
  for (int round = 0; round < 50; ++round) {
    TTestServer server([](int fd) { RecvCount(fd, 1); });
    TIdTCPClient client;
    client.Connect("127.0.0.1", server.Port());
    TIdIOHandler* io = client.IOHandler();
    io->SetReadTimeout(-1);  // wait without limit
    std::atomic<int> tid{0};
    std::string failure = "none";
    std::thread reader([&] {
      tid = CurrentTid();
      try {
        TIdBytes bytes;
        io->ReadBytes(bytes, 1);
      } catch (const EIdClosedSocket&) {
        failure = "";
      } catch (const std::exception& e) {
        failure = ClassNameOf(typeid(e)) + ": " + e.what();
      }
    });
    while (tid == 0) std::this_thread::yield();
    ASSERT_TRUE(BlockedInKernel(tid));
    client.Disconnect(false);
    reader.join();
    EXPECT_EQ(failure, "") << "round " << round;
    EXPECT_FALSE(client.Connected());
  }
}

// Asking whether the connection is up reads nothing: bytes stay in the socket for the reading
// thread, and a peer's close shows without being consumed.
TEST(Concurrency, ConnectedReadsNothing) {
  std::atomic<bool> close{false};
  TTestServer server([&](int fd) {
    SendAll(fd, "data");
    while (!close) std::this_thread::yield();
  });
  TIdTCPClient client;
  client.Connect("127.0.0.1", server.Port());
  TIdIOHandler* io = client.IOHandler();
  ASSERT_EQ(io->WaitFor(true, false, 5000), TIdIOHandler::wfReadable);
  EXPECT_TRUE(client.Connected());
  EXPECT_TRUE(io->InputBufferIsEmpty());
  EXPECT_EQ(io->ReadString(4), "data");
  close = true;
  server.Join();
  ASSERT_EQ(io->WaitFor(true, false, 5000), TIdIOHandler::wfReadable);
  EXPECT_FALSE(client.Connected());
  EXPECT_TRUE(io->Opened());
  EXPECT_FALSE(io->ClosedGracefully());  // noticed only by the reading thread's own calls
  EXPECT_FALSE(io->CheckForDataOnSource(0));
  EXPECT_TRUE(io->ClosedGracefully());
}

// A send that times out may have sent part of a message: the handler must not stay open.
TEST(Concurrency, WriteTimeOutClosesTheHandler) {
  std::atomic<bool> done{false};
  TTestServer server([&](int) {
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  TIdTCPClient client;
  client.Connect("127.0.0.1", server.Port());
  auto* io = static_cast<TIdIOHandlerSocket*>(client.IOHandler());
  io->Binding()->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO, 100);
  int code = 0;
  try {
    for (int i = 0; i < 2000; ++i) io->Write(TIdBytes(65536, 'w'));
  } catch (const EIdSocketError& e) {
    code = e.LastError();
  }
  done = true;
  EXPECT_EQ(code, Id_WSAETIMEDOUT);
  EXPECT_FALSE(io->Opened());
}

// Opening an open handler again replaces its connection: the old one is closed, not leaked.
TEST(Concurrency, ReopenClosesTheOldConnection) {
  TTestListener listener;
  TIdTCPClient client;
  client.Connect("127.0.0.1", listener.Port());
  const int first = listener.Accept();
  ASSERT_GE(first, 0);
  client.IOHandler()->Open();
  const int second = listener.Accept();
  ASSERT_GE(second, 0);
  EXPECT_EQ(RecvCount(first, 1), "");  // the peer sees the end at once, not after 5 s
  pollfd p{first, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  client.Disconnect();
  ::close(first);
  ::close(second);
}

TEST(Concurrency, WriteWhilePeerResets) {
  TTestServer server([](int fd) {
    RecvCount(fd, 100000);
    ResetClose(fd);
  });
  TIdTCPClient client;
  client.Connect("127.0.0.1", server.Port());
  TIdIOHandler* io = client.IOHandler();
  std::atomic<bool> readerDone{false};
  std::thread reader([&] {
    try {
      while (io->Connected()) io->CheckForDataOnSource(10);
    } catch (const EIdException&) {
    }
    readerDone = true;
  });
  bool raised = false;
  for (int i = 0; i < 20000 && !raised; ++i) {  // until the reset arrives
    try {
      io->Write(TIdBytes(16384, 'w'));
    } catch (const EIdException&) {
      raised = true;
    }
  }
  reader.join();
  EXPECT_TRUE(raised);
  EXPECT_TRUE(readerDone);
}

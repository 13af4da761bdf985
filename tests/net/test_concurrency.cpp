// One thread reads while another writes or closes: the cases the TCP client framework relies
// on (its reader thread polls while other threads write or disconnect). Run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "NetTestServer.h"
#include "net/IdTCPClient.h"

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

TEST(Concurrency, CloseWakesBlockedReader) {
  TTestServer server([](int fd) { RecvCount(fd, 1); });
  TIdTCPClient client;
  client.Connect("127.0.0.1", server.Port());
  TIdIOHandler* io = client.IOHandler();
  io->SetReadTimeout(-1);  // wait without limit
  std::atomic<bool> failed{false};
  std::thread reader([&] {
    try {
      TIdBytes bytes;
      io->ReadBytes(bytes, 1);
    } catch (const EIdException&) {
      failed = true;
    }
  });
  // Closing from this thread must end the blocked read (a close alone does not wake a waiter).
  while (!io->Opened()) std::this_thread::yield();
  client.Disconnect(false);
  reader.join();
  EXPECT_TRUE(failed);
  EXPECT_FALSE(client.Connected());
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

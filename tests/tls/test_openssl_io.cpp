// TLS traffic with a reader and a writer on different threads, closes from either side, and
// what the client sends in its hello.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "net/IdTCPClient.h"
#include "platform/SysUtils.h"
#include "tests/tls/TlsTestPeer.h"
#include "tls/qelIdSSLIOHandlerSocketOpenSSL.h"

namespace {

const TTestPKI& PKI() {
  static TTestPKI pki;
  return pki;
}

struct TTlsClient {
  TqelIdSSLIOHandlerSocketOpenSSL Handler;
  TIdTCPClient Client;
  explicit TTlsClient(int ASocketBuffer = 0) {
    Handler.SetPassThrough(false);
    Handler.SSLOptions().SetRootCertFile(PKI().CAFile);  // verified by default
    if (ASocketBuffer > 0)
      Handler.OnSocketAllocated = [this, ASocketBuffer](TObject*) {
        SetSocketBuffers(Handler.Binding()->Handle(), ASocketBuffer);
      };
    Client.SetIOHandler(&Handler);
    Client.SetReadTimeout(10000);
  }
};

// Echoes with blocking writes until the client goes.
void EchoScript(SSL* ASSL, int) {
  char buf[16384];
  int n;
  while ((n = SSL_read(ASSL, buf, sizeof(buf))) > 0) SSLWriteAll(ASSL, std::string(buf, n));
}

std::string Pattern(size_t ASize) {
  std::string data(ASize, 0);
  for (size_t i = 0; i < ASize; ++i) data[i] = static_cast<char>(i * 131 + i / 65536);
  return data;
}

}  // namespace

// One thread writes while another reads the echo, against a peer that writes back with
// blocking writes and small socket buffers on both sides: the writer must never keep the
// reader from reading (or both ends stall until a time-out). Once with the blocking calls,
// once with the readiness calls a reader thread uses.
TEST(OpenSSLIO, WriterNeverStallsTheReader) {
  for (const bool readiness : {false, true}) {
    const size_t total = 16 << 20;
    TTlsTestServer::TOptions options{&PKI(), "", false, 1, EchoScript};
    options.SocketBuffer = 16384;
    TTlsTestServer server(options);
    TTlsClient client(16384);
    client.Client.SetReadTimeout(5000);
    client.Client.Connect("localhost", server.Port());
    TIdIOHandler& io = client.Handler;
    const std::string sent = Pattern(total);
    std::string received;
    std::string readerFailure, writerFailure;
    std::thread reader([&] {
      try {
        while (received.size() < total) {
          if (readiness) {
            if (io.WaitFor(true, false, 5000) == 0) throw std::runtime_error("read stalled");
            io.ReadAvailable();
          } else if (io.InputBufferIsEmpty() && !io.CheckForDataOnSource(5000)) {
            throw std::runtime_error("read stalled");
          }
          TIdBytes bytes;
          io.InputBuffer()->ExtractToBytes(bytes, -1);
          received.append(bytes.begin(), bytes.end());
        }
      } catch (const std::exception& e) {
        readerFailure = e.what();
      }
    });
    try {
      const auto* data = reinterpret_cast<const uint8_t*>(sent.data());
      for (size_t done = 0; done < total;) {
        const int length = static_cast<int>(std::min<size_t>(65536, total - done));
        if (!readiness) {
          io.Write(TIdBytes(data + done, data + done + length));
          done += length;
        } else if (int n = io.WriteSome(data + done, length); n > 0) {
          done += n;
        } else if (io.WaitFor(false, true, 5000) == 0) {
          throw std::runtime_error("write stalled");
        }
      }
    } catch (const std::exception& e) {
      writerFailure = e.what();
    }
    reader.join();
    EXPECT_EQ(writerFailure, "") << "readiness " << readiness;
    EXPECT_EQ(readerFailure, "") << "readiness " << readiness;
    EXPECT_EQ(received.size(), total);
    EXPECT_TRUE(received == sent);
    client.Client.Disconnect();
  }
}

// 16.8 MB echoed in 50,000-octet writes by a writer thread while a reader thread takes the
// echo, against a peer with small socket buffers: the peer can only go on once we have
// acknowledged what it sent, so a reader that leaves the acknowledgement to the delayed-ACK
// timer turns every round into a wait of tens of milliseconds (seconds per echo, where it
// takes a fraction of one). Three echoes, each far from that.
TEST(OpenSSLIO, EchoDoesNotWaitForDelayedAcknowledgements) {
  const size_t total = 16800000;
  const std::string sent = Pattern(total);
  for (const bool readiness : {false, true}) {
    for (int round = 0; round < 3; ++round) {
      TTlsTestServer::TOptions options{&PKI(), "", false, 1, EchoScript};
      options.SocketBuffer = 16384;
      TTlsTestServer server(options);
      TTlsClient client;
      client.Client.Connect("localhost", server.Port());
      TIdIOHandler& io = client.Handler;
      size_t received = 0;
      std::string readerFailure;
      const uint64_t start = GetTickCount64();
      std::thread reader([&] {
        try {
          while (received < total) {
            if (readiness) {
              if (io.WaitFor(true, false, 10000) == 0) throw std::runtime_error("read stalled");
              io.ReadAvailable();
            } else if (io.InputBufferIsEmpty() && !io.CheckForDataOnSource(10000)) {
              throw std::runtime_error("read stalled");
            }
            const int size = io.InputBuffer()->Size();
            io.InputBuffer()->Remove(size);
            received += static_cast<size_t>(size);
          }
        } catch (const std::exception& e) {
          readerFailure = e.what();
        }
      });
      const auto* data = reinterpret_cast<const uint8_t*>(sent.data());
      for (size_t done = 0; done < total;) {
        const int length = static_cast<int>(std::min<size_t>(50000, total - done));
        if (!readiness) {
          io.Write(TIdBytes(data + done, data + done + length));
          done += length;
        } else if (int n = io.WriteSome(data + done, length); n > 0) {
          done += n;
        } else {
          io.WaitFor(false, true, 10000);
        }
      }
      reader.join();
      const uint64_t took = GetTickCount64() - start;
      EXPECT_EQ(readerFailure, "");
      EXPECT_EQ(received, total);
      // About 0.1-0.3 s here; waiting for the timer makes it 5-8 s.
      EXPECT_LT(took, 2500u) << "readiness " << readiness << ", round " << round;
      client.Client.Disconnect();
    }
  }
}

// A write that times out may have sent part of a record: the connection must not stay usable.
TEST(OpenSSLIO, WriteTimeOutClosesTheConnection) {
  std::atomic<bool> done{false};
  TTlsTestServer::TOptions options{&PKI(), "", false, 1, [&](SSL*, int) {
                                     while (!done) std::this_thread::sleep_for(
                                         std::chrono::milliseconds(5));
                                   }};
  options.SocketBuffer = 16384;
  TTlsTestServer server(options);
  TTlsClient client(16384);
  client.Client.Connect("localhost", server.Port());
  client.Handler.Binding()->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO, 200);
  const TIdBytes chunk(65536, 'w');
  int code = 0;
  try {
    for (int i = 0; i < 1000; ++i) client.Handler.Write(chunk);
  } catch (const EIdSocketError& e) {
    code = e.LastError();
  }
  done = true;
  EXPECT_EQ(code, Id_WSAETIMEDOUT);
  EXPECT_FALSE(client.Handler.Opened());
  EXPECT_FALSE(client.Client.Connected());
}

// Closing sends close_notify but does not wait for a peer that never answers.
TEST(OpenSSLIO, CloseDoesNotWaitForThePeersCloseNotify) {
  std::atomic<bool> done{false};
  TTlsTestServer server({&PKI(), "", false, 1, [&](SSL* ssl, int) {
                           SSLWriteAll(ssl, "hi");
                           while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                         }});
  TTlsClient client;
  client.Client.SetReadTimeout(3000);
  client.Client.Connect("localhost", server.Port());
  EXPECT_EQ(client.Handler.ReadString(2), "hi");  // the session is in use, tickets taken
  const uint64_t start = GetTickCount64();
  client.Client.Disconnect();
  const uint64_t took = GetTickCount64() - start;
  done = true;
  EXPECT_LT(took, 1500u);  // waiting for the answer would take the 3 s read time-out
  EXPECT_FALSE(client.Client.Connected());
}

// A close from another thread ends a read that waits without limit as a local close, every
// time: the descriptor is held across the wait and the read, so it is never closed (and its
// number reused) under them.
TEST(OpenSSLIO, LocalCloseEndsBlockedReadAsClosedSocket) {
  const int rounds = 20;
  TTlsTestServer server({&PKI(), "", false, rounds, [](SSL* ssl, int) { SSLReadCount(ssl, 1); }});
  for (int round = 0; round < rounds; ++round) {
    TTlsClient client;
    client.Client.SetReadTimeout(-1);
    client.Client.Connect("localhost", server.Port());
    std::atomic<int> tid{0};
    std::string failure = "none";
    std::thread reader([&] {
      tid = CurrentTid();
      try {
        TIdBytes bytes;
        client.Handler.ReadBytes(bytes, 1);
      } catch (const EIdClosedSocket&) {
        failure = "";
      } catch (const std::exception& e) {
        failure = ClassNameOf(typeid(e)) + ": " + e.what();
      }
    });
    while (tid == 0) std::this_thread::yield();
    ASSERT_TRUE(BlockedInKernel(tid));
    client.Client.Disconnect(false);
    reader.join();
    EXPECT_EQ(failure, "") << "round " << round;
    EXPECT_FALSE(client.Client.Connected());
  }
}

// Server names are host names: an address is never sent as one.
TEST(OpenSSLIO, NoServerNameForAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"localhost", "localhost"}, {"127.0.0.1", ""}};
  for (const auto& [host, expected] : cases) {
    TTlsTestServer server({&PKI(), "", false, 1, nullptr});
    TTlsClient client;
    client.Handler.SSLOptions().SetVerifyMode({});  // the certificate names no address
    client.Client.Connect(host, server.Port());
    client.Client.Disconnect();
    server.Join();
    ASSERT_EQ(server.Seen.size(), 1u);
    EXPECT_EQ(server.Seen[0].ServerName, expected) << host;
  }
}

// Ending TLS on a live connection and starting it again builds a new session (the old one
// is freed, not overwritten).
TEST(OpenSSLIO, PassThroughOffAndOnAgain) {
  TTlsTestServer server({&PKI(), "", false, 1, [](SSL* ssl, int) {
                           SSLWriteAll(ssl, "one");
                           char c;
                           SSL_read(ssl, &c, 1);  // the client's close_notify ends the session
                           SSL* second = SSL_new(SSL_get_SSL_CTX(ssl));
                           SSL_set_fd(second, SSL_get_fd(ssl));
                           if (SSL_accept(second) == 1) {
                             SSLWriteAll(second, "two");
                             SSLReadCount(second, 1);
                           }
                           SSL_free(second);
                         }});
  TTlsClient client;
  client.Client.Connect("localhost", server.Port());
  EXPECT_EQ(client.Handler.ReadString(3), "one");
  client.Handler.SetPassThrough(true);
  client.Handler.SetPassThrough(false);
  EXPECT_EQ(client.Handler.ReadString(3), "two");
  client.Client.Disconnect();
}

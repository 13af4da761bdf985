// The exit statuses failures are named with, as curl names them.
#include <gtest/gtest.h>

#include "halyard/failures.h"
#include "net/IdException.h"
#include "net/IdStack.h"

namespace {

struct SocketCase {
  int Error;
  halyard::errc Code;
  const char* Prefix;
};

// A connect that the server accepted and then reset or aborted had connected: it is a cut
// connection (56), not a failure to connect (7).
TEST(Failures, ConnectSocketErrorsByCause) {
  const SocketCase cases[] = {
      {Id_WSAECONNREFUSED, halyard::errc::couldnt_connect, "Failed to connect: "},
      {Id_WSAECONNRESET, halyard::errc::recv_error, "Recv failure: "},
      {Id_WSAECONNABORTED, halyard::errc::recv_error, "Recv failure: "},
      {Id_WSAETIMEDOUT, halyard::errc::operation_timedout, "Failed to connect: "},
      {Id_WSAHOST_NOT_FOUND, halyard::errc::couldnt_resolve_host, "Could not resolve host: "},
  };
  for (const SocketCase& k : cases) {
    SCOPED_TRACE(k.Error);
    std::string message;
    EXPECT_EQ(halyard::detail::ConnectFailureCode(EIdSocketError(k.Error, "Socket Error"), "",
                                                  message),
              k.Code);
    EXPECT_EQ(message.rfind(k.Prefix, 0), 0u) << message;
  }
}

TEST(Failures, RequestEndedByAFailedConnect) {
  EXPECT_EQ(halyard::detail::RequestFailureCode(rfConnectFailed), halyard::errc::couldnt_connect);
}

}  // namespace

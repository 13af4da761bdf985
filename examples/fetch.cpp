// fetch URL [CAFILE]: fetches one URL over HTTP/2 and prints the status, the headers and the
// body. The smallest complete use of the client component: set it up, queue a request, and
// run the main thread's event loop until the answer (or a failure) has been delivered.
#include <cstdio>
#include <iostream>

#include "http2/qelHTTP2_Client.h"
#include "platform/Dispatch.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: fetch URL [CAFILE]\n";
    return 2;
  }
  // TLS with ALPN "h2", the server's certificate verified; events reach this (the main) thread.
  TqelHTTP2Client client;
  if (argc > 2)  // trust this CA (otherwise the system's trusted certificates)
    client.TLSOptions()->SetRootCertFile(argv[2]);
  bool done = false;
  int status = 1;
  client.OnHTTP2Response = [&](TObject*, TqelHTTP2ConnectionClient*, TqelHTTP2RequestProperty*,
                               TqelHTTP2ResponseProperty* Response) {
    for (int i = 0; i < Response->Headers().Count(); ++i)
      std::cout << Response->Headers()[i] << "\n";  // name=value, ":status" first
    std::cout << "\n" << Response->DataUTF8() << std::endl;
    status = 0;
    done = true;
  };
  client.OnHTTP2Exception = [&](TObject*, TqelHTTP2ConnectionClient*, Exception& E) {
    std::cerr << "fetch: " << E.Message() << "\n";
    done = true;
  };
  client.OnException = [&](TqelTCPConnection*, const std::exception& E) {
    std::cerr << "fetch: " << E.what() << "\n";  // the connection could not be made
    done = true;
  };
  client.Get(argv[1]);  // returns at once; the answer arrives as an event
  for (int waited = 0; !done && waited < 15000; waited += 50) CheckSynchronize(50);
  if (!done) std::cerr << "fetch: no answer within 15 s\n";
  return status;
}

#pragma once
// fetch over HTTP/1.1: one client per origin, its URLs one after another over one kept-alive
// connection, telling the transfer it serves what the HTTP/2 side tells it (connects, heads,
// body pieces, the end), so that output, -w and the time limit are the same on both.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tools/fetch_args.h"
#include "tools/fetch_client.h"

// What one exchange came to.
struct TFetchHttp1Result {
  std::string URL;    // the last hop's
  int Redirects = 0;  // hops followed
  int64_t Uploaded = 0;
  int Exit = 0;  // curl's exit status, 0 for an answer
  std::string Error;
};

// What an exchange reports, on the thread running it; aTag is the number passed to Exchange.
class TFetchHttp1Events {
 public:
  virtual ~TFetchHttp1Events() = default;
  // A connection was made for the exchange, to aIP:aPort (a proxy's, through one).
  virtual void H1Connected(int aTag, const std::string& aIP, int aPort) = 0;
  // A response head (each hop's), as -i shows it; its content type and length (-1: none).
  virtual void H1Head(int aTag, int aStatus, const std::string& aHead,
                      const std::string& aContentType, int64_t aLength) = 0;
  // A piece of the body; false: it could not be written (the exchange ends).
  virtual bool H1Body(int aTag, const char* aData, size_t aLength) = 0;
  virtual void H1Done(int aTag, const TFetchHttp1Result& aResult) = 0;
};

class TFetchHttp1Origin {
 public:
  // aArgs outlives the client (the options as they apply to this origin).
  TFetchHttp1Origin(const TFetchArgs& aArgs, TFetchHttp1Events& aEvents);
  ~TFetchHttp1Origin();
  // One URL's exchange with the method and body it has now; blocks until it ends.
  void Exchange(int aTag, const std::string& aURL, const std::string& aMethod, bool aHasBody);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> F;
};

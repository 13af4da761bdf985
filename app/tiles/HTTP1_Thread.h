#pragma once
// The HTTP/1.1 side of a tile benchmark: a worker thread that fetches its tiles one after
// another over one kept-alive connection, decodes each, and hands it over for painting.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <QImage>

#include "app/tiles/TileGrid.h"
#include "platform/Thread.h"

class TIdSocketHandle;

struct TTileRequest {
  std::string URL;
  TTileCell Cell;
};

class THTTP1_Thread : public TThread {
 public:
  // Runs on the worker thread for each decoded tile, in request order.
  using TTileEvent = std::function<void(const TTileCell& Cell, const QImage& Picture)>;
  // Runs on the worker thread once, at the end of a run that was not terminated: how many
  // tiles arrived and, when a request or a picture failed, why (the run stops there).
  using TDoneEvent = std::function<void(int Arrived, const std::string& Error)>;

  // Created suspended; Start() runs it. An empty aAccept keeps the client's default.
  THTTP1_Thread(std::vector<TTileRequest> aTiles, int aScaleDenom, std::string aAccept);
  ~THTTP1_Thread() override;

  // Verify the server against the CA certificates in this file (before Start; empty: no check).
  void SetCAFile(const std::string& aFile) { FCAFile = aFile; }

  // Also closes the connection, so that a request under way ends now rather than when its
  // answer comes.
  void Terminate() override;

  TTileEvent OnTile;
  TDoneEvent OnDone;

 protected:
  void Execute() override;

 private:
  std::vector<TTileRequest> FTiles;
  int FScaleDenom;
  std::string FAccept;
  std::string FCAFile;
  std::mutex FSocketLock;
  TIdSocketHandle* FSocket = nullptr;  // the connection's socket while Execute runs
};

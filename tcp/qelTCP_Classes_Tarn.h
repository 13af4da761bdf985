#pragma once
// A connection object bound to a networking-layer TCP connection.
#include <atomic>

#include "net/IdTCPConnection.h"
#include "tcp/qelTCP_Classes.h"

class TqelTCPConnection_Tarn : public TqelTCPConnection {
 public:
  TqelTCPConnection_Tarn();

  // True when a connection with an I/O handler is attached and reports itself connected;
  // failures read as false.
  bool Active() override;
  // Peer and local address: read once when first asked, then kept; failures read as empty/0.
  std::string IP() override;
  std::string LocalIP() override;
  int LocalPort() override;
  int Port() override;

  virtual bool HasTCPConnection() { return FTCPConnection.load() != nullptr; }
  // Fires OnBeforeDisconnect.
  virtual void DoBeforeDisconnect();
  virtual void ClearInputBuffer();
  // Drops the connection without notifying the peer.
  virtual void DisconnectPeer();
  virtual void WriteBytes(const TIdBytes& aBytes);
  virtual void WriteLine(const std::string& aText);
  virtual void OpenWriteBuffer();
  virtual void FlushWriteBuffer();
  virtual void CloseWriteBuffer();
  // Appends aCount octets (-1: every octet waiting) from the input buffer to aBytes.
  virtual void ReadData(TIdBytes& aBytes, int aCount);
  virtual int InputBufferSize();

  TIdTCPConnection* TCPConnection() const { return FTCPConnection.load(); }
  // Attaches (or, with null, detaches) the networking-layer connection.
  void SetTCPConnection(TIdTCPConnection* value) { FTCPConnection.store(value); }

  TNotifyEvent OnBeforeDisconnect;

 protected:
  ~TqelTCPConnection_Tarn() override;
  TIdIOHandler* Handler() const;
  void CacheAddresses();

  std::atomic<TIdTCPConnection*> FTCPConnection{nullptr};
  std::mutex FAddressLock;
};

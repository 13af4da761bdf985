/*
 * Binds a connection object to a networking-layer TCP connection held in an atomic pointer; every
 * method loads that pointer first and, once it is detached, does nothing or returns false, null,
 * empty or 0. The address getters fill the cached peer and local address on first call under
 * FAddressLock and keep them after the socket closes. Writes and reads go through the connection's
 * I/O handler and add the octets moved to the byte counters.
 */
#include "tcp/qelTCP_Classes_Tarn.h"

TqelTCPConnection_Tarn::TqelTCPConnection_Tarn() = default;

// Only the pointer is cleared; the networking-layer connection is not freed here.
TqelTCPConnection_Tarn::~TqelTCPConnection_Tarn() { FTCPConnection.store(nullptr); }

TIdIOHandler* TqelTCPConnection_Tarn::Handler() const {
  TIdTCPConnection* c = FTCPConnection.load();
  return c ? c->IOHandler() : nullptr;
}

bool TqelTCPConnection_Tarn::Active() {
  try {
    TIdTCPConnection* c = FTCPConnection.load();
    // Checked in order: no connection, no I/O handler, then Connected(); an exception from a
    // failing socket reads as inactive.
    return c && c->IOHandler() && c->Connected();
  } catch (...) {
    return false;
  }
}

void TqelTCPConnection_Tarn::CacheAddresses() {
  std::lock_guard<std::mutex> guard(FAddressLock);
  // A value left empty or 0 by an earlier failed read is tried again on the next call.
  if (!FIP.empty() && FPort != 0 && !FLocalIP.empty() && FLocalPort != 0) return;
  try {
    TIdTCPConnection* c = FTCPConnection.load();
    TIdIOHandlerSocket* s = c ? c->Socket() : nullptr;
    TIdSocketHandle* b = s ? s->Binding() : nullptr;
    if (!b) return;
    // Each field is filled only while still unknown, so a value once read is never overwritten.
    if (FIP.empty()) FIP = b->PeerIP();
    if (FPort == 0) FPort = b->PeerPort();
    if (FLocalIP.empty()) FLocalIP = b->IP();
    if (FLocalPort == 0) FLocalPort = b->Port();
  } catch (...) {
    // A socket already closed has no addresses to give: they stay unknown (empty, 0), which
    // is what the properties report for a connection without them.
  }
}

std::string TqelTCPConnection_Tarn::IP() {
  // CacheAddresses takes and releases FAddressLock itself; std::mutex is not recursive, so the
  // lock is taken again only here, to read the field.
  CacheAddresses();
  std::lock_guard<std::mutex> guard(FAddressLock);
  return FIP;
}

std::string TqelTCPConnection_Tarn::LocalIP() {
  CacheAddresses();
  std::lock_guard<std::mutex> guard(FAddressLock);
  return FLocalIP;
}

int TqelTCPConnection_Tarn::LocalPort() {
  CacheAddresses();
  std::lock_guard<std::mutex> guard(FAddressLock);
  return FLocalPort;
}

int TqelTCPConnection_Tarn::Port() {
  CacheAddresses();
  std::lock_guard<std::mutex> guard(FAddressLock);
  return FPort;
}

void TqelTCPConnection_Tarn::DoBeforeDisconnect() {
  if (OnBeforeDisconnect) OnBeforeDisconnect(this);
}

void TqelTCPConnection_Tarn::ClearInputBuffer() {
  if (TIdIOHandler* h = Handler())
    if (!h->InputBufferIsEmpty()) h->InputBuffer()->Clear();
}

void TqelTCPConnection_Tarn::DisconnectPeer() {
  // OnBeforeDisconnect runs first, even when nothing is attached and the method returns right
  // after.
  DoBeforeDisconnect();
  TIdTCPConnection* c = FTCPConnection.load();
  if (!c || !c->IOHandler()) return;
  // A connection whose socket belongs to another thread (the reader thread in command mode)
  // hands the disconnect to it (as a component's deactivation is).
  if (c->HandOverDisconnect()) {
    SetDisconnected(true);
    return;
  }
  SetDisconnected(true);
  // Unsent output and unread input are discarded before the close.
  c->IOHandler()->WriteBufferClear();
  ClearInputBuffer();
  c->Disconnect(false);
}

void TqelTCPConnection_Tarn::WriteBytes(const TIdBytes& aBytes) {
  if (TIdIOHandler* h = Handler()) {
    h->Write(aBytes);
    // Counted only after Write returns; a write that raises adds nothing.
    FSendBytes.fetch_add(static_cast<int64_t>(aBytes.size()));
  }
}

void TqelTCPConnection_Tarn::WriteLine(const std::string& aText) {
  if (TIdIOHandler* h = Handler()) h->WriteLn(aText);
}

void TqelTCPConnection_Tarn::OpenWriteBuffer() {
  if (TIdIOHandler* h = Handler()) h->WriteBufferOpen();
}

void TqelTCPConnection_Tarn::FlushWriteBuffer() {
  if (TIdIOHandler* h = Handler()) h->WriteBufferFlush();
}

void TqelTCPConnection_Tarn::CloseWriteBuffer() {
  if (TIdIOHandler* h = Handler()) h->WriteBufferClose();
}

void TqelTCPConnection_Tarn::ReadData(TIdBytes& aBytes, int aCount) {
  TIdIOHandler* h = Handler();
  if (!h) return;
  // The counter takes the growth of aBytes, not aCount, which may be -1: 10 octets before and 25
  // after add 15.
  const size_t before = aBytes.size();
  h->ReadBytes(aBytes, aCount, true);
  FRecBytes.fetch_add(static_cast<int64_t>(aBytes.size() - before));
}

int TqelTCPConnection_Tarn::InputBufferSize() {
  TIdIOHandler* h = Handler();
  // 0 when detached.
  return h ? h->InputBuffer()->Size() : 0;
}

#pragma once
// The component base of the TCP framework: event delivery in three modes, the pending
// notification lists and their drains, the message queue, the connection objects handed to
// handlers, and the option groups that configure a client.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Classes.h"
#include "platform/Persistent.h"
#include "platform/StringList.h"
#include "platform/Types.h"
#include "tcp/qelTCP_Events.h"
#include "tcp/qelWebSocket_Classes_SyncObjs.h"
#include "tcp/qelWebSocket_Types.h"

class TqelTCPConnection;

using TqelTCPConnectEvent = std::function<void(TqelTCPConnection* Connection)>;
using TqelTCPDisconnectEvent = std::function<void(TqelTCPConnection* Connection)>;
using TqelTCPMessageEvent =
    std::function<void(TqelTCPConnection* Connection, const std::string& Text)>;
using TqelTCPBinaryEvent = std::function<void(TqelTCPConnection* Connection, TMemoryStream* Data)>;
using TqelTCPExceptionEvent =
    std::function<void(TqelTCPConnection* Connection, const std::exception& E)>;

// ------------------------------------------------------------------ connection objects

// One TCP connection as event handlers see it. Reference counted: the creator holds one
// reference and gives it up with Free (or the component's DoDestroyConnection); every
// notification that names the connection holds another, so a handler that runs later still
// finds it alive. Never delete a connection object directly.
class TqelTCPConnection_Base : public TObject {
 public:
  TqelTCPConnection_Base();

  // Takes and gives up a reference; the object is destroyed when the last one goes.
  void AddRef() { FRefCount.fetch_add(1, std::memory_order_relaxed); }
  void Release();
  // Marks the object freed and gives up the creator's reference; later calls do nothing.
  void Free();
  bool Freed() const { return FFreed.load(); }
  // True for the first caller only: a connection's disconnect is reported once.
  bool MarkDisconnectNotified() { return !FDisconnectNotified.exchange(true); }

  virtual void DoEnterCS() { FCS.Acquire(); }
  virtual void DoEnterCS(int Index) { FCSArray[static_cast<size_t>(Index)].Acquire(); }
  virtual void DoLeaveCS() { FCS.Release(); }
  virtual void DoLeaveCS(int Index) { FCSArray[static_cast<size_t>(Index)].Release(); }

  virtual bool Active() = 0;
  // 32 hexadecimal digits, made on first read and then fixed.
  virtual std::string Guid();
  // A number no other connection object of the process has (never reused): commands queued
  // for this connection carry it, so none of them reaches a later connection.
  uint64_t Serial() const { return FSerial; }
  virtual std::string IP() = 0;
  virtual std::string LocalIP() = 0;
  virtual int LocalPort() = 0;
  virtual int Port() = 0;
  TwsTransport Transport() const { return FTransport; }
  virtual void SetTransport(TwsTransport value) { FTransport = value; }
  // Called after a failure of this connection has been reported.
  virtual void DoAfterException() {}

  int64_t RecBytes() const { return FRecBytes.load(); }
  void SetRecBytes(int64_t value) { FRecBytes.store(value); }
  int64_t SendBytes() const { return FSendBytes.load(); }
  void SetSendBytes(int64_t value) { FSendBytes.store(value); }
  // The text fields are read and written under the connection's lock (reader thread and
  // handlers on the main thread meet here).
  std::string MsgReceived();
  void SetMsgReceived(const std::string& value);
  // The last binary message; created on first use.
  TMemoryStream* MsgBinaryReceived();
  std::string MsgException();
  void SetMsgException(const std::string& value);
  std::exception_ptr RawException();
  void SetRawException(std::exception_ptr value);
  bool Disconnected() const { return FDisconnected.load(); }
  void SetDisconnected(bool value) { FDisconnected.store(value); }
  TtcpEOFScanBuffer TCPEndOfFrameScanBuffer() const { return FTCPEndOfFrameScanBuffer; }
  void SetTCPEndOfFrameScanBuffer(TtcpEOFScanBuffer value) { FTCPEndOfFrameScanBuffer = value; }
  const TIdBytes& TCPEndOfFrame() const { return FTCPEndOfFrame; }
  void AddTCPEndOfFrame(uint8_t aByte) { FTCPEndOfFrame.push_back(aByte); }
  void ClearTCPEndOfFrame() { FTCPEndOfFrame.clear(); }
  TObject* Data() const { return FData; }
  void SetData(TObject* value) { FData = value; }

 protected:
  ~TqelTCPConnection_Base() override;

  TqelCriticalSection FCS;
  std::array<TqelCriticalSection, 6> FCSArray;
  std::string FGuid;
  std::mutex FGuidLock;
  std::atomic<int64_t> FRecBytes{0};
  std::atomic<int64_t> FSendBytes{0};
  std::string FIP;
  std::string FLocalIP;
  int FLocalPort = 0;
  int FPort = 0;
  TwsTransport FTransport = trpUndefined;
  std::string FMsgReceived;
  std::unique_ptr<TMemoryStream> FMsgBinaryReceived;
  std::string FMsgException;
  std::exception_ptr FRawException;
  std::atomic<bool> FDisconnected{false};
  std::atomic<TtcpEOFScanBuffer> FTCPEndOfFrameScanBuffer{eofScanNone};
  TIdBytes FTCPEndOfFrame;
  TObject* FData = nullptr;
  std::atomic<bool> FFreed{false};
  std::atomic<bool> FDisconnectNotified{false};

 private:
  std::atomic<int> FRefCount{1};
  const uint64_t FSerial;
};

// The type named in events.
class TqelTCPConnection : public TqelTCPConnection_Base {
 protected:
  ~TqelTCPConnection() override = default;
};

// A counted reference to a connection object (null allowed).
class TqelTCPConnectionRef {
 public:
  TqelTCPConnectionRef() = default;
  explicit TqelTCPConnectionRef(TqelTCPConnection* c) : FConnection(c) {
    if (FConnection) FConnection->AddRef();
  }
  TqelTCPConnectionRef(const TqelTCPConnectionRef& o) : TqelTCPConnectionRef(o.FConnection) {}
  TqelTCPConnectionRef& operator=(const TqelTCPConnectionRef& o) {
    TqelTCPConnectionRef copy(o);
    std::swap(FConnection, copy.FConnection);
    return *this;
  }
  ~TqelTCPConnectionRef() {
    if (FConnection) FConnection->Release();
  }
  TqelTCPConnection* get() const { return FConnection; }

 private:
  TqelTCPConnection* FConnection = nullptr;
};

// ------------------------------------------------------------------ notifications

// One pending notification. Holds a reference on its connection and shares ownership of its
// exception, so both outlive the code that raised the event.
class TqelTCPNotifyObject : public TObject {
 public:
  TqelTCPConnection* Connection() const { return FConnection.get(); }
  void SetConnection(TqelTCPConnection* value) { FConnection = TqelTCPConnectionRef(value); }
  int Int() const { return FInt; }
  void SetInt(int value) { FInt = value; }
  std::exception_ptr RawException() const { return FRawException; }
  void SetRawException(std::exception_ptr value) { FRawException = std::move(value); }
  // Created on first use.
  TMemoryStream* Stream();
  void SetStream(TMemoryStream* value);
  const std::string& Text() const { return FText; }
  void SetText(const std::string& value) { FText = value; }
  const std::string& Text1() const { return FText1; }
  void SetText1(const std::string& value) { FText1 = value; }

 private:
  TqelTCPConnectionRef FConnection;
  int FInt = 0;
  std::exception_ptr FRawException;
  std::unique_ptr<TMemoryStream> FStream;
  std::string FText;
  std::string FText1;
};

// Pending notifications of one event kind, owned by the list.
class TqelTCPObjectList : public TqelEventList<TqelTCPNotifyObject> {
 public:
  void AddNotifyObject(TqelTCPConnection* aConnection);
  void AddNotifyObject(TqelTCPConnection* aConnection, const std::string& aParam);
  void AddNotifyObject(TqelTCPConnection* aConnection, const std::string& aParam,
                       const std::string& aParam1);
  void AddNotifyObject(TqelTCPConnection* aConnection, int aParam);
  // Copies the whole content of aParam.
  void AddNotifyObject(TqelTCPConnection* aConnection, TMemoryStream* aParam);
  void AddNotifyObject(TqelTCPConnection* aConnection, TMemoryStream* aStream, TOpcode aOpCode,
                       bool aBoolean);
  void AddNotifyObject(TqelTCPConnection* aConnection, const std::string& aParam,
                       std::exception_ptr aException);
};

// ------------------------------------------------------------------ components

enum TComponentStateFlag { csDesigning = 1, csDestroying = 2, csLoading = 4 };

class TqelComponent_Base : public TObject {
 public:
  explicit TqelComponent_Base(TObject* AOwner = nullptr) : FOwner(AOwner) {}
  std::string Version() const { return "4.4.3"; }
  TObject* Owner() const { return FOwner; }
  virtual bool IsDesigning() const { return (FComponentState.load() & csDesigning) != 0; }
  virtual bool IsDestroying() const { return (FComponentState.load() & csDestroying) != 0; }
  virtual bool IsLoading() const { return (FComponentState.load() & csLoading) != 0; }
  unsigned ComponentState() const { return FComponentState.load(); }
  // Design and load states are set by whoever stores and restores components; Loaded ends
  // loading.
  void SetDesigning(bool value) { SetState(csDesigning, value); }
  void BeginLoading() { SetState(csLoading, true); }
  virtual void Loaded() { SetState(csLoading, false); }

 protected:
  void SetState(TComponentStateFlag flag, bool on) {
    if (on)
      FComponentState.fetch_or(flag);
    else
      FComponentState.fetch_and(~static_cast<unsigned>(flag));
  }

 private:
  TObject* FOwner;
  std::atomic<unsigned> FComponentState{0};
};

class TqelTCPComponent_Base : public TqelComponent_Base {
 public:
  using TqelComponent_Base::TqelComponent_Base;
  virtual void DoEnterCS() { FCS.Acquire(); }
  virtual void DoEnterCS(int Index) { FCSArray[static_cast<size_t>(Index)].Acquire(); }
  virtual void DoLeaveCS() { FCS.Release(); }
  virtual void DoLeaveCS(int Index) { FCSArray[static_cast<size_t>(Index)].Release(); }
  TwsNotifyEvent NotifyEvents() const { return FNotifyEvents.load(); }
  virtual void SetNotifyEvents(TwsNotifyEvent value) { FNotifyEvents.store(value); }

 protected:
  std::array<TqelCriticalSection, 6> FCSArray;
  TqelCriticalSection FCS;
  std::atomic<TwsNotifyEvent> FNotifyEvents{neNoSync};
};

class TqelTCPComponent : public TqelTCPComponent_Base {
 public:
  explicit TqelTCPComponent(TObject* AOwner = nullptr);
  // Pending notifications are dropped, not delivered.
  ~TqelTCPComponent() override;

  bool QueueMessages() const { return FQueueMessages; }
  virtual void SetQueueMessages(bool value);
  void QueueClear() { DoClearQueue(); }

  TqelTCPConnectEvent OnConnect;
  TqelTCPDisconnectEvent OnDisconnect;
  TqelTCPMessageEvent OnMessage;
  TqelTCPBinaryEvent OnBinary;
  TqelTCPExceptionEvent OnException;

  // Sets the connection's freed flag and gives up the creator's reference (null: nothing).
  virtual void DoDestroyConnection(TqelTCPConnection* Connection);
  virtual void DoTCPConnect(TqelTCPConnection* Connection);
  virtual void DoTCPDisconnect(TqelTCPConnection* Connection);
  virtual void DoTCPMessage(TqelTCPConnection* Connection, const std::string& Text);
  virtual void DoTCPBinary(TqelTCPConnection* Connection, TMemoryStream* Data);
  // Without E a plain exception carrying Msg is made for the call; an E with an empty
  // message gets Msg.
  virtual void DoTCPException(TqelTCPConnection* Connection, const std::string& Msg,
                              std::exception_ptr E);
  // Raise an event as NotifyEvents says; nothing without a connection or while destroying.
  virtual void DoNotifyTCPConnect(TqelTCPConnection* Connection);
  virtual void DoNotifyTCPDisconnect(TqelTCPConnection* Connection);
  virtual void DoNotifyTCPMessage(TqelTCPConnection* Connection);
  virtual void DoNotifyTCPBinary(TqelTCPConnection* Connection);
  virtual void DoNotifyTCPException(TqelTCPConnection* Connection);
  // The single failure hook; never raises.
  virtual void DoException(TqelTCPConnection* Connection, const std::string& Msg,
                           std::exception_ptr E);

  // Drains: run on the main thread, deliver every pending notification, of every kind, in the
  // order they were raised (each kind's drain serves them all).
  void DoDeliverTCPConnect();
  void DoDeliverTCPDisconnect();
  void DoDeliverTCPMessage();
  void DoDeliverTCPBinary();
  void DoDeliverTCPException();

 protected:
  virtual void DoProcessQueue();
  virtual void DoClearQueue();
  // Marks the component as being destroyed and waits for a drain running on another thread.
  // Every destructor of a descendant calls it first; later calls do nothing.
  void BeginDestroy();

  std::shared_ptr<TqelTCPObjectList> NotifyList(std::shared_ptr<TqelTCPObjectList>& aList);
  // The kinds of notification, as FOrder records them.
  enum TNotifyKind { nkConnect, nkDisconnect, nkMessage, nkBinary, nkException };
  // Delivery of one notification as NotifyEvents says: aDirect at once (neNoSync), or aAdd
  // puts it on aList (made on first use), FOrder records its kind, and the drain aDrain is
  // posted for it.
  void Notify(TNotifyKind aKind, std::shared_ptr<TqelTCPObjectList>& aList,
              const std::function<void(TqelTCPObjectList&)>& aAdd,
              void (TqelTCPComponent::*aDrain)(), const std::function<void()>& aDirect);
  // What every drain runs: the pending notifications of all kinds, oldest first. A handler
  // that raises leaves a connect, message, binary or exception notification at the head (the
  // failure goes on to the drain's caller, and everything after it waits for the next drain);
  // a disconnect notification is dropped whatever its handler does, and its connection is
  // freed.
  void DeliverInOrder();
  // Runs aDrain on the main thread unless the component is being destroyed by then: the
  // calling thread waits for it (aWaits: Synchronize), or it is posted (Queue).
  void PostDrain(std::function<void()> aDrain, bool aWaits);

  bool FQueueMessages = false;
  std::shared_ptr<TqelTCPObjectList> FQueueMessage;
  std::shared_ptr<TqelTCPObjectList> FQueueBinary;
  std::shared_ptr<TqelTCPObjectList> FNotifyConnect;
  std::shared_ptr<TqelTCPObjectList> FNotifyDisconnect;
  std::shared_ptr<TqelTCPObjectList> FNotifyMessage;
  std::shared_ptr<TqelTCPObjectList> FNotifyBinary;
  std::shared_ptr<TqelTCPObjectList> FNotifyException;
  bool FQueueProcessing = false;
  std::shared_ptr<TqelTCPComponentLife> FLife;
  std::shared_ptr<TqelEventOrder> FOrder;
  std::mutex FListsLock;  // guards creating the lists on first use
};

// ------------------------------------------------------------------ options

class TqelTCPKeepAlive : public TPersistent {
 public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value) { FEnabled = value; }
  int Interval() const { return FInterval; }
  void SetInterval(int value) { FInterval = value; }
  int Time() const { return FTime; }
  void SetTime(int value) { FTime = value; }
  void Assign(const TPersistent* Source) override;

 private:
  bool FEnabled = false;
  int FInterval = 0;
  int FTime = 0;
};

class TqelTCPLogFile : public TPersistent {
 public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value) { FEnabled = value; }
  const std::string& FileName() const { return FFileName; }
  void SetFileName(const std::string& value) { FFileName = value; }
  void Assign(const TPersistent* Source) override;

 private:
  bool FEnabled = false;
  std::string FFileName;
};

class TqelTCPThrottle : public TPersistent {
 public:
  int BitsPerSec() const { return FBitsPerSec; }
  void SetBitsPerSec(int value) { FBitsPerSec = value; }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value) { FEnabled = value; }
  void Assign(const TPersistent* Source) override;

 private:
  int FBitsPerSec = 0;
  bool FEnabled = false;
};

class TqelTCPOpenSSL_Options : public TPersistent {
 public:
  TwsOpenSSLAPI APIVersion() const { return FAPIVersion; }
  void SetAPIVersion(TwsOpenSSLAPI value) { FAPIVersion = value; }
  void Assign(const TPersistent* Source) override;

 private:
  TwsOpenSSLAPI FAPIVersion = oslAPI_1_0;
};

class TqelOpenSSLClient_Options : public TqelTCPOpenSSL_Options {};

class TqelTCPTLS_Options_Base : public TPersistent {
 public:
  const std::string& CertFile() const { return FCertFile; }
  void SetCertFile(const std::string& value) { FCertFile = value; }
  const std::string& KeyFile() const { return FKeyFile; }
  void SetKeyFile(const std::string& value) { FKeyFile = value; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& value) { FPassword = value; }
  const std::string& RootCertFile() const { return FRootCertFile; }
  void SetRootCertFile(const std::string& value) { FRootCertFile = value; }
  // On by default: the server's chain is checked against RootCertFile (else the system's
  // trusted certificates) and its certificate against the host name. False turns it off.
  bool VerifyCertificate() const { return FVerifyCertificate; }
  void SetVerifyCertificate(bool value) { FVerifyCertificate = value; }
  int VerifyDepth() const { return FVerifyDepth; }
  void SetVerifyDepth(int value) { FVerifyDepth = value; }
  TwsTLSVersions Version() const { return FVersion; }
  void SetVersion(TwsTLSVersions value) { FVersion = value; }
  void Assign(const TPersistent* Source) override;

 private:
  std::string FCertFile;
  std::string FKeyFile;
  std::string FPassword;
  std::string FRootCertFile;
  bool FVerifyCertificate = true;
  int FVerifyDepth = 0;
  TwsTLSVersions FVersion = tlsUndefined;
};

class TqelTCPTLS_Options : public TqelTCPTLS_Options_Base {
 public:
  TqelTCPTLS_Options();
  TStringList* ALPNProtocols() const { return FALPNProtocols.get(); }
  void SetALPNProtocols(const TStringList* value) { FALPNProtocols->Assign(value); }
  TwsTLSIOHandler IOHandler() const { return FIOHandler; }
  void SetIOHandler(TwsTLSIOHandler value) { FIOHandler = value; }
  TqelOpenSSLClient_Options* OpenSSL_Options() const { return FOpenSSL_Options.get(); }
  void SetOpenSSL_Options(const TqelOpenSSLClient_Options* value) {
    FOpenSSL_Options->Assign(value);
  }
  void Assign(const TPersistent* Source) override;

 private:
  std::unique_ptr<TStringList> FALPNProtocols;
  TwsTLSIOHandler FIOHandler = iohOpenSSL;
  std::unique_ptr<TqelOpenSSLClient_Options> FOpenSSL_Options;
};

class TqelTCPProxy_Options : public TPersistent {
 public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value) { FEnabled = value; }
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& value) { FHost = value; }
  const std::string& Username() const { return FUsername; }
  void SetUsername(const std::string& value) { FUsername = value; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& value) { FPassword = value; }
  int Port() const { return FPort; }
  void SetPort(int value) { FPort = value; }
  TwsProxy ProxyType() const { return FProxyType; }
  void SetProxyType(TwsProxy value) { FProxyType = value; }
  void Assign(const TPersistent* Source) override;

 private:
  bool FEnabled = false;
  std::string FHost;
  std::string FUsername;
  std::string FPassword;
  int FPort = 0;
  TwsProxy FProxyType = pxyHTTP;
};

class TqelTCPWatchDog_Options : public TPersistent {
 public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value) { FEnabled = value; }
  // Seconds.
  int Interval() const { return FInterval; }
  void SetInterval(int value) { FInterval = value; }
  // Below 1: unlimited.
  int Attempts() const { return FAttempts; }
  void SetAttempts(int value) { FAttempts = value; }
  void Assign(const TPersistent* Source) override;

 private:
  bool FEnabled = false;
  int FInterval = 60;
  int FAttempts = 0;
};

class TqelTCPHeartBeat_Options : public TPersistent {
 public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value) { FEnabled = value; }
  // Seconds.
  int Interval() const { return FInterval; }
  void SetInterval(int value) { FInterval = value; }
  void Assign(const TPersistent* Source) override;

 private:
  bool FEnabled = false;
  int FInterval = 60;
};

#pragma once
// Component bases of the networking core: a named component with an owner, free notification
// for non-owning references, and (TIdComponent) the status and work events. Every TIdComponent
// holds a usage of the socket stack for its lifetime.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/IdGlobal.h"
#include "platform/Object.h"

enum TIdStatus {
  hsResolving,
  hsConnecting,
  hsConnected,
  hsDisconnecting,
  hsDisconnected,
  hsStatusText,
  ftpTransfer,
  ftpReady,
  ftpAborted
};

class TIdInitializerComponent : public TObject {
 public:
  explicit TIdInitializerComponent(TObject* AOwner = nullptr) : FOwner(AOwner) {}
  // Tells every object that asked for it (FreeNotification) that this one goes away.
  ~TIdInitializerComponent() override;
  TIdInitializerComponent(const TIdInitializerComponent&) = delete;
  TIdInitializerComponent& operator=(const TIdInitializerComponent&) = delete;

  TObject* Owner() const { return FOwner; }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& value) { FName = value; }
  // AWatcher's Notification runs when this object is destroyed, so it can clear its pointer.
  void FreeNotification(TIdInitializerComponent* AWatcher);
  void RemoveFreeNotification(TIdInitializerComponent* AWatcher);

 protected:
  // Called on a watcher when a watched object is destroyed.
  virtual void Notification(TIdInitializerComponent* /*AComponent*/) {}

 private:
  TObject* FOwner;
  std::string FName;
  std::vector<TIdInitializerComponent*> FFreeNotifies;
};

class TIdBaseComponent : public TIdInitializerComponent {
 public:
  using TIdInitializerComponent::TIdInitializerComponent;
};

class TIdComponent;
using TIdStatusEvent =
    std::function<void(TObject* ASender, TIdStatus AStatus, const std::string& AStatusText)>;
using TWorkEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode, int64_t AWorkCount)>;
using TWorkBeginEvent =
    std::function<void(TObject* ASender, TWorkMode AWorkMode, int64_t AWorkCountMax)>;
using TWorkEndEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode)>;

class TIdComponent : public TIdBaseComponent {
 public:
  explicit TIdComponent(TObject* AOwner = nullptr);
  ~TIdComponent() override;

  // Formats the status's text with AArgs ("Resolving hostname %s." ...) and raises OnStatus.
  void DoStatus(TIdStatus AStatus, const std::string& AArg = "");
  void BeginWork(TWorkMode AWorkMode, int64_t ASize = 0);
  void DoWork(TWorkMode AWorkMode, int64_t ACount);
  void EndWork(TWorkMode AWorkMode);
  // When set, all work calls go to the target instead.
  TIdComponent* WorkTarget() const { return FWorkTarget; }
  void SetWorkTarget(TIdComponent* value) { FWorkTarget = value; }

  TIdStatusEvent OnStatus;
  TWorkEvent OnWork;
  TWorkBeginEvent OnWorkBegin;
  TWorkEndEvent OnWorkEnd;

 private:
  struct TWorkInfo {
    int64_t Current = 0;
    int64_t Max = 0;
    int Level = 0;
  };
  TWorkInfo FWorkInfos[2];
  TIdComponent* FWorkTarget = nullptr;
};

// The status text template of AStatus.
const char* IdStatusText(TIdStatus AStatus);

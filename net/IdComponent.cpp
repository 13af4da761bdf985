/*
 * Keeps two-way free-notification links between components, turns status codes into text, and
 * counts nested work progress. A free-notification link is stored in both objects' lists, so
 * whichever is destroyed first can reach the other and take itself out of its list. Work calls go
 * to FWorkTarget when one is set; otherwise each work mode keeps its own nesting level, and only
 * the outermost begin and end raise events.
 */
#include "net/IdComponent.h"

#include <algorithm>

#include "net/IdStack.h"
#include "platform/Exception.h"

TIdInitializerComponent::~TIdInitializerComponent() {
  // The loop runs over a moved-out list, so watchers that change this object's list from
  // Notification do not disturb it.
  auto watchers = std::move(FFreeNotifies);
  for (auto* watcher : watchers) {
    auto& list = watcher->FFreeNotifies;
    // This object leaves the watcher's list before Notification runs, so the watcher can never
    // reach it again afterwards.
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    watcher->Notification(this);
  }
}

void TIdInitializerComponent::FreeNotification(TIdInitializerComponent* AWatcher) {
  if (!AWatcher || AWatcher == this) return;
  // The recursive call ends after one round: A->FreeNotification(B) adds B and calls
  // B->FreeNotification(A), which adds A, calls back, and finds B already listed.
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AWatcher) == FFreeNotifies.end()) {
    FFreeNotifies.push_back(AWatcher);
    AWatcher->FreeNotification(this);  // both directions, so neither keeps a dangling pointer
  }
}

void TIdInitializerComponent::RemoveFreeNotification(TIdInitializerComponent* AWatcher) {
  if (!AWatcher) return;
  FFreeNotifies.erase(std::remove(FFreeNotifies.begin(), FFreeNotifies.end(), AWatcher),
                      FFreeNotifies.end());
  auto& other = AWatcher->FFreeNotifies;
  other.erase(std::remove(other.begin(), other.end(), this), other.end());
}

const char* IdStatusText(TIdStatus AStatus) {
  static const char* const kTexts[] = {"Resolving hostname %s.",
                                       "Connecting to %s.",
                                       "Connected.",
                                       "Disconnecting.",
                                       "Disconnected.",
                                       "%s",
                                       "Transfer",
                                       "Ready",
                                       "Aborted"};
  // The table's order follows TIdStatus, so hsResolving (0) gives "Resolving hostname %s.".
  return kTexts[AStatus];
}

TIdComponent::TIdComponent(TObject* AOwner) : TIdBaseComponent(AOwner) {
  TIdStack::IncUsage();
}

TIdComponent::~TIdComponent() {
  TIdStack::DecUsage();
}

void TIdComponent::DoStatus(TIdStatus AStatus, const std::string& AArg) {
  if (!OnStatus) return;
  std::string text = IdStatusText(AStatus);
  // Only the first "%s" is replaced, so hsConnecting with "h" gives "Connecting to h."; templates
  // without "%s" ignore AArg.
  size_t pos = text.find("%s");
  if (pos != std::string::npos) text.replace(pos, 2, AArg);
  OnStatus(this, AStatus, text);
}

void TIdComponent::BeginWork(TWorkMode AWorkMode, int64_t ASize) {
  if (FWorkTarget) return FWorkTarget->BeginWork(AWorkMode, ASize);
  TWorkInfo& info = FWorkInfos[AWorkMode];
  // Nested begins only raise Level: the second of two begins neither resets Current and Max nor
  // raises OnWorkBegin again.
  if (++info.Level == 1) {
    info.Current = 0;
    info.Max = ASize;
    if (OnWorkBegin) OnWorkBegin(this, AWorkMode, ASize);
  }
}

void TIdComponent::DoWork(TWorkMode AWorkMode, int64_t ACount) {
  if (FWorkTarget) return FWorkTarget->DoWork(AWorkMode, ACount);
  TWorkInfo& info = FWorkInfos[AWorkMode];
  // Progress reported outside any BeginWork is dropped.
  if (info.Level < 1) return;
  info.Current += ACount;
  if (OnWork) OnWork(this, AWorkMode, info.Current);
}

void TIdComponent::EndWork(TWorkMode AWorkMode) {
  if (FWorkTarget) return FWorkTarget->EndWork(AWorkMode);
  TWorkInfo& info = FWorkInfos[AWorkMode];
  // OnWorkEnd fires before the last level is dropped; extra ends at level 0 change nothing.
  if (info.Level == 1 && OnWorkEnd) OnWorkEnd(this, AWorkMode);
  if (info.Level > 0) --info.Level;
}

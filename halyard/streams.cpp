/*
 * Turns request bodies into the component's streams. MakeBodyStream picks a stream for text, a
 * file or a producer. CountedBody wraps one so that each read reports upload progress to its call,
 * and BodyReadFailed looks through that wrapper to see whether a producer threw. A producer stream
 * moves only forward or back to its start, so sending its body again works only when its rewind
 * succeeds.
 */
#include "halyard/streams.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace halyard::detail {

namespace {

// A producer read forward; a seek back to the start asks it to rewind. Of unknown size (-1)
// it is read until it returns 0, and never called again after that without a rewind.
class TProducerStream : public TStream {
 public:
  TProducerStream(Producer aProducer, const Session::Impl* aOwner)
      : FProducer(std::move(aProducer)), FOwner(aOwner) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    // The producer is user code, so the thread is marked as the Session's own: a blocking Session
    // call made from it can then be detected.
    TOwnThread own(FOwner);
    try {
      return ReadOn(Buffer, Count);
    } catch (...) {
      // The flag is set before rethrowing so that BodyReadFailed can tell a producer's failure
      // from any other failed read.
      FFailed = true;
      throw;
    }
  }
  bool Failed() const { return FFailed; }
  int64_t ReadOn(void* Buffer, int64_t Count) {
    const bool known = FProducer.size >= 0;
    int64_t got = 0;
    // With a known size, reading stops there even if the producer has more. With an unknown size,
    // it stops once Count is filled or the producer returns 0.
    while (got < Count && !FEnded && (!known || FPosition < FProducer.size)) {
      const int64_t left = known ? FProducer.size - FPosition : Count - got;
      // For example, with size 10, position 8 and Count 64, left is 2, so the producer is asked
      // for 2 octets.
      const size_t want = static_cast<size_t>(std::min<int64_t>(Count - got, left));
      const size_t n = FProducer.read(static_cast<char*>(Buffer) + got, want);
      // A 0 marks only an unknown-size producer as ended. With a known size the short count is
      // returned, and the next Read asks again.
      if (n == 0) {
        FEnded = !known;
        break;
      }
      // A producer claiming more than want is counted as want, so the position never runs past
      // what was asked for.
      got += static_cast<int64_t>(std::min(n, want));
      FPosition += static_cast<int64_t>(std::min(n, want));
    }
    return got;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    const int64_t to = Origin == soBeginning ? Offset
                       : Origin == soCurrent ? FPosition + Offset
                                             : Size() + Offset;
    if (to == FPosition) return FPosition;
    // The only target reachable is the start, and only when rewind exists and returns true.
    // Clearing FEnded lets an unknown-size producer be read again.
    if (to == 0 && FProducer.rewind && FProducer.rewind()) {
      FPosition = 0;
      FEnded = false;
      return 0;
    }
    return FPosition;  // it cannot move there: the component sees the position unchanged
  }
  int64_t Size() const override { return FProducer.size >= 0 ? FProducer.size : -1; }
  void SetSize(int64_t) override {}

 private:
  Producer FProducer;
  const Session::Impl* FOwner;
  int64_t FPosition = 0;
  bool FEnded = false;
  std::atomic<bool> FFailed{false};
};

// A body as it is read to be sent: the call hears how far it has got.
class TCountedStream : public TStream {
 public:
  TCountedStream(std::shared_ptr<TStream> aInner, TCall& aCall)
      : FInner(std::move(aInner)), FCall(aCall) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    const int64_t n = FInner->Read(Buffer, Count);
    // The inner position after the read is reported, so the total grows over the hop. A read of 0
    // reports nothing.
    if (n > 0) FCall.Uploaded(FInner->Position(), FInner->Size());
    return n;
  }
  int64_t Write(const void* Buffer, int64_t Count) override { return FInner->Write(Buffer, Count); }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    const int64_t at = FInner->Seek(Offset, Origin);
    // The count resets only when the seek actually landed on 0. A refused rewind leaves it
    // unchanged.
    if (Origin == soBeginning && Offset == 0 && at == 0)
      FCall.Uploaded(0, FInner->Size());  // sent again from the start
    return at;
  }
  int64_t Size() const override { return FInner->Size(); }
  void SetSize(int64_t aSize) override { FInner->SetSize(aSize); }
  const TStream* Inner() const { return FInner.get(); }

 private:
  std::shared_ptr<TStream> FInner;
  TCall& FCall;
};

}  // namespace

bool BodyReadFailed(const TStream* aBody) {
  // One counting layer is looked through, which is what CountedBody makes.
  if (auto* counted = dynamic_cast<const TCountedStream*>(aBody)) aBody = counted->Inner();
  auto* p = dynamic_cast<const TProducerStream*>(aBody);
  return p && p->Failed();
}

std::shared_ptr<TStream> CountedBody(std::shared_ptr<TStream> aBody, TCall& aCall) {
  return std::make_shared<TCountedStream>(std::move(aBody), aCall);
}

std::shared_ptr<TStream> MakeBodyStream(Body& aBody, const Session::Impl* aOwner) {
  if (auto* text = std::get_if<std::string>(&aBody))
    return std::make_shared<TSharedTextStream>(std::make_shared<const std::string>(*text));
  if (auto* file = std::get_if<File>(&aBody))
    return std::make_shared<TFileStream>(file->path.string(),
                                         static_cast<uint16_t>(fmOpenRead | fmShareDenyNone));
  if (auto* producer = std::get_if<Producer>(&aBody)) {
    return std::make_shared<TProducerStream>(*producer, aOwner);
  }
  // Any other body alternative gives null, meaning the request has no body.
  return nullptr;
}

}  // namespace halyard::detail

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
    TOwnThread own(FOwner);
    try {
      return ReadOn(Buffer, Count);
    } catch (...) {
      FFailed = true;
      throw;
    }
  }
  bool Failed() const { return FFailed; }
  int64_t ReadOn(void* Buffer, int64_t Count) {
    const bool known = FProducer.size >= 0;
    int64_t got = 0;
    while (got < Count && !FEnded && (!known || FPosition < FProducer.size)) {
      const int64_t left = known ? FProducer.size - FPosition : Count - got;
      const size_t want = static_cast<size_t>(std::min<int64_t>(Count - got, left));
      const size_t n = FProducer.read(static_cast<char*>(Buffer) + got, want);
      if (n == 0) {
        FEnded = !known;
        break;
      }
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

}  // namespace

bool BodyReadFailed(const TStream* aBody) {
  auto* p = dynamic_cast<const TProducerStream*>(aBody);
  return p && p->Failed();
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
  return nullptr;
}

}  // namespace halyard::detail

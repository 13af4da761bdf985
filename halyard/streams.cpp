#include "halyard/streams.h"

#include <algorithm>
#include <cstring>

namespace halyard::detail {

namespace {

// A producer of known size read forward; a seek back to the start asks it to rewind.
class TProducerStream : public TStream {
 public:
  explicit TProducerStream(Producer aProducer) : FProducer(std::move(aProducer)) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    int64_t got = 0;
    while (got < Count && FPosition < FProducer.size) {
      const size_t want =
          static_cast<size_t>(std::min<int64_t>(Count - got, FProducer.size - FPosition));
      const size_t n = FProducer.read(static_cast<char*>(Buffer) + got, want);
      if (n == 0) break;
      got += static_cast<int64_t>(n);
      FPosition += static_cast<int64_t>(n);
    }
    return got;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    const int64_t to = Origin == soBeginning ? Offset
                       : Origin == soCurrent ? FPosition + Offset
                                             : FProducer.size + Offset;
    if (to == FPosition) return FPosition;
    if (to == 0 && FProducer.rewind && FProducer.rewind()) {
      FPosition = 0;
      return 0;
    }
    return FPosition;  // it cannot move there: the component sees the position unchanged
  }
  int64_t Size() const override { return FProducer.size; }
  void SetSize(int64_t) override {}

 private:
  Producer FProducer;
  int64_t FPosition = 0;
};

}  // namespace

std::shared_ptr<TStream> MakeBodyStream(Body& aBody) {
  if (auto* text = std::get_if<std::string>(&aBody))
    return std::make_shared<TSharedTextStream>(std::make_shared<const std::string>(*text));
  if (auto* file = std::get_if<File>(&aBody))
    return std::make_shared<TFileStream>(file->path.string(),
                                         static_cast<uint16_t>(fmOpenRead | fmShareDenyNone));
  if (auto* producer = std::get_if<Producer>(&aBody)) {
    if (producer->size >= 0) return std::make_shared<TProducerStream>(*producer);
    // Without a size (the request needs its content-length) the pieces are gathered first.
    std::string all;
    char buffer[65536];
    for (size_t n; (n = producer->read(buffer, sizeof(buffer))) > 0;) all.append(buffer, n);
    return std::make_shared<TSharedTextStream>(std::make_shared<const std::string>(std::move(all)));
  }
  return nullptr;
}

}  // namespace halyard::detail

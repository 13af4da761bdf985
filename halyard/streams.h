#pragma once
// Request bodies as the component's streams: text in memory, a file read as it is sent, or a
// producer's pieces.
#include <memory>

#include "halyard/session_impl.h"
#include "platform/Classes.h"

namespace halyard::detail {

// The body's stream, or null for none. Raises when a file cannot be opened. A producer is
// called with its thread marked as aOwner's own (see TOwnThread).
std::shared_ptr<TStream> MakeBodyStream(Body& aBody, const Session::Impl* aOwner = nullptr);
// aBody, telling aCall how much of it has been read to be sent (Uploaded); aCall must outlive
// it (the call holds its body stream).
std::shared_ptr<TStream> CountedBody(std::shared_ptr<TStream> aBody, TCall& aCall);
// True when aBody is a producer's stream whose read threw (counted or not).
bool BodyReadFailed(const TStream* aBody);

}  // namespace halyard::detail

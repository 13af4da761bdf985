#pragma once
// Request bodies as the component's streams: text in memory, a file read as it is sent, or a
// producer's pieces.
#include <memory>

#include "halyard/halyard.hpp"
#include "platform/Classes.h"

namespace halyard::detail {

// The body's stream, or null for none. Raises when a file cannot be opened.
std::shared_ptr<TStream> MakeBodyStream(Body& aBody);

}  // namespace halyard::detail

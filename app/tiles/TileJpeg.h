#pragma once
// JPEG decoding for the tile pictures, done by libjpeg while it decodes (scale 1/2 for the
// performance tiles), so no separate resampling step runs.
#include <cstddef>
#include <cstdint>

#include <QImage>

#include "platform/Exception.h"

HALYARD_DECLARE_EXCEPTION(ETileJpegError, Exception);

// Larger pictures are refused before any pixel memory is taken.
constexpr int MaxTileJpegSide = 4096;

// Decodes aSize octets of a JPEG at 1/aScaleDenom (1, 2, 4 or 8) into an RGB picture. Raises
// ETileJpegError with libjpeg's reason for anything that is not a complete JPEG it can read.
QImage DecodeTileJpeg(const uint8_t* aData, size_t aSize, int aScaleDenom = 1);

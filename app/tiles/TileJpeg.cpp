#include "app/tiles/TileJpeg.h"

#include <csetjmp>
#include <cstdio>
#include <string>

#include <jpeglib.h>

namespace {

// libjpeg reports fatal errors through error_exit, which must not return: it jumps back to the
// decode call. Only trivially destructible objects live between setjmp and the jump.
struct TJpegError {
  jpeg_error_mgr Pub;
  std::jmp_buf Jump;
  char Message[JMSG_LENGTH_MAX];
};

void JpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<TJpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->Message);
  std::longjmp(err->Jump, 1);
}

// Warnings (corrupt or truncated data, which libjpeg would paint grey) are fatal here too:
// a damaged tile is reported instead of drawn.
void JpegEmitMessage(j_common_ptr cinfo, int msg_level) {
  if (msg_level < 0) JpegErrorExit(cinfo);
}

// Fills *aImage; false with aErr->Message set on failure.
bool DecodeInto(jpeg_decompress_struct* cinfo, TJpegError* aErr, const uint8_t* aData,
                size_t aSize, int aScaleDenom, QImage* aImage) {
  if (setjmp(aErr->Jump)) return false;
  jpeg_mem_src(cinfo, aData, static_cast<unsigned long>(aSize));
  jpeg_read_header(cinfo, TRUE);
  if (cinfo->image_width > static_cast<JDIMENSION>(MaxTileJpegSide) ||
      cinfo->image_height > static_cast<JDIMENSION>(MaxTileJpegSide)) {
    std::snprintf(aErr->Message, sizeof aErr->Message, "Picture too large (%ux%u)",
                  cinfo->image_width, cinfo->image_height);
    return false;
  }
  cinfo->scale_num = 1;
  cinfo->scale_denom = static_cast<unsigned>(aScaleDenom);
  cinfo->out_color_space = JCS_RGB;
  jpeg_start_decompress(cinfo);
  *aImage = QImage(static_cast<int>(cinfo->output_width), static_cast<int>(cinfo->output_height),
                   QImage::Format_RGB888);
  if (aImage->isNull()) {
    std::snprintf(aErr->Message, sizeof aErr->Message, "Out of memory for the picture");
    return false;
  }
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = aImage->scanLine(static_cast<int>(cinfo->output_scanline));
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

}  // namespace

QImage DecodeTileJpeg(const uint8_t* aData, size_t aSize, int aScaleDenom) {
  if (aScaleDenom != 1 && aScaleDenom != 2 && aScaleDenom != 4 && aScaleDenom != 8)
    throw ETileJpegError("Unsupported JPEG scale 1/" + std::to_string(aScaleDenom));
  if (!aData || aSize == 0) throw ETileJpegError("Empty picture");
  jpeg_decompress_struct cinfo;
  TJpegError err;
  err.Message[0] = '\0';
  cinfo.err = jpeg_std_error(&err.Pub);
  err.Pub.error_exit = JpegErrorExit;
  err.Pub.emit_message = JpegEmitMessage;
  jpeg_create_decompress(&cinfo);
  QImage image;
  const bool ok = DecodeInto(&cinfo, &err, aData, aSize, aScaleDenom, &image);
  jpeg_destroy_decompress(&cinfo);
  if (!ok) throw ETileJpegError(std::string("JPEG: ") + err.Message);
  return image;
}

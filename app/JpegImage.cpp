#include "app/JpegImage.h"

#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

namespace qv {

namespace {

struct TJpegError {
  jpeg_error_mgr Mgr;
  jmp_buf Jump;
};

void LeaveDecoder(j_common_ptr Info) { longjmp(reinterpret_cast<TJpegError*>(Info->err)->Jump, 1); }
void Silent(j_common_ptr) {}

// The largest picture we agree to decode; a forged header must not make us allocate gigabytes.
constexpr unsigned long kMostPixels = 16UL * 1024 * 1024;

// libjpeg reports errors by longjmp. Between the setjmp and the last possible longjmp this
// function holds only C state (the decoder, a malloc'd buffer), so no C++ destructor is ever
// skipped. Returns RGB rows (malloc'd) or nullptr.
unsigned char* DecodeRgb(const unsigned char* Data, unsigned long Size, int* Width, int* Height) {
  jpeg_decompress_struct info;
  TJpegError error;
  unsigned char* volatile pixels = nullptr;
  info.err = jpeg_std_error(&error.Mgr);
  error.Mgr.error_exit = LeaveDecoder;
  error.Mgr.output_message = Silent;
  if (setjmp(error.Jump)) {
    jpeg_destroy_decompress(&info);
    std::free(pixels);
    return nullptr;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, Data, Size);
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;  // greyscale pictures come out as grey RGB
  jpeg_start_decompress(&info);
  const unsigned long pixelCount =
      static_cast<unsigned long>(info.output_width) * info.output_height;
  if (info.output_components != 3 || pixelCount == 0 || pixelCount > kMostPixels) {
    jpeg_destroy_decompress(&info);
    return nullptr;
  }
  const size_t stride = static_cast<size_t>(info.output_width) * 3;
  pixels = static_cast<unsigned char*>(std::malloc(stride * info.output_height));
  if (!pixels) {
    jpeg_destroy_decompress(&info);
    return nullptr;
  }
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels + static_cast<size_t>(info.output_scanline) * stride;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  // A truncated picture is only a warning to libjpeg (it fills the rest with grey); to us it is
  // damaged.
  const bool damaged = error.Mgr.num_warnings != 0;
  *Width = static_cast<int>(info.output_width);
  *Height = static_cast<int>(info.output_height);
  jpeg_destroy_decompress(&info);
  if (damaged) {
    std::free(pixels);
    return nullptr;
  }
  return pixels;
}

}  // namespace

QImage DecodeJpeg(const QByteArray& Bytes) {
  int width = 0, height = 0;
  unsigned char* rgb = DecodeRgb(reinterpret_cast<const unsigned char*>(Bytes.constData()),
                                 static_cast<unsigned long>(Bytes.size()), &width, &height);
  if (!rgb) return QImage();
  QImage image(rgb, width, height, width * 3, QImage::Format_RGB888, std::free, rgb);
  return image.convertToFormat(QImage::Format_RGB32);
}

}  // namespace qv

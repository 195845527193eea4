// Public header. JPEG pictures decoded with libjpeg.
#pragma once

#include <QByteArray>
#include <QImage>

namespace qv {

// The picture in Bytes (colour or greyscale); a null image when Bytes are empty, damaged or
// truncated. Never raises and never ends the program.
QImage DecodeJpeg(const QByteArray& Bytes);

}  // namespace qv

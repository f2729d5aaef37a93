// pipwren-thumbnailer: makes one thumbnail and exits. The app runs it for
// each file, so that a decoder crashing or spinning on a crafted file takes
// down this process and never the window.
//
//   pipwren-thumbnailer image|video MAX_SIDE FILE
//
// Success: exit status 0 and a PNG on standard output. No picture: exit
// status 1 and nothing written. The limits below hold whatever the file.
#include <QBuffer>
#include <QCoreApplication>
#include <QImageWriter>

#include <sys/resource.h>

#include <cstdio>

#include "desktop/thumbnails/thumbnaildecoder.hpp"

namespace {

// Room for a 64-megapixel RGBA decode (256 MB) with the decoder's own
// buffers and FFmpeg's frame pool for a 4K stream; beyond it allocation
// fails and the worker exits without a picture. The address-space limit
// cannot be used under AddressSanitizer, which reserves terabytes.
constexpr rlim_t kAddressSpaceBytes = rlim_t(1536) << 20;
// CPU seconds: the app's wall-clock limit ends the worker first; this one
// holds if the app itself is gone.
constexpr rlim_t kCpuSeconds = 30;
// The largest thumbnail side the cache knows ("large").
constexpr int kMaxSide = 256;

void limit(int resource, rlim_t value) {
  const rlimit r{value, value};
  setrlimit(resource, &r);
}

}  // namespace

int main(int argc, char** argv) {
#if !defined(__SANITIZE_ADDRESS__)
  limit(RLIMIT_AS, kAddressSpaceBytes);
#endif
  limit(RLIMIT_CPU, kCpuSeconds);
  limit(RLIMIT_CORE, 0);
  limit(RLIMIT_FSIZE, 0);  // writes nothing but its pipe
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() != 4) {
    std::fputs("usage: pipwren-thumbnailer image|video MAX_SIDE FILE\n", stderr);
    return 2;
  }
  bool ok = false;
  const int side = args[2].toInt(&ok);
  if (!ok || side <= 0 || side > kMaxSide || (args[1] != u"image" && args[1] != u"video")) return 2;
  const tw::desktop::ThumbnailKind kind =
      args[1] == u"video" ? tw::desktop::ThumbnailKind::video : tw::desktop::ThumbnailKind::image;
  const std::optional<QImage> image = tw::desktop::decodeThumbnail(args[3], kind, side);
  if (!image) return 1;
  QBuffer png;
  png.open(QIODevice::WriteOnly);
  if (!QImageWriter(&png, "png").write(*image)) return 1;
  const QByteArray& bytes = png.data();
  if (std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout) != static_cast<size_t>(bytes.size())) {
    return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

#include "desktop/thumbnails/thumbnaildecoder.hpp"

#include <QFile>
#include <QImageReader>

#include <libffmpegthumbnailer/videothumbnailerc.h>
#include <libheif/heif.h>

#include <algorithm>
#include <array>
#include <memory>

namespace tw::desktop {

namespace {

// Qt refuses to allocate a decoded image above this (MB); a second guard
// behind the pixel caps for a handler that misreports its size.
constexpr int kQtAllocationLimitMB = 300;
// The largest side libheif accepts; larger grids are refused while parsing.
constexpr int kMaxHeifSide = 16384;
// Enough of a file's start to tell a HEIF container from the rest.
constexpr qint64 kSniffBytes = 64;
// Where a video's frame is taken: one second in skips the black or faded
// first frame most clips start with, and stays within "the first seconds".
constexpr char kVideoSeekTime[] = "00:00:01";

QImage fit(const QImage& image, int maxSide) {
  if (image.isNull()) return image;
  if (image.width() <= maxSide && image.height() <= maxSide) return image;
  return image.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

bool looksLikeHeif(const QString& file) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return false;
  const QByteArray head = f.read(kSniffBytes);
  const heif_filetype_result r =
      heif_check_filetype(reinterpret_cast<const uint8_t*>(head.constData()), static_cast<int>(head.size()));
  return r == heif_filetype_yes_supported || r == heif_filetype_maybe;
}

std::optional<QImage> decodeWithQt(const QString& file, int maxSide) {
  QImageReader reader(file);
  reader.setDecideFormatFromContent(true);
  reader.setAutoTransform(true);
  reader.setAllocationLimit(kQtAllocationLimitMB);
  const QSize stored = reader.size();
  if (!stored.isValid() || stored.isEmpty()) return std::nullopt;
  const qint64 pixels = qint64(stored.width()) * stored.height();
  const bool scaled = reader.supportsOption(QImageIOHandler::ScaledSize);
  if (pixels > (scaled ? kMaxScaledSourcePixels : kMaxFullSourcePixels)) return std::nullopt;
  if (scaled && (stored.width() > maxSide || stored.height() > maxSide)) {
    // The size before the orientation is applied, which is what the
    // handler scales.
    reader.setScaledSize(stored.scaled(maxSide, maxSide, Qt::KeepAspectRatio));
  }
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  return fit(image, maxSide);
}

struct HeifDeleter {
  void operator()(heif_context* c) const { heif_context_free(c); }
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
  void operator()(heif_image* i) const { heif_image_release(i); }
};
template <class T>
using HeifPtr = std::unique_ptr<T, HeifDeleter>;

// A stored preview at least as large as wanted, which phones add to their
// photos and which costs a fraction of the full picture to decode.
HeifPtr<heif_image_handle> heifPreview(const heif_image_handle* primary, int maxSide) {
  const int count = heif_image_handle_get_number_of_thumbnails(primary);
  if (count <= 0) return nullptr;
  std::array<heif_item_id, 8> ids{};
  const int listed = heif_image_handle_get_list_of_thumbnail_IDs(primary, ids.data(), static_cast<int>(ids.size()));
  for (int i = 0; i < listed; ++i) {
    heif_image_handle* preview = nullptr;
    if (heif_image_handle_get_thumbnail(primary, ids[i], &preview).code != heif_error_Ok) continue;
    HeifPtr<heif_image_handle> owned(preview);
    if (std::max(heif_image_handle_get_width(preview), heif_image_handle_get_height(preview)) >= maxSide) return owned;
  }
  return nullptr;
}

std::optional<QImage> decodeHeif(const QString& file, int maxSide) {
  HeifPtr<heif_context> ctx(heif_context_alloc());
  if (!ctx) return std::nullopt;
  heif_context_set_maximum_image_size_limit(ctx.get(), kMaxHeifSide);
  if (heif_context_read_from_file(ctx.get(), QFile::encodeName(file).constData(), nullptr).code != heif_error_Ok) {
    return std::nullopt;
  }
  heif_image_handle* primaryRaw = nullptr;
  if (heif_context_get_primary_image_handle(ctx.get(), &primaryRaw).code != heif_error_Ok) return std::nullopt;
  HeifPtr<heif_image_handle> primary(primaryRaw);
  const qint64 pixels = qint64(heif_image_handle_get_width(primaryRaw)) * heif_image_handle_get_height(primaryRaw);
  if (pixels <= 0 || pixels > kMaxFullSourcePixels) return std::nullopt;
  HeifPtr<heif_image_handle> preview = heifPreview(primaryRaw, maxSide);
  heif_image_handle* source = preview ? preview.get() : primaryRaw;
  heif_image* decodedRaw = nullptr;
  // The container's rotation and mirroring are applied while decoding.
  if (heif_decode_image(source, &decodedRaw, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code !=
      heif_error_Ok) {
    return std::nullopt;
  }
  HeifPtr<heif_image> decoded(decodedRaw);
  int stride = 0;
  const uint8_t* data = heif_image_get_plane_readonly(decodedRaw, heif_channel_interleaved, &stride);
  const int width = heif_image_get_width(decodedRaw, heif_channel_interleaved);
  const int height = heif_image_get_height(decodedRaw, heif_channel_interleaved);
  if (data == nullptr || width <= 0 || height <= 0) return std::nullopt;
  // scaled() or copy() detaches from libheif's buffer before it is freed.
  const QImage view(data, width, height, stride, QImage::Format_RGBA8888);
  QImage image = view.width() > maxSide || view.height() > maxSide ? fit(view, maxSide) : view.copy();
  return image;
}

std::optional<QImage> decodeVideo(const QString& file, int maxSide) {
  video_thumbnailer* thumbnailer = video_thumbnailer_create();
  if (thumbnailer == nullptr) return std::nullopt;
  std::array<char, sizeof kVideoSeekTime> seek{};
  std::copy(std::begin(kVideoSeekTime), std::end(kVideoSeekTime), seek.begin());
  thumbnailer->seek_time = seek.data();
  thumbnailer->thumbnail_image_type = Rgb;
  thumbnailer->maintain_aspect_ratio = 1;
  video_thumbnailer_set_size(thumbnailer, maxSide, 0);
  image_data* frame = video_thumbnailer_create_image_data();
  const QByteArray path = QFile::encodeName(file);
  int rc = video_thumbnailer_generate_thumbnail_to_buffer(thumbnailer, path.constData(), frame);
  if (rc != 0) {
    // A clip shorter than the seek time: its first frame.
    thumbnailer->seek_time = nullptr;
    thumbnailer->seek_percentage = 0;
    rc = video_thumbnailer_generate_thumbnail_to_buffer(thumbnailer, path.constData(), frame);
  }
  std::optional<QImage> out;
  if (rc == 0 && frame->image_data_ptr != nullptr && frame->image_data_width > 0 && frame->image_data_height > 0 &&
      frame->image_data_size >= frame->image_data_width * frame->image_data_height * 3) {
    const QImage view(frame->image_data_ptr, frame->image_data_width, frame->image_data_height,
                      frame->image_data_width * 3, QImage::Format_RGB888);
    out = fit(view.copy(), maxSide);
  }
  thumbnailer->seek_time = nullptr;  // not the library's to free
  video_thumbnailer_destroy_image_data(frame);
  video_thumbnailer_destroy(thumbnailer);
  return out;
}

}  // namespace

std::optional<QImage> decodeThumbnail(const QString& file, ThumbnailKind kind, int maxSide) {
  if (maxSide <= 0) return std::nullopt;
  if (kind == ThumbnailKind::video) return decodeVideo(file, maxSide);
  if (looksLikeHeif(file)) return decodeHeif(file, maxSide);
  return decodeWithQt(file, maxSide);
}

}  // namespace tw::desktop

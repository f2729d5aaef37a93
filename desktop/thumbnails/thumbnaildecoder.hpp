// Decoding one stored photo or video into a small picture, for the
// thumbnail cache. This runs only in the short-lived worker process
// (pipwren-thumbnailer): the files come from a phone or a relay and are
// hostile, and the decoders behind these calls (libjpeg, libpng, libwebp,
// libheif, FFmpeg) are the code a crafted file attacks. The worker's
// process limits bound memory and time; the checks here keep honest
// large files cheap and refuse the ones that could only be bombs.
#pragma once

#include <QImage>
#include <QString>

#include <optional>

namespace tw::desktop {

enum class ThumbnailKind { image, video };

// Sources larger than this are refused before any pixel is decoded. Images
// whose format can decode at reduced scale (JPEG: 1/2 .. 1/8 in the DCT)
// may be larger, since only a fraction of their pixels is ever made; a
// 50-megapixel photo costs about 12 MB at 1/2 scale.
inline constexpr qint64 kMaxScaledSourcePixels = 400'000'000;
// Formats decoded at full size (PNG, GIF, WebP, HEIF): 64 megapixels is
// 256 MB of RGBA, the most the worker's memory limit leaves room for.
inline constexpr qint64 kMaxFullSourcePixels = 64'000'000;

// The picture of file scaled to fit a square of side maxSide (never
// enlarged), orientation applied (EXIF for JPEG and the like, the HEIF
// transforms, the video's rotation where the decoder reads it). Videos give
// a frame from their first seconds. Absent when no picture can be made.
std::optional<QImage> decodeThumbnail(const QString& file, ThumbnailKind kind, int maxSide);

}  // namespace tw::desktop

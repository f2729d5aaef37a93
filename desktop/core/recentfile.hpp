// Where a recent row's file lies on this computer, for its thumbnail and
// its open actions.
#pragma once

#include <QString>

#include <optional>

#include "desktop/core/servicestatus.hpp"
#include "desktop/thumbnails/thumbnaildecoder.hpp"

namespace tw::desktop {

// The stored file of record, when the engine named one inside its target
// folder (the app opens nothing else it is handed). Absent for a phone's
// view of the status, which carries no stored paths.
std::optional<QString> storedFileOf(const ServiceStatus& status, const RecentSyncRecord& record);

// What kind of thumbnail a media type gets; absent for kinds shown by
// their symbol alone.
std::optional<ThumbnailKind> thumbnailKindOf(const QString& mediaType);

}  // namespace tw::desktop

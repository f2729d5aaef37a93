// The dashboard's rows: which rows each card holds, each row's label, and
// the text and look of its value, computed from the view model's state
// without any widget. The window only puts these on screen.
#pragma once

#include <QString>

#include <array>

#include "desktop/core/servicestatus.hpp"

namespace tw::desktop {

class ServiceDashboardViewModel;

// Every row of the dashboard, card by card.
enum class DashboardRow {
  // The local-network card.
  serviceState,
  computerName,
  lanAddress,
  pairingCode,
  boundDevice,
  // The remote card.
  remoteSync,
  receivingComputer,
  lastReceive,
  receiveState,
  // The summary card.
  mediaTotal,
  photoCount,
  videoCount,
  otherCount,
  latestSync,
  libraryCheck,
};

inline constexpr std::array kLanRows{DashboardRow::serviceState, DashboardRow::computerName, DashboardRow::lanAddress,
                                     DashboardRow::pairingCode, DashboardRow::boundDevice};
inline constexpr std::array kRemoteRows{DashboardRow::remoteSync, DashboardRow::receivingComputer,
                                        DashboardRow::lastReceive, DashboardRow::receiveState};
inline constexpr std::array kSummaryRows{DashboardRow::mediaTotal, DashboardRow::photoCount, DashboardRow::videoCount,
                                         DashboardRow::otherCount, DashboardRow::latestSync, DashboardRow::libraryCheck};
inline constexpr std::size_t kDashboardRowCount = kLanRows.size() + kRemoteRows.size() + kSummaryRows.size();
static_assert(static_cast<std::size_t>(DashboardRow::libraryCheck) + 1 == kDashboardRowCount,
              "every row is on one card");

// The looks of a row's value. failedTime: the time of a pass that failed.
enum class ValueStyle { plain, green, running, time, failedTime, address, code, chip };

struct RowContent {
  QString text;
  ValueStyle style = ValueStyle::plain;
  bool operator==(const RowContent&) const = default;
};

// What the rows are computed from: the view model's state at one moment.
// status points into the view model (or a test) and must outlive the use.
struct DashboardFacts {
  QString statusText;
  bool isServiceRunning = false;
  bool isSignedIn = false;
  const ServiceStatus* status = nullptr;
  // The LAN address with the engine's port, as the view model gives it.
  QString lanAddressText;

  static DashboardFacts of(const ServiceDashboardViewModel& model);
};

// The caption shown before the value.
QString rowLabel(DashboardRow row);

// The value of row in the state facts describes.
RowContent rowContent(DashboardRow row, const DashboardFacts& facts);

// An engine time (RFC 3339 in UTC) as local time in the system's short
// format; a text that is not such a time is shown as it is.
QString localTimeText(const QString& engineTime);

// A received file's kind by its media type: its symbol and its chip.
enum class MediaKind { photo, video, other };
MediaKind mediaKindOf(const QString& mediaType);
QString mediaKindLabel(MediaKind kind);

}  // namespace tw::desktop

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
  ServiceState,
  ComputerName,
  LanAddress,
  PairingCode,
  BoundDevice,
  // The remote card.
  RemoteSync,
  ReceivingComputer,
  LastReceive,
  ReceiveState,
  // The summary card.
  MediaTotal,
  PhotoCount,
  VideoCount,
  OtherCount,
  LatestSync,
};

inline constexpr std::array kLanRows{DashboardRow::ServiceState, DashboardRow::ComputerName, DashboardRow::LanAddress,
                                     DashboardRow::PairingCode, DashboardRow::BoundDevice};
inline constexpr std::array kRemoteRows{DashboardRow::RemoteSync, DashboardRow::ReceivingComputer,
                                        DashboardRow::LastReceive, DashboardRow::ReceiveState};
inline constexpr std::array kSummaryRows{DashboardRow::MediaTotal, DashboardRow::PhotoCount, DashboardRow::VideoCount,
                                         DashboardRow::OtherCount, DashboardRow::LatestSync};
inline constexpr std::size_t kDashboardRowCount = kLanRows.size() + kRemoteRows.size() + kSummaryRows.size();
static_assert(static_cast<std::size_t>(DashboardRow::LatestSync) + 1 == kDashboardRowCount,
              "every row is on one card");

// The looks of a row's value. failedTime: the time of a pass that failed.
enum class ValueStyle { Plain, Green, Running, Time, FailedTime, Address, Code, Chip };

struct RowContent {
  QString text;
  ValueStyle style = ValueStyle::Plain;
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
enum class MediaKind { Photo, Video, Other };
MediaKind mediaKindOf(const QString& mediaType);
QString mediaKindLabel(MediaKind kind);

}  // namespace tw::desktop

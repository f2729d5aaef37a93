// The keys under which the view model keeps the user's settings. The
// sign-in token is not among them: CloudTokenKeeper keeps it.
#pragma once

#include <QString>

namespace tw::desktop::settingkeys {

inline const QString kTargetDir = QStringLiteral("targetDir");
inline const QString kAdminURLText = QStringLiteral("adminURLText");
inline const QString kCloudBaseURLText = QStringLiteral("cloudBaseURLText");
inline const QString kRemoteEmail = QStringLiteral("remoteEmail");
inline const QString kCloudUserID = QStringLiteral("cloudUserID");
inline const QString kCloudComputerID = QStringLiteral("cloudComputerID");
inline const QString kCloudComputerName = QStringLiteral("cloudComputerName");

}  // namespace tw::desktop::settingkeys

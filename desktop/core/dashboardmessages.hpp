// The wording of the dashboard's status and message lines: the status words,
// what a failed action says before the error's description, the notices, and
// the text of the engine's last cloud receive error. The error values
// themselves, and their descriptions, are in desktoperror.hpp.
#pragma once

#include <QString>

#include "desktop/core/desktoperror.hpp"
#include "desktop/core/servicestatus.hpp"

namespace tw::desktop {

// The status line's words.
inline const QString kNotRunning = QStringLiteral("未运行");
inline const QString kRunning = QStringLiteral("运行中");
inline const QString kStartFailed = QStringLiteral("启动失败");

// The actions whose failure is shown as a fixed prefix and the error's description.
enum class FailedAction { statusRead, codeRequest, remoteSyncSetup, remoteSyncDisable, bindingReset };

QString failureMessage(FailedAction action, const DesktopError& error);

// What could not be opened; its message names the path or address.
enum class OpenTarget { targetDirectory, logDirectory, adminPage, receivedFile, receivedFileFolder };

QString openFailureMessage(OpenTarget target, const QString& where);

// Shown after the phone binding was reset.
QString bindingResetNotice();

// Shown once when the secure store cannot keep the sign-in token.
QString secureStoreUnavailableNotice();
// Shown once when the engine receives from the cloud with its saved sign-in
// while the secure store could not give this app the token.
QString engineKeepsCloudReceiveNotice();

// The refusal to change the relay address while signed in, signing in or pinned.
QString relayAddressLockedMessage();

// The text shown for the engine's last cloud receive error, by its code;
// empty for none.
QString receiveErrorText(CloudReceiveErrorCode code);

}  // namespace tw::desktop

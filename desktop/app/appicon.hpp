// The app's icon for the window and the tray: the icon theme's "org.tidewell.Pipwren"
// when installed, else one drawn here in the app's blue.
#pragma once

#include <QIcon>

namespace tw::desktop {

QIcon appIcon();
// The app icon with a status dot: emerald while the engine runs, grey when not.
QIcon trayIcon(bool engineRunning);

}  // namespace tw::desktop

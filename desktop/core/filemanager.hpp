// Showing a file selected in the desktop's file manager.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

namespace tw::desktop {

class FileManager {
 public:
  virtual ~FileManager() = default;
  // Asks the file manager to show file selected in its folder; done says
  // whether one took the request (false: none answered or it refused).
  virtual void showItem(const QString& file, std::function<void(bool shown)> done) = 0;
};

// org.freedesktop.FileManager1 on the session bus (Nautilus, Dolphin,
// Nemo, Thunar, PCManFM-Qt and others answer it). The call never blocks;
// done runs on the UI thread once the reply or the time-out is in.
class DBusFileManager : public QObject, public FileManager {
 public:
  // A file manager is started by the bus on the first call, which takes a
  // moment; beyond this, the caller's fallback is better than waiting.
  static constexpr int kTimeoutMs = 5000;

  explicit DBusFileManager(QObject* parent = nullptr) : QObject(parent) {}
  void showItem(const QString& file, std::function<void(bool shown)> done) override;
};

}  // namespace tw::desktop

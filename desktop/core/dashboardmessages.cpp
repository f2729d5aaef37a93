/*
 * Maps failed actions, unopenable targets, notices and engine receive error codes to the Chinese
 * text the dashboard shows. The functions hold no state and only build strings, so callers may use
 * them in any order. The switches have no default, which lets a compiler warn about a new
 * enumerator without wording, and the line after each switch covers a value outside the
 * enumeration.
 */
#include "desktop/core/dashboardmessages.hpp"

namespace tw::desktop {

QString failureMessage(FailedAction action, const DesktopError& error) {
  QString prefix;
  switch (action) {
    case FailedAction::statusRead: prefix = QStringLiteral("状态读取失败："); break;
    case FailedAction::codeRequest: prefix = QStringLiteral("验证码获取失败："); break;
    case FailedAction::remoteSyncSetup: prefix = QStringLiteral("远程同步开启失败："); break;
    case FailedAction::remoteSyncDisable: prefix = QStringLiteral("关闭远程同步失败："); break;
    case FailedAction::bindingReset: prefix = QStringLiteral("重置手机绑定失败："); break;
  }
  // For an action outside the enumeration the prefix is still empty, and the error's description
  // stands alone.
  return prefix + error.description();
}

QString openFailureMessage(OpenTarget target, const QString& where) {
  switch (target) {
    case OpenTarget::targetDirectory: return QStringLiteral("无法打开保存目录，请在文件管理器中打开：") + where;
    case OpenTarget::logDirectory: return QStringLiteral("无法打开日志目录，请在文件管理器中打开：") + where;
    case OpenTarget::adminPage: return QStringLiteral("无法打开管理页面，请在浏览器中打开：") + where;
    case OpenTarget::receivedFile: return QStringLiteral("无法打开文件，请在文件管理器中打开：") + where;
    case OpenTarget::receivedFileFolder: return QStringLiteral("无法显示文件所在位置，请在文件管理器中打开：") + where;
  }
  // Without matching wording the bare path or address is still shown, so the user can open it by
  // hand.
  return where;
}

QString bindingResetNotice() { return QStringLiteral("手机绑定已重置。请在手机端重新输入配对码连接。"); }

QString secureStoreUnavailableNotice() {
  return QStringLiteral("系统安全存储不可用：本次登录只在应用运行期间有效，退出后不会被记住。");
}

QString engineKeepsCloudReceiveNotice() {
  return QStringLiteral("系统安全存储不可用，应用退出后无法保持登录。远程同步仍由电脑服务开启，可在此关闭。");
}

QString relayAddressLockedMessage() { return QStringLiteral("当前不能更改中转服务地址。"); }

QString receiveErrorText(CloudReceiveErrorCode code) {
  switch (code) {
    case CloudReceiveErrorCode::none: return {};
    case CloudReceiveErrorCode::computerUnknown: return QStringLiteral("正在重新绑定这台电脑，请重启服务后再试。");
    case CloudReceiveErrorCode::unreachable: return QStringLiteral("暂时无法连接远程同步服务。");
    case CloudReceiveErrorCode::failed: return QStringLiteral("接收暂时不可用。");
  }
  // A code outside the enumeration reads like the general failure, never like the empty text of
  // none.
  return QStringLiteral("接收暂时不可用。");
}

}  // namespace tw::desktop

/*
 * Turns a DesktopError into the Chinese text the user sees, from its kind and, for some kinds, the
 * text or status code it carries.
 */
#include "desktop/core/desktoperror.hpp"

namespace tw::desktop {

QString DesktopError::description() const {
  switch (kind_) {
    case Kind::executableMissing:
      return QStringLiteral("服务程序不存在，请先构建电脑服务端。");
    case Kind::cloudReceiveDisableFailed:
      // An empty detail gets a full sentence of its own, so the message does not end in a bare
      // colon.
      return text_.isEmpty() ? QStringLiteral("关闭远程同步失败，请重试。")
                             : QStringLiteral("关闭远程同步失败，请重试：") + text_;
    case Kind::resetBindingFailed:
      return text_.isEmpty() ? QStringLiteral("重置手机绑定失败，请重试。")
                             : QStringLiteral("重置手机绑定失败，请重试：") + text_;
    case Kind::platform:
    case Kind::decoding:
    case Kind::cloudServer:
      return text_;
    case Kind::cancelled:
      return QStringLiteral("已取消。");
    case Kind::serviceInvalidResponse:
      return QStringLiteral("电脑服务响应无效。");
    case Kind::cloudUnexpectedStatusCode:
      return QStringLiteral("Cloud HTTP 状态码异常：") + QString::number(code_) + QStringLiteral("。");
    case Kind::cloudInvalidURL:
      return QStringLiteral("Cloud 地址无效。");
    case Kind::cloudInvalidResponse:
      return QStringLiteral("Cloud 响应无效。");
    case Kind::receiverNotActive:
      return text_.isEmpty() ? QStringLiteral("电脑接收端未激活，请重试。")
                             : QStringLiteral("电脑接收端未激活：") + text_;
    case Kind::targetDirectoryRequired:
      return QStringLiteral("请先选择电脑保存位置。");
  }
  // The switch has no default, so a compiler with that warning on can name a Kind left out of it.
  return text_;
}

}  // namespace tw::desktop

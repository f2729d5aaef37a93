#include "desktop/core/desktoperror.hpp"

namespace tw::desktop {

QString DesktopError::description() const {
  switch (kind_) {
    case Kind::ExecutableMissing:
      return QStringLiteral("服务程序不存在，请先构建电脑服务端。");
    case Kind::CloudReceiveDisableFailed:
      return text_.isEmpty() ? QStringLiteral("关闭远程同步失败，请重试。")
                             : QStringLiteral("关闭远程同步失败，请重试：") + text_;
    case Kind::ResetBindingFailed:
      return text_.isEmpty() ? QStringLiteral("重置手机绑定失败，请重试。")
                             : QStringLiteral("重置手机绑定失败，请重试：") + text_;
    case Kind::Platform:
    case Kind::Decoding:
    case Kind::CloudServer:
      return text_;
    case Kind::ServiceInvalidResponse:
      // The engine client's one case has no text of its own; the user sees
      // the generic text for an error without a description.
      return QStringLiteral("The operation couldn’t be completed. (ServiceAPIClientError error 0.)");
    case Kind::CloudUnexpectedStatusCode:
      return QStringLiteral("Cloud HTTP 状态码异常：") + QString::number(code_) + QStringLiteral("。");
    case Kind::CloudInvalidURL:
      return QStringLiteral("Cloud 地址无效。");
    case Kind::CloudInvalidResponse:
      return QStringLiteral("Cloud 响应无效。");
    case Kind::ReceiverNotActive:
      return text_.isEmpty() ? QStringLiteral("电脑接收端未激活，请重试。")
                             : QStringLiteral("电脑接收端未激活：") + text_;
    case Kind::TargetDirectoryRequired:
      return QStringLiteral("请先选择电脑保存位置。");
  }
  return text_;
}

}  // namespace tw::desktop

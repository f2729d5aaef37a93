// The administration page for a browser on this computer, and its reset form.
#include <string>

#include "pc/auth/auth.hpp"
#include "pc/index/index.hpp"
#include "pc/logging/logging.hpp"
#include "pc/runtime/runtime.hpp"
#include "pc/server/server.hpp"

namespace tw::server {

namespace {

// Escapes the characters that matter in HTML text and in quoted attributes; other bytes, UTF-8
// sequences included, pass unchanged. Each value must go through here exactly once, since a second
// pass would escape the ampersands the first one wrote.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// What renderAdminPage puts into the page. The strings go in as markup without further escaping,
// so whoever fills a slot must escape text that comes from elsewhere.
struct AdminSlots {
  std::string Notes, ComputerName, ServiceName, LANAddress, PublicAddress, TargetDir, PairingCode, BoundPhone;
  std::int64_t MediaCount = 0;
  std::string LogDir;
  std::string LibraryCheck;  // markup, values escaped; no row when empty
  bool LibraryCheckAlert = false;
  bool Bound = false;
};

// The library check's row: progress while one runs, then the last result
// with its problem files.
void fillLibraryCheck(const LibraryCheckSnapshot& c, AdminSlots& s) {
  std::string& h = s.LibraryCheck;
  // The line break separates the progress from the last result, which is appended to the same cell
  // below.
  if (c.Running) h = "校验中：已检查 " + std::to_string(c.Checked) + " / " + std::to_string(c.Total) + "<br>";
  // Without a finished check the cell holds the progress alone, or says that none has been made;
  // the alert stays off.
  if (!c.Last) {
    if (!c.Running) h = "尚未校验";
    return;
  }
  const index::LibraryCheck& l = *c.Last;
  h += htmlEscape(l.FinishedAt) + " 完好 " + std::to_string(l.Intact) + "，已变化 " + std::to_string(l.Changed) +
       "，缺失 " + std::to_string(l.Missing) + "，无法读取 " + std::to_string(l.Unreadable) + "，未索引 " +
       std::to_string(l.Unindexed);
  static constexpr std::pair<const char*, const char*> kLabels[] = {
      {"changed", "已变化"}, {"missing", "缺失"}, {"unreadable", "无法读取"}, {"unindexed", "未索引"}};
  for (const index::CheckProblem& p : l.Problems) {
    // A Kind that the table does not know is shown as it stands, which is why the label is escaped
    // below as well.
    const char* label = p.Kind.c_str();
    for (const auto& [kind, zh] : kLabels) {
      if (p.Kind == kind) label = zh;
    }
    h += "<br>" + htmlEscape(label) + "：" + htmlEscape(p.Name);
  }
  // Unindexed files do not raise the alert: with 0 changed, 0 missing, 0 unreadable and 5
  // unindexed the sum is 0, and the row keeps its plain look.
  s.LibraryCheckAlert = l.Changed + l.Missing + l.Unreadable > 0;
}

// Builds the page from top to bottom in one string. It escapes nothing itself and relies on the
// slots being ready as markup.
std::string renderAdminPage(const AdminSlots& s) {
  std::string h;
  h.reserve(4096);
  h += R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>同步服务状态</title>
<style>
body { font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif; margin: 0; background: #f7f8fb; color: #1f2937; }
main { max-width: 760px; margin: 0 auto; padding: 32px 18px; }
.card { background: #fff; border: 1px solid #d1d5db; border-radius: 16px; padding: 20px; box-shadow: 0 8px 24px rgba(15, 23, 42, 0.08); }
dl { display: grid; grid-template-columns: 150px 1fr; gap: 10px; }
dt { color: #6b7280; }
dd { margin: 0; word-break: break-all; }
.code { font-size: 28px; font-weight: 700; letter-spacing: 4px; }
.success { color: #059669; }
.alert { color: #b91c1c; background: #fee2e2; border: 1px solid #fecaca; border-radius: 10px; padding: 10px 12px; }
button { padding: 10px 14px; border-radius: 10px; border: 1px solid #9ca3af; background: #fff; }
</style>
</head>
<body>
<main>
<section class="card">
<h1>手机同步服务</h1>
)";
  h += s.Notes;
  h += "<dl>\n";
  // Adds one label and value pair to the list. Both go in raw; cls, when given, becomes the class
  // of the value's cell and must match a style above.
  const auto row = [&h](const char* label, const std::string& value, const char* cls = nullptr) {
    h += "<dt>";
    h += label;
    h += cls != nullptr ? std::string("</dt><dd class=\"") + cls + "\">" : std::string("</dt><dd>");
    h += value;
    h += "</dd>\n";
  };
  row("状态", "运行中");
  row("电脑名", s.ComputerName);
  row("局域网名称", s.ServiceName);
  row("局域网 IP", s.LANAddress);
  row("公网 IP", s.PublicAddress);
  row("保存目录", s.TargetDir);
  row("配对码", s.PairingCode, "code");
  row("绑定手机", s.BoundPhone);
  row("累计已保存文件数", std::to_string(s.MediaCount));
  // The slot stays empty when the server was given no LibraryCheckStatus function, and then the
  // row is left out.
  if (!s.LibraryCheck.empty()) row("资料库校验", s.LibraryCheck, s.LibraryCheckAlert ? "alert" : nullptr);
  row("日志路径", s.LogDir);
  h += "</dl>\n";
  h += R"(<form method="post" action="/admin/reset-binding" onsubmit="return confirm('确认重置目录绑定吗？旧手机 token 将立即失效。');">
<button type="submit")";
  // The button's tag is still open here, so the attribute lands inside it; the next literal begins
  // with the bracket that closes it. With no binding there is nothing to reset.
  if (!s.Bound) h += " disabled";
  h += R"(>重置目录绑定</button>
</form>
</section>
</main>
</body>
</html>
)";
  return h;
}

}  // namespace

// Answers the page request in a fixed order: the caller is checked first, then the method, and
// only then is the view logged and the page filled and rendered.
Response Server::handleAdmin(Request& req) {
  // A foreign page's script may not make the page be viewed (and logged)
  // either: its Origin is checked as a POST's is.
  if (!isLoopback(req.Peer()) || !sameOriginLoopback(req, true)) return Response::Text(403, "Forbidden");
  // Comes after the caller check, so a caller from elsewhere gets 403 whatever method it uses.
  if (req.Method() != "GET") return Response::Text(400, "Bad Request");
  // Requests refused above return before this, so they leave no AdminViewed event.
  logging::WriteEvent(deps_.Logger,
                      logging::AdminViewed({.RequestID = req.RequestID, .ClientIP = clientIP(req.Peer())}));
  AdminSlots s;
  // Two layers are tested: whether the index could be read, and whether it holds a binding. If
  // either fails, the page says unbound and the reset button is disabled.
  if (auto binding = deps_.Index->Binding(); binding && *binding) {
    s.Bound = true;
    s.BoundPhone = htmlEscape((*binding)->DeviceName + " (" + (*binding)->DeviceID + ")");
  } else {
    s.BoundPhone = "未绑定";
  }
  // The kept summary's total: the same number as a count of the rows, without
  // reading them all.
  s.MediaCount = deps_.Index->SyncSummary().value_or(index::SyncSummary{}).TotalCount;
  if (deps_.LibraryCheckStatus) fillLibraryCheck(deps_.LibraryCheckStatus(), s);
  // An unusable target directory adds a note instead of failing the request, so the page can still
  // be read while the disk is away. Notes are appended, as this one and the reset note can appear
  // together.
  if (auto st = runtime::ValidateTargetDir(deps_.TargetDir); !st) {
    s.Notes += "<p class=\"alert\">保存目录异常：" + htmlEscape(st.error().Text()) + "。请检查硬盘是否已连接并允许写入。</p>\n";
  }
  // The query value is only compared, not copied into the page, so it needs no escaping.
  if (req.QueryParam("reset") == "success") s.Notes += "<p class=\"success\">目录绑定已重置。</p>\n";
  s.ComputerName = htmlEscape(deps_.ComputerName);
  s.ServiceName = htmlEscape(deps_.ServiceName);
  const HostAddresses where = addresses();
  s.LANAddress = htmlEscape(where.LAN);
  s.PublicAddress = htmlEscape(where.Public);
  s.TargetDir = htmlEscape(deps_.TargetDir);
  s.PairingCode = htmlEscape(deps_.AuthManager->PairingCode());
  s.LogDir = htmlEscape(deps_.LogDir);

  Response r;
  r.Status = 200;
  // Both headers keep the page out of frames, so another site cannot embed it and draw clicks onto
  // the reset button. X-Frame-Options serves browsers that do not know frame-ancestors.
  r.Headers = {{"Content-Type", "text/html; charset=utf-8"},
               {"X-Frame-Options", "DENY"},
               {"Content-Security-Policy", "frame-ancestors 'none'"}};
  r.Body = renderAdminPage(s);
  return r;
}

}  // namespace tw::server

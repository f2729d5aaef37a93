/*
 * Polls at start for a target directory that is not there yet, and finds the service unit of the
 * process recorded in a directory's lock file.
 */
#include "pc/runtime/target_wait.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "common/fsutil.hpp"
#include "common/text.hpp"
#include "pc/runtime/runtime.hpp"

namespace tw::runtime {

namespace {

// The lock file holds the holder's process id and a newline.
constexpr std::size_t kMaxLockFile = 64;

}  // namespace

bool TargetMissing(const std::string& dir) {
  struct stat st{};
  // Only ENOENT counts as missing. Another stat failure, such as EACCES, gives false, so
  // WaitForTarget does not wait on it.
  return ::stat(dir.c_str(), &st) != 0 && errno == ENOENT;
}

void WaitForTarget(const std::string& dir, const ServiceManager& manager, std::ostream& err) {
  if (!TargetMissing(dir)) return;
  err << "保存目录不存在，等待它出现（如移动硬盘尚未挂载） / Target directory does not exist, waiting for it "
         "(a disk not mounted yet?): "
      << dir << "\n"
      << std::flush;
  manager.Ready("等待保存目录 / Waiting for target directory: " + dir);
  while (TargetMissing(dir)) std::this_thread::sleep_for(kTargetPollInterval);
}

std::optional<std::string> LockHolderUnit(const std::string& dir) {
  auto text = ReadFile(JoinPath(TempDir(dir), kLockFileName), kMaxLockFile);
  if (!text) return std::nullopt;
  const std::string_view pid = TrimSpace(*text);
  // Digits only and at most ten of them, so stoll below can neither reject the text nor overflow.
  // An empty file, "-1" or "12a" gives no unit.
  if (pid.empty() || pid.size() > 10 || pid.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return ServiceManager::UnitOf(static_cast<pid_t>(std::stoll(std::string(pid))));
}

}  // namespace tw::runtime

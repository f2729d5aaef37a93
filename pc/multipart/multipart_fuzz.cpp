// Parses arbitrary bytes as a multipart body with the boundary "XyZ", once in
// one piece and once cut into pieces at points taken from the input, and
// checks that both parses report the same parts, content and outcome, that
// the events come in a valid order and that no part's content is larger than
// the body. The input is also read as a Content-Type header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pc/multipart/multipart.hpp"

namespace {

using tw::Status;
namespace mp = tw::multipart;

class Recorder : public mp::Handler {
 public:
  explicit Recorder(std::size_t bodySize) : bodySize_(bodySize) {}
  std::string Log;  // the events; data pieces are joined

  Status OnPartBegin(const mp::PartHeaders& h) override {
    if (inPart_ || h.Name.empty()) std::abort();
    inPart_ = true;
    partBytes_ = 0;
    Log += "\nbegin " + h.Name + "|" + h.Filename + "|" + (h.IsFile ? "1" : "0") + "|" + h.ContentType + "\n";
    return {};
  }
  Status OnPartData(std::span<const char> data) override {
    if (!inPart_ || data.empty()) std::abort();
    partBytes_ += data.size();
    if (partBytes_ > bodySize_) std::abort();
    Log.append(data.data(), data.size());
    return {};
  }
  Status OnPartEnd() override {
    if (!inPart_) std::abort();
    inPart_ = false;
    Log += "\nend\n";
    return {};
  }

 private:
  std::size_t bodySize_;
  bool inPart_ = false;
  std::size_t partBytes_ = 0;
};

struct Outcome {
  std::string Log;
  std::string Error;
};

Outcome parse(std::string_view body, const std::vector<std::size_t>& sizes) {
  constexpr mp::Limits limits{.MaxHeaderBytes = 512, .MaxParts = 16, .MaxPreambleBytes = 1024};
  Recorder rec(body.size());
  mp::Parser parser("XyZ", limits, rec);
  Outcome out;
  std::size_t at = 0;
  auto feed = [&](std::size_t len) {
    auto st = parser.Feed(body.substr(at, len));
    at += len;
    if (!st) out.Error = st.error().Text();
    return st.has_value();
  };
  bool ok = true;
  for (std::size_t size : sizes) {
    if (!ok || at >= body.size()) break;
    ok = feed(std::min(size, body.size() - at));
  }
  if (ok) ok = feed(body.size() - at);
  if (ok) {
    if (auto st = parser.Finish(); !st) out.Error = st.error().Text();
  }
  if (!out.Error.empty()) {
    // A failed parser stays failed and calls nothing more.
    const std::string logged = rec.Log;
    if (parser.Feed(std::string_view("--XyZ--")).has_value() || parser.Finish().has_value()) std::abort();
    if (rec.Log != logged) std::abort();
  }
  out.Log = std::move(rec.Log);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto boundary = mp::BoundaryFromContentType(input)) {
    if (boundary->empty() || boundary->size() > mp::kMaxBoundary) std::abort();
  }

  // First byte: how many cut sizes follow (0 to 15), one byte each.
  if (input.empty()) return 0;
  const std::size_t count = static_cast<unsigned char>(input[0]) % 16;
  if (input.size() < 1 + count) return 0;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < count; ++i) sizes.push_back(static_cast<unsigned char>(input[1 + i]));
  const std::string_view body = input.substr(1 + count);

  const Outcome whole = parse(body, {});
  const Outcome cut = parse(body, sizes);
  if (whole.Log != cut.Log || whole.Error != cut.Error) std::abort();
  return 0;
}

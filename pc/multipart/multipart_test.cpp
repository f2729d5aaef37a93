#include "pc/multipart/multipart.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tw::multipart {
namespace {

using namespace std::string_literals;

constexpr std::string_view kBoundary = "XyZ";

// Records the events as text; consecutive data pieces are joined, so that
// the record does not depend on how the body was cut into feeds.
class Recorder : public Handler {
 public:
  std::vector<std::string> events;

  Status onPartBegin(const PartHeaders& h) override {
    events.push_back("begin name=" + h.name + " file=" + (h.isFile ? "1" : "0") + " filename=" + h.filename +
                     " type=" + h.contentType);
    inPart_ = true;
    return {};
  }
  Status onPartData(std::span<const char> data) override {
    EXPECT_TRUE(inPart_);
    EXPECT_FALSE(data.empty());
    if (events.empty() || !events.back().starts_with("data:")) events.emplace_back("data:");
    events.back().append(data.data(), data.size());
    return {};
  }
  Status onPartEnd() override {
    EXPECT_TRUE(inPart_);
    inPart_ = false;
    events.emplace_back("end");
    return {};
  }

 private:
  bool inPart_ = false;
};

struct Outcome {
  std::vector<std::string> events;
  std::optional<Error> error;
};

// Feeds body cut at the given ascending positions, then finishes.
Outcome parse(std::string_view body, const std::vector<std::size_t>& cuts = {}, Limits limits = {},
              std::string_view boundary = kBoundary) {
  Recorder rec;
  Parser parser{std::string(boundary), limits, rec};
  Outcome out;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(body.size());
  for (const std::size_t to : ends) {
    if (auto st = parser.feed(body.substr(from, to - from)); !st) {
      out.error = st.error();
      break;
    }
    from = to;
  }
  if (!out.error) {
    if (auto st = parser.finish(); !st) out.error = st.error();
  }
  out.events = std::move(rec.events);
  return out;
}

std::string part(std::string_view disposition, std::string_view content, std::string_view extraHeaders = "") {
  std::string s = "--XyZ\r\nContent-Disposition: ";
  s.append(disposition).append("\r\n").append(extraHeaders).append("\r\n").append(content).append("\r\n");
  return s;
}

std::string fileBody(std::string_view content) {
  return part(R"(form-data; name="file"; filename="a.bin")", content) + "--XyZ--\r\n";
}

const std::string kBegin = "begin name=file file=1 filename=a.bin type=";

std::vector<std::string> fileEvents(std::string_view content) {
  if (content.empty()) return {kBegin, "end"};
  return {kBegin, "data:" + std::string(content), "end"};
}

// Bodies whose parse must not depend on where they are cut.
std::vector<std::string> sampleBodies() {
  return {
      part(R"(form-data; name="sha256")", "abc") + part(R"(form-data; name="file"; filename="IMG 1.jpg")",
                                                         "\x01\x02\r\n--X\r\n\r", "Content-Type: image/jpeg\r\n") +
          "--XyZ--\r\n",
      "preamble\r\n--XyZ\r\n" + std::string("Content-Disposition: form-data; name=a\r\n\r\n\r\n--XyZ--epilogue"),
      "--XyZ\nContent-Disposition: form-data; name=a\n\nhello\n--XyZ\nContent-Disposition: form-data; "
      "name=b\n\n\n\n--XyZ--\n",
      "--XyZ \t\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--XyZ\t\r\nContent-Disposition: "
      "form-data; name=b\r\n\r\n--XyZ-- \r\n",
      fileBody("\r\n--XyQ\r\n--XyZa\r\n--XyZ-x\n--Xy\r\r\n\n--\r--XyZ\r"),
  };
}

TEST(Boundary, FromContentType) {
  const std::string seventy(70, 'b');
  const struct {
    std::string contentType;
    std::optional<std::string> boundary;  // nullopt: ErrNotMultipart
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; BOUNDARY=\"a b:c?=/\"", "a b:c?=/"},
      {"multipart/form-data;boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW", "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {"multipart/form-data; x=\"q\\\"uo;ted\"; boundary=abc", "abc"},
      {"multipart/form-data; boundary = abc ;", "abc"},
      {"multipart/form-data; boundary=" + seventy, seventy},
      {"", std::nullopt},
      {"application/json", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=" + seventy + "b", std::nullopt},
      {"multipart/form-data; boundary=\"abc \"", std::nullopt},
      {"multipart/form-data; boundary=\"a@b\"", std::nullopt},
      {"multipart/form-data; boundary=\"a\\\\b\"", std::nullopt},
      {"multipart/form-data; boundary=abc; boundary=def", std::nullopt},
      {"multipart/form-data; boundary=abc; Boundary=abc", std::nullopt},
      {"multipart/form-data; boundary=\"abc", std::nullopt},
      {"multipart/form-data boundary=abc", std::nullopt},
      {"multipart/; boundary=abc", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = boundaryFromContentType(c.contentType);
    if (c.boundary) {
      ASSERT_TRUE(got.has_value()) << c.contentType << ": " << got.error().text();
      EXPECT_EQ(*got, *c.boundary);
    } else {
      ASSERT_FALSE(got.has_value()) << c.contentType;
      EXPECT_TRUE(is(got.error(), ErrNotMultipart)) << got.error().text();
    }
  }
}

TEST(Parser, PartOrders) {
  const std::string file = part(R"(form-data; name="file"; filename="IMG 1.jpg")", "JPEG\r\nDATA",
                                "Content-Type: image/jpeg\r\n");
  const std::string fields = part(R"(form-data; name="file_size")", "10") + part(R"(form-data; name="sha256")", "");
  const std::vector<std::string> fileEv = {"begin name=file file=1 filename=IMG 1.jpg type=image/jpeg",
                                           "data:JPEG\r\nDATA", "end"};
  const std::vector<std::string> fieldEv = {"begin name=file_size file=0 filename= type=", "data:10", "end",
                                            "begin name=sha256 file=0 filename= type=", "end"};

  const Outcome before = parse(fields + file + "--XyZ--\r\n");
  ASSERT_FALSE(before.error) << before.error->text();
  std::vector<std::string> want = fieldEv;
  want.insert(want.end(), fileEv.begin(), fileEv.end());
  EXPECT_EQ(before.events, want);

  const Outcome after = parse(file + fields + "--XyZ--\r\n");
  ASSERT_FALSE(after.error) << after.error->text();
  want = fileEv;
  want.insert(want.end(), fieldEv.begin(), fieldEv.end());
  EXPECT_EQ(after.events, want);
}

TEST(Parser, CutsDoNotChangeEvents) {
  std::mt19937 rng(7);
  for (const std::string& body : sampleBodies()) {
    const Outcome whole = parse(body);
    ASSERT_FALSE(whole.error) << body << ": " << whole.error->text();
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
      const Outcome two = parse(body, {cut});
      ASSERT_FALSE(two.error) << "cut " << cut << ": " << two.error->text();
      ASSERT_EQ(two.events, whole.events) << "cut " << cut << " of " << body;
    }
    for (int round = 0; round < 200; ++round) {
      std::vector<std::size_t> cuts;
      for (std::size_t at = rng() % 8; at < body.size(); at += rng() % 8) cuts.push_back(at);
      const Outcome many = parse(body, cuts);
      ASSERT_FALSE(many.error) << many.error->text();
      ASSERT_EQ(many.events, whole.events) << body;
    }
  }
}

TEST(Parser, ContentThatLooksLikeADelimiter) {
  const std::string cases[] = {
      "a\r\n--XyQ b",            // a prefix of the boundary, then something else
      "abc\r\n--Xy",             // a prefix right before the real delimiter
      "abc--XyZ\r\nmore",        // the boundary without a line end before it
      "\r\n--XyZa",              // the boundary continued by another character
      "\r\n--XyZ-x",             // one dash is not a closing delimiter
      "x\n--XyZ_",               // the same after a bare LF
      "abc\r",                   // a CR right before the delimiter's CRLF
      "abc\n",                   // an LF right before it
      "\r\n",                    // nothing but a line end
      "\r\r\n\n-\r\n--\r\n--X",  // runs of partial matches
      "-XyZ\r\n",
  };
  for (const std::string& content : cases) {
    const std::string body = fileBody(content);
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
      const Outcome out = parse(body, {cut});
      ASSERT_FALSE(out.error) << content << ": " << out.error->text();
      ASSERT_EQ(out.events, fileEvents(content)) << "cut " << cut;
    }
  }
}

TEST(Parser, RandomContentSurvivesRandomCuts) {
  std::mt19937 rng(11);
  const std::string_view alphabet = "\r\n-XyZa";
  for (int round = 0; round < 300; ++round) {
    std::string content;
    do {
      content.clear();
      const std::size_t len = rng() % 200;
      for (std::size_t i = 0; i < len; ++i) content += alphabet[rng() % alphabet.size()];
    } while (content.find("\n--XyZ") != std::string::npos || content.starts_with("--XyZ"));
    const std::string body = fileBody(content) + "epilogue\r\n--XyZ\r\n";
    std::vector<std::size_t> cuts;
    for (std::size_t at = rng() % 12; at < body.size(); at += 1 + rng() % 12) cuts.push_back(at);
    const Outcome out = parse(body, cuts);
    ASSERT_FALSE(out.error) << out.error->text();
    ASSERT_EQ(out.events, fileEvents(content));
  }
}

TEST(Parser, LineEndsPaddingPreambleEpilogue) {
  const std::string a = "begin name=a file=0 filename= type=";
  const std::string b = "begin name=b file=0 filename= type=";
  const struct {
    std::string body;
    std::vector<std::string> events;
  } cases[] = {
      {"--XyZ\nContent-Disposition: form-data; name=a\n\nhello\n--XyZ\nContent-Disposition: form-data; "
       "name=b\n\nworld\n--XyZ--\n",
       {a, "data:hello", "end", b, "data:world", "end"}},
      // In a body with bare LFs, a CR before the delimiter's LF is still not content.
      {"--XyZ\nContent-Disposition: form-data; name=a\r\n\nx\r\n--XyZ--", {a, "data:x", "end"}},
      {"--XyZ \t \r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--XyZ  \r\n"
       "Content-Disposition: form-data; name=b\r\n\r\ny\r\n--XyZ-- \r\n",
       {a, "data:x", "end", b, "data:y", "end"}},
      {"This is a preamble.\r\n--XyZ-ish line\r\n--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n"
       "--XyZ--\r\nepilogue\r\n--XyZ\r\nContent-Disposition: form-data; name=b\r\n\r\ny\r\n--XyZ--\r\n",
       {a, "data:x", "end"}},
      {"\r\n--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--XyZ--", {a, "data:x", "end"}},
      {"--XyZ--", {}},
  };
  for (const auto& c : cases) {
    const Outcome out = parse(c.body);
    ASSERT_FALSE(out.error) << c.body << ": " << out.error->text();
    EXPECT_EQ(out.events, c.events) << c.body;
  }
}

TEST(Parser, EmptyParts) {
  // The usual empty content, and a delimiter directly after the header block.
  for (const std::string& body : {fileBody(""),
                                 std::string("--XyZ\r\nContent-Disposition: form-data; name=\"file\"; "
                                             "filename=\"a.bin\"\r\n\r\n--XyZ--")}) {
    const Outcome out = parse(body);
    ASSERT_FALSE(out.error) << out.error->text();
    EXPECT_EQ(out.events, fileEvents("")) << body;
  }
}

TEST(Parser, PartHeaders) {
  const struct {
    std::string headers;  // the whole header block, without the empty line
    std::string name;
    std::string filename;
    bool isFile;
    std::string contentType;
  } cases[] = {
      {R"(Content-Disposition: form-data; name="file"; filename="IMG 1.jpg")", "file", "IMG 1.jpg", true, ""},
      {"content-DISPOSITION:form-data;name=file;filename=a.jpg\r\nCONTENT-TYPE:  image/heic ", "file", "a.jpg",
       true, "image/heic"},
      {R"(Content-Disposition: FORM-DATA; NAME="f"; FileName="x")", "f", "x", true, ""},
      {R"(Content-Disposition: form-data; name="file"; filename="C:\Users\me\a.jpg")", "file",
       R"(C:\Users\me\a.jpg)", true, ""},
      {R"(Content-Disposition: form-data; name="file"; filename="say \"hi\" \\o/.jpg")", "file",
       R"(say "hi" \o/.jpg)", true, ""},
      {"Content-Disposition: form-data; name=\"file\"; filename=\"\xE5\x9B\xBE.jpg\"", "file", "\xE5\x9B\xBE.jpg",
       true, ""},
      {"Content-Disposition: form-data; name=\"file\"; filename=\"a.jpg\"; filename*=UTF-8''%E5%9B%BE%20.jpg", "file",
       "\xE5\x9B\xBE .jpg", true, ""},
      {"Content-Disposition: form-data; name=\"file\"; filename*=utf-8'en'caf%C3%A9.jpg", "file", "caf\xC3\xA9.jpg",
       true, ""},
      {"Content-Disposition: form-data; name=\"file\"; filename*=\"iso-8859-1''caf%E9.jpg\"", "file",
       "caf\xC3\xA9.jpg", true, ""},
      {R"(Content-Disposition: form-data; name="file"; filename="")", "file", "", true, ""},
      {"Content-Disposition: form-data; name=\"sha256\"\r\nX-Other: y\r\nContent-Transfer-Encoding: binary",
       "sha256", "", false, ""},
  };
  for (const auto& c : cases) {
    const Outcome out = parse("--XyZ\r\n" + c.headers + "\r\n\r\nv\r\n--XyZ--");
    ASSERT_FALSE(out.error) << c.headers << ": " << out.error->text();
    const std::string begin = "begin name=" + c.name + " file=" + (c.isFile ? "1" : "0") + " filename=" +
                              c.filename + " type=" + c.contentType;
    EXPECT_EQ(out.events, (std::vector<std::string>{begin, "data:v", "end"})) << c.headers;
  }
}

TEST(Parser, MalformedBodies) {
  const std::string okPart = part("form-data; name=a", "x");
  const auto withHeaders = [](std::string_view headers) { return "--XyZ\r\n" + std::string(headers) + "\r\n\r\nx\r\n--XyZ--"; };
  const struct {
    std::string what;
    std::string body;
  } cases[] = {
      {"not multipart", R"({"sha256": "ab"})"},
      {"empty body", ""},
      {"no closing delimiter", okPart},
      {"cut inside content", okPart + "--XyZ\r\nContent-Disposition: form-data; name=b\r\n\r\nabc"},
      {"cut inside headers", "--XyZ\r\nContent-Disposition: form-data; name=b\r\n"},
      {"cut after a closing dash", okPart + "--XyZ-"},
      {"garbage after boundary", "--XyZ x\r\n" + okPart + "--XyZ--"},
      {"CR without LF after boundary", "--XyZ\rContent-Disposition: form-data; name=a\r\n\r\n\r\n--XyZ--"},
      {"garbage after a later boundary", okPart + "--XyZ \tx\r\n--XyZ--"},
      {"no content-disposition", withHeaders("Content-Type: text/plain")},
      {"no headers at all", "--XyZ\r\n\r\nx\r\n--XyZ--"},
      {"not form-data", withHeaders("Content-Disposition: attachment; name=a")},
      {"no name", withHeaders(R"(Content-Disposition: form-data; filename="a.jpg")")},
      {"empty name", withHeaders(R"(Content-Disposition: form-data; name="")")},
      {"unterminated quote", withHeaders(R"(Content-Disposition: form-data; name="a)")},
      {"duplicate parameter", withHeaders("Content-Disposition: form-data; name=a; NAME=b")},
      {"parameter without value", withHeaders("Content-Disposition: form-data; name")},
      {"bad filename*", withHeaders("Content-Disposition: form-data; name=a; filename*=UTF-8''%G1")},
      {"truncated filename*", withHeaders("Content-Disposition: form-data; name=a; filename*=UTF-8''a%4")},
      {"unknown filename* charset", withHeaders("Content-Disposition: form-data; name=a; filename*=koi8-r''a")},
      {"duplicate content-disposition",
       withHeaders("Content-Disposition: form-data; name=a\r\nContent-Disposition: form-data; name=b")},
      {"duplicate content-type",
       withHeaders("Content-Disposition: form-data; name=a\r\nContent-Type: a/b\r\nContent-Type: a/b")},
      {"folded header", withHeaders("Content-Disposition: form-data;\r\n name=a")},
      {"header without colon", withHeaders("Content-Disposition: form-data; name=a\r\nnonsense")},
      {"space before colon", withHeaders("Content-Disposition : form-data; name=a")},
      {"control character", withHeaders("Content-Disposition: form-data; name=a\0b"s)},
      {"encoded content", withHeaders("Content-Disposition: form-data; name=a\r\nContent-Transfer-Encoding: base64")},
      {"header block too large", withHeaders("Content-Disposition: form-data; name=a\r\nX: " + std::string(17000, 'y'))},
      {"endless header line", "--XyZ\r\n" + std::string(20000, 'h')},
      {"endless padding", "--XyZ" + std::string(20000, ' ')},
      {"preamble too large", std::string(70000, 'p') + "\r\n" + okPart + "--XyZ--"},
  };
  for (const auto& c : cases) {
    const Outcome out = parse(c.body);
    ASSERT_TRUE(out.error) << c.what;
    EXPECT_TRUE(is(*out.error, ErrMalformed)) << c.what << ": " << out.error->text();
  }
}

TEST(Parser, Limits) {
  const std::string okPart = part("form-data; name=a", "x");
  std::string body;
  for (int i = 0; i < 3; ++i) body += okPart;
  EXPECT_FALSE(parse(body + "--XyZ--", {}, Limits{.maxParts = 3}).error);
  const Outcome tooMany = parse(body + okPart + "--XyZ--", {}, Limits{.maxParts = 3});
  ASSERT_TRUE(tooMany.error);
  EXPECT_TRUE(is(*tooMany.error, ErrMalformed));
  EXPECT_EQ(tooMany.events.size(), 9u);  // three whole parts, nothing of the fourth

  // The header block counts every byte after the delimiter line up to and
  // including the empty line.
  const std::string headers = "Content-Disposition: form-data; name=a\r\n\r\n";
  const std::string one = "--XyZ\r\n" + headers + "x\r\n--XyZ--";
  EXPECT_FALSE(parse(one, {}, Limits{.maxHeaderBytes = headers.size()}).error);
  EXPECT_TRUE(parse(one, {}, Limits{.maxHeaderBytes = headers.size() - 1}).error);

  const std::string preamble(100, 'p');
  const std::string withPreamble = preamble + "\n--XyZ--";
  EXPECT_FALSE(parse(withPreamble, {}, Limits{.maxPreambleBytes = 100}).error);
  EXPECT_TRUE(parse(withPreamble, {}, Limits{.maxPreambleBytes = 99}).error);
}

TEST(Parser, MisuseAndBadBoundary) {
  Recorder rec;
  Parser p{"XyZ", {}, rec};
  ASSERT_TRUE(p.feed(std::string_view("--XyZ--")));
  ASSERT_TRUE(p.finish());
  EXPECT_TRUE(p.finish());
  const auto late = p.feed(std::string_view("x"));
  ASSERT_FALSE(late);
  EXPECT_TRUE(is(late.error(), ErrMalformed));

  for (const std::string& bad : {std::string(), std::string("a@b"), std::string(71, 'b')}) {
    Parser q{bad, {}, rec};
    const auto st = q.feed(std::string_view("--a@b--"));
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(is(st.error(), ErrMalformed));
  }
}

inline constexpr ErrorKind ErrDiskFull{"disk full"};

// Fails in the chosen callback and counts every call.
class FailingHandler : public Handler {
 public:
  explicit FailingHandler(int failAt) : failAt_(failAt) {}
  int calls = 0;
  Status onPartBegin(const PartHeaders&) override { return step(); }
  Status onPartData(std::span<const char>) override { return step(); }
  Status onPartEnd() override { return step(); }

 private:
  Status step() {
    if (++calls == failAt_) return fail(ErrDiskFull);
    return {};
  }
  int failAt_;
};

TEST(Parser, HandlerErrorsPassThroughUnchanged) {
  const std::string body = fileBody("content") + "ignored";
  for (int failAt = 1; failAt <= 3; ++failAt) {  // begin, data, end
    FailingHandler h(failAt);
    Parser p{"XyZ", {}, h};
    const auto st = p.feed(body);
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), ErrDiskFull));
    EXPECT_FALSE(is(st.error(), ErrMalformed));
    EXPECT_EQ(st.error().text(), "disk full");
    EXPECT_EQ(h.calls, failAt);
    const auto again = p.feed(std::string_view("more"));
    ASSERT_FALSE(again);
    EXPECT_TRUE(is(again.error(), ErrDiskFull));
    const auto fin = p.finish();
    ASSERT_FALSE(fin);
    EXPECT_TRUE(is(fin.error(), ErrDiskFull));
    EXPECT_EQ(h.calls, failAt);
  }
}

// Content reaches the handler as spans into the caller's buffers; only the
// few bytes held back at the end of a buffer come from the parser's own copy.
class SpanChecker : public Handler {
 public:
  std::span<const char> buffer;
  std::size_t inBuffer = 0;
  std::size_t copied = 0;
  std::string content;

  Status onPartBegin(const PartHeaders&) override { return {}; }
  Status onPartData(std::span<const char> data) override {
    const bool inside = data.data() >= buffer.data() && data.data() + data.size() <= buffer.data() + buffer.size();
    (inside ? inBuffer : copied) += data.size();
    content.append(data.data(), data.size());
    return {};
  }
  Status onPartEnd() override { return {}; }
};

TEST(Parser, ContentIsNotCopied) {
  std::mt19937 rng(3);
  std::string content(1 << 20, '\0');
  for (char& c : content) c = static_cast<char>(rng());
  const std::string body = fileBody(content);
  SpanChecker h;
  Parser p{"XyZ", {}, h};
  constexpr std::size_t kPiece = 64 * 1024;
  std::size_t feeds = 0;
  for (std::size_t at = 0; at < body.size(); at += kPiece, ++feeds) {
    const std::string piece = body.substr(at, kPiece);
    h.buffer = std::span<const char>(piece.data(), piece.size());
    ASSERT_TRUE(p.feed(piece));
  }
  ASSERT_TRUE(p.finish());
  EXPECT_EQ(h.content, content);
  EXPECT_LE(h.copied, feeds * 2 * (kBoundary.size() + 5));
  EXPECT_GE(h.inBuffer, content.size() - h.copied);
}

}  // namespace
}  // namespace tw::multipart

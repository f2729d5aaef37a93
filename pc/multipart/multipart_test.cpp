/*
 * Checks the boundary reader and the streaming parser by turning each parse into a list of text
 * events and comparing it with the expected list. Small builders make bodies with the boundary
 * "XyZ", parse() feeds them cut at chosen positions and then finishes, and a recording handler
 * joins adjacent data pieces so that differently cut runs can be compared. The body tests cover
 * cuts, near-delimiters, line ends, part headers, malformed input and limits. The last tests drive
 * the parser directly, to check calls after the end, errors raised by the handler, and how much
 * content is copied.
 */
#include "pc/multipart/multipart.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tw::multipart {
namespace {

using namespace std::string_literals;

// The builders and most bodies below spell this boundary out as "--XyZ", so a change here has to
// be made there too.
constexpr std::string_view kBoundary = "XyZ";

// Records the events as text; consecutive data pieces are joined, so that
// the record does not depend on how the body was cut into feeds.
class Recorder : public Handler {
 public:
  // One entry for each begin, each run of data and each end. A part with empty content leaves no
  // "data:" entry at all.
  std::vector<std::string> Events;

  Status OnPartBegin(const PartHeaders& h) override {
    Events.push_back("begin name=" + h.Name + " file=" + (h.IsFile ? "1" : "0") + " filename=" + h.Filename +
                     " type=" + h.ContentType);
    // Set here and cleared in OnPartEnd(), so that data or an end outside a part fails the test.
    inPart_ = true;
    return {};
  }
  Status OnPartData(std::span<const char> data) override {
    EXPECT_TRUE(inPart_);
    EXPECT_FALSE(data.empty());
    // A "begin" or "end" entry closes the run. Pieces "ab" and "c" thus give the single entry
    // "data:abc", the same as one piece "abc".
    if (Events.empty() || !Events.back().starts_with("data:")) Events.emplace_back("data:");
    Events.back().append(data.data(), data.size());
    return {};
  }
  Status OnPartEnd() override {
    EXPECT_TRUE(inPart_);
    inPart_ = false;
    Events.emplace_back("end");
    return {};
  }

 private:
  bool inPart_ = false;
};

struct Outcome {
  std::vector<std::string> Events;
  // The first error from Feed() or Finish(); empty when the whole parse succeeded.
  std::optional<tw::Error> Error;
};

// Feeds body cut at the given ascending positions, then finishes.
Outcome parse(std::string_view body, const std::vector<std::size_t>& cuts = {}, Limits limits = {},
              std::string_view boundary = kBoundary) {
  Recorder rec;
  Parser parser{std::string(boundary), limits, rec};
  Outcome out;
  std::size_t from = 0;
  // The end of the body is the last cut, so an empty list means a single feed. With cuts {3} and a
  // body of 10 bytes the feeds are [0, 3) and [3, 10).
  std::vector<std::size_t> ends = cuts;
  ends.push_back(body.size());
  for (const std::size_t to : ends) {
    if (auto st = parser.Feed(body.substr(from, to - from)); !st) {
      out.Error = st.error();
      // Stops at the first failure; Finish() is then skipped, so Error keeps what Feed() reported.
      break;
    }
    from = to;
  }
  if (!out.Error) {
    if (auto st = parser.Finish(); !st) out.Error = st.error();
  }
  // Taken after a failure too, so a test can check which events came before the error.
  out.Events = std::move(rec.Events);
  return out;
}

// Builds one part without a closing delimiter. The CRLF at its end belongs to the delimiter that
// must follow, so parts can be joined directly. Each line in extraHeaders has to bring its own
// CRLF, since the next one added here is the empty line that ends the header block.
std::string part(std::string_view disposition, std::string_view content, std::string_view extraHeaders = "") {
  std::string s = "--XyZ\r\nContent-Disposition: ";
  s.append(disposition).append("\r\n").append(extraHeaders).append("\r\n").append(content).append("\r\n");
  return s;
}

std::string fileBody(std::string_view content) {
  return part(R"(form-data; name="file"; filename="a.bin")", content) + "--XyZ--\r\n";
}

// Must agree with the disposition that fileBody() writes. The type is empty because fileBody()
// sends no Content-Type.
const std::string kBegin = "begin name=file file=1 filename=a.bin type=";

std::vector<std::string> fileEvents(std::string_view content) {
  // The parser hands over no empty pieces, so empty content means a begin followed directly by an
  // end.
  if (content.empty()) return {kBegin, "end"};
  return {kBegin, "data:" + std::string(content), "end"};
}

// Bodies whose parse must not depend on where they are cut.
std::vector<std::string> sampleBodies() {
  // These mix CRLF with bare LF, padding, a preamble, an epilogue, empty parts and
  // near-delimiters. In the third body, part b has "\n\n" after its header block: the second LF
  // belongs to the delimiter, so the content is a single "\n".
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
  // Exactly kMaxBoundary characters, so this one is accepted and the case with one more "b" is
  // refused.
  const std::string seventy(70, 'b');
  const struct {
    std::string ContentType;
    std::optional<std::string> Boundary;  // nullopt: ErrNotMultipart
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
    const auto got = BoundaryFromContentType(c.ContentType);
    if (c.Boundary) {
      // The message after << is evaluated only when the assertion fails, so error() is not called
      // on a result that holds a value.
      ASSERT_TRUE(got.has_value()) << c.ContentType << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.Boundary);
    } else {
      ASSERT_FALSE(got.has_value()) << c.ContentType;
      EXPECT_TRUE(Is(got.error(), ErrNotMultipart)) << got.error().Text();
    }
  }
}

TEST(Parser, PartOrders) {
  // The CRLF inside the content is not followed by "--XyZ", so it has to come through as data.
  const std::string file = part(R"(form-data; name="file"; filename="IMG 1.jpg")", "JPEG\r\nDATA",
                                "Content-Type: image/jpeg\r\n");
  const std::string fields = part(R"(form-data; name="file_size")", "10") + part(R"(form-data; name="sha256")", "");
  const std::vector<std::string> fileEv = {"begin name=file file=1 filename=IMG 1.jpg type=image/jpeg",
                                           "data:JPEG\r\nDATA", "end"};
  // The sha256 field is empty, hence no data entry between its begin and end.
  const std::vector<std::string> fieldEv = {"begin name=file_size file=0 filename= type=", "data:10", "end",
                                            "begin name=sha256 file=0 filename= type=", "end"};

  // The same parts are sent in both orders, since the parser must report them as they come and not
  // expect the fields before the file.
  const Outcome before = parse(fields + file + "--XyZ--\r\n");
  ASSERT_FALSE(before.Error) << before.Error->Text();
  std::vector<std::string> want = fieldEv;
  want.insert(want.end(), fileEv.begin(), fileEv.end());
  EXPECT_EQ(before.Events, want);

  const Outcome after = parse(file + fields + "--XyZ--\r\n");
  ASSERT_FALSE(after.Error) << after.Error->Text();
  want = fileEv;
  want.insert(want.end(), fieldEv.begin(), fieldEv.end());
  EXPECT_EQ(after.Events, want);
}

TEST(Parser, CutsDoNotChangeEvents) {
  // A fixed seed gives the same cuts on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (const std::string& body : sampleBodies()) {
    // The uncut parse is the reference. It has to succeed first, or the comparisons below would
    // have nothing to stand on.
    const Outcome whole = parse(body);
    ASSERT_FALSE(whole.Error) << body << ": " << whole.Error->Text();
    // Both ends are included: a cut at 0 or at body.size() makes one of the two feeds empty, which
    // Feed() must accept.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
      const Outcome two = parse(body, {cut});
      ASSERT_FALSE(two.Error) << "cut " << cut << ": " << two.Error->Text();
      ASSERT_EQ(two.Events, whole.Events) << "cut " << cut << " of " << body;
    }
    for (int round = 0; round < 200; ++round) {
      std::vector<std::size_t> cuts;
      // Steps run from 0 to 7. A step of 0 repeats a position and so adds an empty feed in the
      // middle of the body, possibly while bytes are held back.
      for (std::size_t at = rng() % 8; at < body.size(); at += rng() % 8) cuts.push_back(at);
      const Outcome many = parse(body, cuts);
      ASSERT_FALSE(many.Error) << many.Error->Text();
      ASSERT_EQ(many.Events, whole.Events) << body;
    }
  }
}

TEST(Parser, ContentThatLooksLikeADelimiter) {
  // fileBody() adds "\r\n--XyZ--" after each of these. For "abc\r" the parser therefore sees two
  // CRs before the LF and may drop just one of them. The last case begins the content, where a
  // delimiter could start without a line end, with one dash too few.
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
    // Trying each position splits the near-delimiter and the real one at every byte, so the
    // held-back bytes are completed from the next feed in each possible way.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
      const Outcome out = parse(body, {cut});
      ASSERT_FALSE(out.Error) << content << ": " << out.Error->Text();
      ASSERT_EQ(out.Events, fileEvents(content)) << "cut " << cut;
    }
  }
}

TEST(Parser, RandomContentSurvivesRandomCuts) {
  std::mt19937 rng(11);
  // Apart from "a" these are the characters of a delimiter and its line end, so partial matches
  // are frequent in random content.
  const std::string_view alphabet = "\r\n-XyZa";
  for (int round = 0; round < 300; ++round) {
    std::string content;
    // Draws again while the content holds a line end plus "--XyZ" or begins with "--XyZ", as these
    // could end the part early. It is stricter than the parser, which would take "\n--XyZa" as
    // content.
    do {
      content.clear();
      const std::size_t len = rng() % 200;
      for (std::size_t i = 0; i < len; ++i) content += alphabet[rng() % alphabet.size()];
    } while (content.find("\n--XyZ") != std::string::npos || content.starts_with("--XyZ"));
    // The delimiter line in the epilogue must produce no event.
    const std::string body = fileBody(content) + "epilogue\r\n--XyZ\r\n";
    std::vector<std::size_t> cuts;
    // Feeds of 1 to 12 bytes are often shorter than the seven bytes of "\r\n--XyZ", so it can take
    // several feeds to decide about one delimiter.
    for (std::size_t at = rng() % 12; at < body.size(); at += 1 + rng() % 12) cuts.push_back(at);
    const Outcome out = parse(body, cuts);
    ASSERT_FALSE(out.Error) << out.Error->Text();
    ASSERT_EQ(out.Events, fileEvents(content));
  }
}

TEST(Parser, LineEndsPaddingPreambleEpilogue) {
  const std::string a = "begin name=a file=0 filename= type=";
  const std::string b = "begin name=b file=0 filename= type=";
  // In the preamble, "--XyZ-ish" has a single dash after the boundary and is no delimiter. The
  // part after a closing delimiter is epilogue and gives no events. A closing delimiter alone is a
  // valid body without parts.
  const struct {
    std::string Body;
    std::vector<std::string> Events;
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
    const Outcome out = parse(c.Body);
    ASSERT_FALSE(out.Error) << c.Body << ": " << out.Error->Text();
    EXPECT_EQ(out.Events, c.Events) << c.Body;
  }
}

TEST(Parser, EmptyParts) {
  // The usual empty content, and a delimiter directly after the header block.
  for (const std::string& body : {fileBody(""),
                                 std::string("--XyZ\r\nContent-Disposition: form-data; name=\"file\"; "
                                             "filename=\"a.bin\"\r\n\r\n--XyZ--")}) {
    const Outcome out = parse(body);
    ASSERT_FALSE(out.Error) << out.Error->Text();
    // Both forms must look the same to the handler. In the first, a CRLF stands between the header
    // block and the delimiter and must not be reported as content.
    EXPECT_EQ(out.Events, fileEvents("")) << body;
  }
}

TEST(Parser, PartHeaders) {
  // In the Windows path, \U, \m and \a are not escapes and keep their backslashes, while \\o
  // becomes \o. Where filename and filename* are both sent, the extended value is expected. An
  // empty filename still makes the part a file.
  const struct {
    std::string Headers;  // the whole header block, without the empty line
    std::string Name;
    std::string Filename;
    bool IsFile;
    std::string ContentType;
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
    // The body around the headers is fixed and valid, with "v" as content, so the expected events
    // differ only in the begin entry.
    const Outcome out = parse("--XyZ\r\n" + c.Headers + "\r\n\r\nv\r\n--XyZ--");
    ASSERT_FALSE(out.Error) << c.Headers << ": " << out.Error->Text();
    const std::string begin = "begin name=" + c.Name + " file=" + (c.IsFile ? "1" : "0") + " filename=" +
                              c.Filename + " type=" + c.ContentType;
    EXPECT_EQ(out.Events, (std::vector<std::string>{begin, "data:v", "end"})) << c.Headers;
  }
}

TEST(Parser, MalformedBodies) {
  const std::string okPart = part("form-data; name=a", "x");
  // Wraps the given header lines in an otherwise valid body, so that a failure can only come from
  // the header block.
  const auto withHeaders = [](std::string_view headers) { return "--XyZ\r\n" + std::string(headers) + "\r\n\r\nx\r\n--XyZ--"; };
  // Bodies that merely stop too early are refused by Finish(), not by Feed(). The oversized ones
  // exceed the default limits: 17000 and 20000 bytes against 16384 for headers and padding, 70000
  // against 65536 for the preamble. The literal with \0 needs its s suffix, or the string would
  // end at the zero byte.
  const struct {
    std::string What;
    std::string Body;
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
    const Outcome out = parse(c.Body);
    ASSERT_TRUE(out.Error) << c.What;
    // Only the kind of error is compared, so the wording of the details may change without
    // breaking this test.
    EXPECT_TRUE(Is(*out.Error, ErrMalformed)) << c.What << ": " << out.Error->Text();
  }
}

TEST(Parser, Limits) {
  const std::string okPart = part("form-data; name=a", "x");
  std::string body;
  for (int i = 0; i < 3; ++i) body += okPart;
  // Exactly MaxParts parts are allowed; the limit is broken by the begin of one more.
  EXPECT_FALSE(parse(body + "--XyZ--", {}, Limits{.MaxParts = 3}).Error);
  const Outcome tooMany = parse(body + okPart + "--XyZ--", {}, Limits{.MaxParts = 3});
  ASSERT_TRUE(tooMany.Error);
  EXPECT_TRUE(Is(*tooMany.Error, ErrMalformed));
  EXPECT_EQ(tooMany.Events.size(), 9u);  // three whole parts, nothing of the fourth

  // The header block counts every byte after the delimiter line up to and
  // including the empty line.
  const std::string headers = "Content-Disposition: form-data; name=a\r\n\r\n";
  const std::string one = "--XyZ\r\n" + headers + "x\r\n--XyZ--";
  // The block is 42 bytes long: 38 for the header line and 4 for the two CRLFs. A limit of 42
  // passes and 41 fails.
  EXPECT_FALSE(parse(one, {}, Limits{.MaxHeaderBytes = headers.size()}).Error);
  EXPECT_TRUE(parse(one, {}, Limits{.MaxHeaderBytes = headers.size() - 1}).Error);

  const std::string preamble(100, 'p');
  // The LF belongs to the delimiter and is not counted, so the preamble is 100 bytes: a limit of
  // 100 passes and 99 fails.
  const std::string withPreamble = preamble + "\n--XyZ--";
  EXPECT_FALSE(parse(withPreamble, {}, Limits{.MaxPreambleBytes = 100}).Error);
  EXPECT_TRUE(parse(withPreamble, {}, Limits{.MaxPreambleBytes = 99}).Error);
}

TEST(Parser, MisuseAndBadBoundary) {
  Recorder rec;
  Parser p{"XyZ", {}, rec};
  ASSERT_TRUE(p.Feed(std::string_view("--XyZ--")));
  ASSERT_TRUE(p.Finish());
  // Finish() may be repeated after success, but any further data is an error, as the next lines
  // check.
  EXPECT_TRUE(p.Finish());
  const auto late = p.Feed(std::string_view("x"));
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrMalformed));

  // Empty, with a character that is not allowed, and one character too long. The constructor only
  // records the error, and the first Feed() returns it.
  for (const std::string& bad : {std::string(), std::string("a@b"), std::string(71, 'b')}) {
    Parser q{bad, {}, rec};
    // Without the boundary check this Feed() would succeed for all three: the text is a closing
    // delimiter for "a@b" and plain preamble for the others. The failure thus has to come from the
    // check.
    const auto st = q.Feed(std::string_view("--a@b--"));
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(Is(st.error(), ErrMalformed));
  }
}

// A kind the parser does not use itself, so the test can tell a handler's error from one of the
// parser's.
inline constexpr ErrorKind ErrDiskFull{"disk full"};

// Fails in the chosen callback and counts every call.
class FailingHandler : public Handler {
 public:
  // failAt counts from 1 over all callbacks together, not per kind.
  explicit FailingHandler(int failAt) : failAt_(failAt) {}
  int Calls = 0;
  Status OnPartBegin(const PartHeaders&) override { return step(); }
  Status OnPartData(std::span<const char>) override { return step(); }
  Status OnPartEnd() override { return step(); }

 private:
  Status step() {
    // Only the chosen call fails; later ones would succeed but still raise Calls, which is how a
    // callback after the failure would show up.
    if (++Calls == failAt_) return Fail(ErrDiskFull);
    return {};
  }
  int failAt_;
};

TEST(Parser, HandlerErrorsPassThroughUnchanged) {
  // Fed in one piece, this body causes exactly three callbacks: begin is call 1, the data call 2
  // and the end call 3. The rest is epilogue.
  const std::string body = fileBody("content") + "ignored";
  for (int failAt = 1; failAt <= 3; ++failAt) {  // begin, data, end
    FailingHandler h(failAt);
    Parser p{"XyZ", {}, h};
    const auto st = p.Feed(body);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrDiskFull));
    // The error must not be wrapped as a malformed body, so that a caller can tell a storage
    // failure from bad input.
    EXPECT_FALSE(Is(st.error(), ErrMalformed));
    EXPECT_EQ(st.error().Text(), "disk full");
    EXPECT_EQ(h.Calls, failAt);
    // The parser keeps the first error and returns it again without reading the new data or
    // calling the handler, so the count checked at the end is unchanged.
    const auto again = p.Feed(std::string_view("more"));
    ASSERT_FALSE(again);
    EXPECT_TRUE(Is(again.error(), ErrDiskFull));
    const auto fin = p.Finish();
    ASSERT_FALSE(fin);
    EXPECT_TRUE(Is(fin.error(), ErrDiskFull));
    EXPECT_EQ(h.Calls, failAt);
  }
}

// Content reaches the handler as spans into the caller's buffers; only the
// few bytes held back at the end of a buffer come from the parser's own copy.
class SpanChecker : public Handler {
 public:
  // The piece now being fed. The test has to set it before each Feed(), since spans are judged
  // against it.
  std::span<const char> Buffer;
  std::size_t InBuffer = 0;
  // Content bytes that came from outside Buffer, which means from the parser's own store of
  // held-back bytes.
  std::size_t Copied = 0;
  std::string Content;

  Status OnPartBegin(const PartHeaders&) override { return {}; }
  Status OnPartData(std::span<const char> data) override {
    // A span counts as in place only if it both begins and ends within Buffer.
    const bool inside = data.data() >= Buffer.data() && data.data() + data.size() <= Buffer.data() + Buffer.size();
    (inside ? InBuffer : Copied) += data.size();
    Content.append(data.data(), data.size());
    return {};
  }
  Status OnPartEnd() override { return {}; }
};

TEST(Parser, ContentIsNotCopied) {
  std::mt19937 rng(3);
  // One MiB, so that the body spans many pieces and the few copied bytes per feed stand out
  // against the total.
  std::string content(1 << 20, '\0');
  for (char& c : content) c = static_cast<char>(rng());
  const std::string body = fileBody(content);
  SpanChecker h;
  Parser p{"XyZ", {}, h};
  constexpr std::size_t kPiece = 64 * 1024;
  std::size_t feeds = 0;
  for (std::size_t at = 0; at < body.size(); at += kPiece, ++feeds) {
    // Each piece is freed at the end of its round. This works because the parser copies undecided
    // bytes and keeps no pointer into the caller's buffer.
    const std::string piece = body.substr(at, kPiece);
    h.Buffer = std::span<const char>(piece.data(), piece.size());
    ASSERT_TRUE(p.Feed(piece));
  }
  ASSERT_TRUE(p.Finish());
  EXPECT_EQ(h.Content, content);
  // Boundary length plus 5 is 8 here, the parser's lookahead. Per feed it holds back at most 8
  // bytes and joins them with up to 8 from the next piece, so 16 can be copied. The 17 feeds of
  // this body allow 272 bytes.
  EXPECT_LE(h.Copied, feeds * 2 * (kBoundary.size() + 5));
  // Everything else must have been handed over in place, which is nearly the whole content.
  EXPECT_GE(h.InBuffer, content.size() - h.Copied);
}

}  // namespace
}  // namespace tw::multipart

// The task list, decoded as the reply arrives: a tokenizer's events fill
// one task at a time, and only the tasks a pass takes are kept, so memory
// stays within the caps whatever the relay sends. Members are read as the
// engine's JSON reads objects: names match without regard to ASCII case,
// null leaves a field alone, the last value wins, a value of the wrong type
// is an error.
#include <exception>
#include <functional>
#include <istream>
#include <limits>
#include <nlohmann/json.hpp>
#include <streambuf>
#include <utility>

#include "common/text.hpp"
#include "pc/cloudclient/client_impl.hpp"

namespace tw::cloudclient {

namespace {

// Nesting deeper than this inside the list is refused (the engine's JSON
// reader has the same limit).
constexpr int kMaxDepth = 512;
// The tokenizer gets the reply in pieces of at most this size, so that the
// run cap is checked often enough to hold.
constexpr std::size_t kRefillBytes = 64u << 10;

std::string tooLongText() {
  return "a value, or a run without a string or number, longer than " + std::to_string(kMaxListValueBytes) + " bytes";
}

// The reply's body as a stream: each refill runs the request until more of
// the body arrived. Invalid UTF-8 reads as U+FFFD, as the engine's JSON
// reader has it; a sequence cut by a refill waits for its rest.
class ReplyBuffer final : public std::streambuf {
 public:
  // step runs the request a little further (Client::Impl::Step).
  ReplyBuffer(std::function<void()> step, Transfer& t) : step_(std::move(step)), t_(t) {}

  // Bytes handed to the tokenizer so far.
  std::uint64_t Delivered() const { return delivered_; }
  // Set by the decoder: refills stop once a value runs past its cap.
  std::uint64_t ValueStart = 0;
  bool ValueTooLong = false;

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    buf_.clear();
    while (buf_.empty()) {
      if (delivered_ - ValueStart > kMaxListValueBytes) {
        ValueTooLong = true;
        return traits_type::eof();
      }
      if (carry_.size() >= kRefillBytes) {
        repair(false);
      } else if (!t_.Stream.empty()) {
        carry_ += t_.Stream;
        t_.Stream.clear();
        repair(false);
      } else if (t_.Finished) {
        if (carry_.empty()) return traits_type::eof();
        repair(true);
      } else {
        step_();
      }
    }
    delivered_ += buf_.size();
    setg(buf_.data(), buf_.data(), buf_.data() + buf_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  // Moves carry_ into buf_, invalid bytes replaced; at the end of the body
  // an unfinished sequence is invalid too.
  void repair(bool atEnd) {
    std::size_t i = 0;
    while (i < carry_.size() && buf_.size() < kRefillBytes) {
      const std::string_view rest = std::string_view(carry_).substr(i);
      const DecodedRune d = DecodeRune(rest);
      if (d.Rune == kReplacementChar && d.Size == 1 && !atEnd && cutSequence(rest)) break;
      if (d.Rune == kReplacementChar && d.Size == 1) {
        AppendRune(buf_, kReplacementChar);
      } else {
        buf_.append(rest.substr(0, d.Size));
      }
      i += d.Size;
    }
    carry_.erase(0, i);
  }

  // Whether s is the start of a longer sequence that the next bytes may end.
  static bool cutSequence(std::string_view s) {
    const auto lead = static_cast<unsigned char>(s[0]);
    const std::size_t want = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
    if (want == 0 || s.size() >= want) return false;
    for (std::size_t k = 1; k < s.size(); ++k) {
      if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return false;
    }
    return true;
  }

  std::function<void()> step_;
  Transfer& t_;
  std::string carry_;
  std::string buf_;
  std::uint64_t delivered_ = 0;
};

// The tokenizer's events for {"tasks": [{...}, ...]}.
class ListDecoder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  ListDecoder(ReplyBuffer& in, const TaskFilter& take) : in_(in), take_(take) {}

  TaskList List;
  std::string Failure;

  bool null() override { return scalar(Kind::Null, "null"); }
  bool boolean(bool) override { return scalar(Kind::Other, "bool"); }
  bool number_integer(number_integer_t i) override {
    mark();
    integer_ = static_cast<std::int64_t>(i);
    return scalar(Kind::Integer, "number");
  }
  bool number_unsigned(number_unsigned_t u) override {
    mark();
    if (u > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) return scalar(Kind::Other, "number");
    integer_ = static_cast<std::int64_t>(u);
    return scalar(Kind::Integer, "number");
  }
  bool number_float(number_float_t, const string_t&) override {
    mark();
    return scalar(Kind::Other, "number");
  }
  bool string(string_t& s) override {
    if (s.size() > kMaxListValueBytes) return tooLong();
    mark();
    text_ = std::move(s);
    return scalar(Kind::String, "string");
  }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool key(string_t& k) override {
    if (k.size() > kMaxListValueBytes) return tooLong();
    mark();
    if (skip_ > 0) return true;
    if (level_ == Level::Root) {
      nextIsTasks_ = EqualFoldAscii(k, "tasks");
    } else if (level_ == Level::Task) {
      field_ = fieldOf(k);
    }
    return true;
  }
  bool start_object(std::size_t) override { return open(Kind::Object, "object"); }
  bool start_array(std::size_t) override { return open(Kind::Array, "array"); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (in_.ValueTooLong) return tooLong();
    std::string_view what = ex.what();
    if (const auto tag = what.find("] "); tag != std::string_view::npos) what.remove_prefix(tag + 2);
    return fail("invalid JSON: " + std::string(what));
  }

 private:
  enum class Kind { Null, Integer, String, Other, Object, Array };
  // Where the next value goes: the document, a member of the top object,
  // an element of the tasks array, a member of a task.
  enum class Level { Document, Root, Tasks, Task, Done };

  // The tokenizer keeps the text it read since the last string or number
  // (the library's token text); a run longer than the cap ends the list.
  void mark() { in_.ValueStart = in_.Delivered(); }
  bool tooLong() { return fail(tooLongText()); }

  bool fail(std::string text) {
    if (Failure.empty()) Failure = std::move(text);
    return false;
  }

  static tw::Error typeError(std::string_view key, std::string_view kind, std::string_view want) {
    return tw::Error::Msg("json: cannot read " + std::string(kind) + " into field " + std::string(key) + " of type " +
                      std::string(want));
  }
  bool typeFail(std::string_view key, std::string_view kind, std::string_view want) {
    return fail(typeError(key, kind, want).Text());
  }

  struct Field {
    std::string_view Key;
    std::string Task::*Text = nullptr;  // null: the integer encrypted_size
  };
  static constexpr Field kFields[] = {
      {"task_id", &Task::TaskID},
      {"source_device_id", &Task::SourceDeviceID},
      {"target_computer_id", &Task::TargetComputerID},
      {"object_key", &Task::ObjectKey},
      {"encrypted_file_key", &Task::EncryptedFileKey},
      {"encrypted_metadata", &Task::EncryptedMetadata},
      {"encrypted_size", nullptr},
      {"download_token", &Task::DownloadToken},
      {"expires_at", &Task::ExpiresAt},
  };
  static const Field* fieldOf(std::string_view k) {
    for (const Field& f : kFields) {
      if (EqualFoldAscii(f.Key, k)) return &f;
    }
    return nullptr;
  }

  // A scalar value wherever it is.
  bool scalar(Kind kind, std::string_view kindName) {
    if (skip_ > 0) return true;
    switch (level_) {
      case Level::Document:
        if (kind != Kind::Null) return fail("json: cannot read " + std::string(kindName) + " as an object");
        level_ = Level::Done;
        return true;
      case Level::Root:
        if (nextIsTasks_ && kind != Kind::Null) {
          return fail("json: cannot read " + std::string(kindName) + " into field tasks of type array");
        }
        return true;
      case Level::Tasks:
        if (kind != Kind::Null) return fail("json: cannot read " + std::string(kindName) + " as an object");
        task_ = Task{};  // null reads as an empty task
        return finishTask();
      case Level::Task:
        return setField(kind, kindName);
      case Level::Done:
        return true;
    }
    return true;
  }

  bool setField(Kind kind, std::string_view kindName) {
    const Field* f = std::exchange(field_, nullptr);
    if (f == nullptr || kind == Kind::Null) return true;
    if (f->Text == nullptr) {
      if (kind != Kind::Integer) return typeFail(f->Key, kindName, "int64");
      task_.EncryptedSize = integer_;
      return true;
    }
    if (kind != Kind::String) return typeFail(f->Key, kindName, "string");
    task_.*(f->Text) = std::move(text_);
    return true;
  }

  bool open(Kind kind, std::string_view kindName) {
    if (skip_ > 0) return enterSkip();
    switch (level_) {
      case Level::Document:
        if (kind != Kind::Object) return fail("json: cannot read " + std::string(kindName) + " as an object");
        level_ = Level::Root;
        return true;
      case Level::Root:
        if (!nextIsTasks_) return enterSkip();
        if (kind != Kind::Array) return fail("json: cannot read object into field tasks of type array");
        // The last tasks member wins: a new one starts the list afresh.
        List = TaskList{};
        takenBytes_ = 0;
        level_ = Level::Tasks;
        return true;
      case Level::Tasks:
        if (kind != Kind::Object) return fail("json: cannot read array as an object");
        task_ = Task{};
        level_ = Level::Task;
        return true;
      case Level::Task: {
        const Field* f = std::exchange(field_, nullptr);
        if (f != nullptr) return typeFail(f->Key, kindName, f->Text == nullptr ? "int64" : "string");
        return enterSkip();
      }
      case Level::Done:
        return true;
    }
    return true;
  }

  bool enterSkip() {
    if (++skip_ > kMaxDepth) return fail("invalid JSON: exceeded max depth");
    return true;
  }

  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    switch (level_) {
      case Level::Task:
        level_ = Level::Tasks;
        return finishTask();
      case Level::Tasks:
        level_ = Level::Root;
        return true;
      case Level::Root:
        level_ = Level::Done;
        return true;
      default:
        return true;
    }
  }

  // A whole task: counted, and kept when taken and within the caps.
  bool finishTask() {
    ++List.Listed;
    if (take_ && !take_(task_)) return true;
    std::size_t bytes = 0;
    for (const Field& f : kFields) {
      if (f.Text != nullptr) bytes += (task_.*(f.Text)).size();
    }
    if (!List.Tasks.empty() && (List.Tasks.size() >= kMaxTasksTaken || takenBytes_ + bytes > kMaxTakenTaskBytes)) {
      List.More = true;
      return true;
    }
    takenBytes_ += bytes;
    List.Tasks.push_back(std::move(task_));
    return true;
  }

  ReplyBuffer& in_;
  const TaskFilter& take_;
  Level level_ = Level::Document;
  int skip_ = 0;
  bool nextIsTasks_ = false;
  const Field* field_ = nullptr;
  Task task_;
  std::string text_;
  std::int64_t integer_ = 0;
  std::size_t takenBytes_ = 0;
};

}  // namespace

Result<TaskList> TaskSource::TakeTasks(const CancelToken& cancel, const std::string& computerID,
                                       const TaskFilter& take) {
  TW_ASSIGN_OR_RETURN(auto all, ListTasks(cancel, computerID));
  TaskList list;
  list.Listed = static_cast<std::int64_t>(all.size());
  for (Task& t : all) {
    if (take && !take(t)) continue;
    if (list.Tasks.size() >= kMaxTasksTaken) {
      list.More = true;
      break;
    }
    list.Tasks.push_back(std::move(t));
  }
  return list;
}

Result<TaskList> Client::TakeTasks(const CancelToken& cancel, const std::string& computerID, const TaskFilter& take) {
  if (!validSegment(computerID)) return Fail(invalidSegment("computer id"));
  std::lock_guard lock(impl_->Mu);
  Impl::Request req;
  req.Method = "GET";
  req.Path = "/api/v1/computers/" + computerID + "/tasks";
  req.ShownPath = req.Path;
  Transfer t;
  t.KeepBody = true;
  t.Streamed = true;
  TW_RETURN_IF_ERROR(impl_->Start(cancel, req, t));
  ReplyBuffer buf([&] { impl_->Step(t); }, t);
  std::istream in(&buf);
  ListDecoder decoder(buf, take);
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(in, &decoder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    decoder.Failure = std::string("invalid JSON: ") + e.what();
  }
  // The transport's failure comes first, then a failure reply, then the
  // list's own error.
  TW_RETURN_IF_ERROR(impl_->Finish(t));
  if (t.Status != 200) {
    const int status = static_cast<int>(t.Status);
    if (auto e = decodeErrorBody(status, t.Body)) return Fail(e->AsError());
    return Fail(statusError(status).AsError());
  }
  if (buf.ValueTooLong && decoder.Failure.empty()) decoder.Failure = tooLongText();
  if (!parsed || !decoder.Failure.empty()) {
    return Fail(Error::Msg("task list: " + (decoder.Failure.empty() ? std::string("invalid JSON") : decoder.Failure)));
  }
  return std::move(decoder.List);
}

}  // namespace tw::cloudclient

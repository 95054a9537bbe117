#include "src/json/jsonl_reader.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <expected>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "src/json/json_cursor.h"
#include "src/text/utf8.h"

namespace kiv {
namespace {

// How the import reader words the conditions that the program's JSON
// readers part ways on.
constexpr JsonDialect kImportDialect = {
    .lone_trailing_surrogate = "lone trailing surrogate in hex escape",
    .unpaired_leading = JsonDialect::UnpairedLeading::kEndOfEscape,
    .eof_after_open_bracket = "EOF while parsing a list",
    .check_wide_integers = false,
};

constexpr std::string_view kTaskExpected = "struct ImportTask";
constexpr std::string_view kLogExpected = "struct ImportLog";
constexpr std::size_t kTaskFieldCount = 14;
constexpr std::size_t kLogFieldCount = 3;

constexpr std::array<std::string_view, kTaskFieldCount> kTaskFields = {
    "id",        "title",      "description", "type",   "priority", "status",   "effort",
    "parent",    "created_at", "updated_at",  "deleted_at", "labels", "blockers", "logs"};
// Positions of the required fields, in field order.
constexpr std::array<std::size_t, 4> kTaskRequired = {0, 1, 8, 9};
constexpr std::array<std::string_view, kLogFieldCount> kLogFields = {"id", "timestamp", "message"};

// The offset of the first byte that does not start a well-formed sequence.
std::optional<std::size_t> utf8_error_offset(std::string_view text) {
  char32_t code;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = decode_utf8(text, i, code);
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

template <class T>
using Parsed = JsonParsed<T>;

// A reader for one record. Each call starts at the cursor (white space
// before the value allowed) and leaves the cursor right after what it read.
class RecordReader {
 public:
  explicit RecordReader(std::string_view input) : in_(input, kImportDialect) {}

  Parsed<ImportTask> read_task() {
    in_.skip_blanks();
    if (in_.at_end()) return in_.fail_here("EOF while parsing a value");
    ImportTask task;
    Parsed<void> read;
    if (in_.peek() == '{') {
      read = read_object(0, kTaskFields, kTaskRequired,
                         [&](std::size_t field, std::size_t depth) { return read_task_field(task, field, depth); });
    } else if (in_.peek() == '[') {
      read = read_array(0, kTaskFieldCount, kTaskRequired, kTaskExpected,
                        [&](std::size_t field, std::size_t depth) { return read_task_field(task, field, depth); });
    } else {
      return invalid_type(kTaskExpected);
    }
    KIV_RETURN_IF_ERROR(read);
    return task;
  }

  // After the record only blanks may follow.
  Parsed<void> expect_end() { return in_.expect_end(); }

  std::unexpected<std::string> fail_at(std::string_view message, std::size_t consumed) const {
    return in_.fail_at(message, consumed);
  }

 private:
  // An object whose known keys are `fields`: `read_field(i, depth)` reads
  // the value of field i; other keys are skipped with their values. After
  // the object, the first missing required field fails.
  template <std::size_t N, std::size_t R, class ReadField>
  Parsed<void> read_object(std::size_t depth, const std::array<std::string_view, N>& fields,
                           const std::array<std::size_t, R>& required, ReadField read_field) {
    if (auto ok = in_.check_depth(depth); !ok) return ok;
    in_.advance();  // '{'
    std::array<bool, N> seen{};
    in_.skip_blanks();
    if (!in_.at_end() && in_.peek() == '}') {
      in_.advance();
    } else {
      for (;;) {
        auto key = in_.read_key();
        KIV_RETURN_IF_ERROR(key);
        auto known = std::find(fields.begin(), fields.end(), *key);
        if (known == fields.end()) {
          if (auto skipped = in_.skip_value(depth + 1); !skipped) return skipped;
        } else {
          auto field = static_cast<std::size_t>(known - fields.begin());
          if (seen[field]) return in_.fail_at(fmt::format("duplicate field `{}`", *key), in_.pos());
          seen[field] = true;
          if (auto read = read_field(field, depth + 1); !read) return read;
        }
        auto more = in_.after_member();
        KIV_RETURN_IF_ERROR(more);
        if (!*more) break;
      }
    }
    for (std::size_t field : required) {
      if (!seen[field]) return in_.fail_at(fmt::format("missing field `{}`", fields[field]), in_.pos());
    }
    return {};
  }

  // An array of at most `count` values in field order; it must reach the
  // last required field.
  template <std::size_t R, class ReadField>
  Parsed<void> read_array(std::size_t depth, std::size_t count, const std::array<std::size_t, R>& required,
                          std::string_view expected, ReadField read_field) {
    if (auto ok = in_.check_depth(depth); !ok) return ok;
    in_.advance();  // '['
    std::size_t read = 0;
    in_.skip_blanks();
    if (!in_.at_end() && in_.peek() == ']') {
      in_.advance();
    } else {
      for (;;) {
        if (read == count) return in_.fail_here("trailing characters");
        if (auto value = read_field(read, depth + 1); !value) return value;
        ++read;
        auto more = in_.after_element();
        KIV_RETURN_IF_ERROR(more);
        if (!*more) break;
      }
    }
    for (std::size_t field : required) {
      if (field >= read) {
        return in_.fail_at(fmt::format("invalid length {}, expected {} with {} elements", field, expected, count),
                           in_.pos());
      }
    }
    return {};
  }

  Parsed<void> read_task_field(ImportTask& task, std::size_t field, std::size_t depth) {
    switch (field) {
      case 0: return read_text(task.id);
      case 1: return read_text(task.title);
      case 2: return read_text(task.description);
      case 3: return read_text(task.task_type);
      case 4: return read_text(task.priority);
      case 5: return read_text(task.status);
      case 6: return read_text(task.effort);
      case 7: return read_optional_text(task.parent);
      case 8: return read_text(task.created_at);
      case 9: return read_text(task.updated_at);
      case 10: return read_optional_text(task.deleted_at);
      case 11: return read_text_list(task.labels, depth);
      case 12: return read_text_list(task.blockers, depth);
      default: return read_logs(task.logs, depth);
    }
  }

  Parsed<void> read_logs(std::vector<ImportLog>& logs, std::size_t depth) {
    logs.clear();
    return read_list(depth, [&](std::size_t item_depth) -> Parsed<void> {
      ImportLog log;
      auto field = [&](std::size_t i, std::size_t) -> Parsed<void> {
        return read_text(i == 0 ? log.id : i == 1 ? log.timestamp : log.message);
      };
      constexpr std::array<std::size_t, 3> kAll = {0, 1, 2};
      Parsed<void> read;
      in_.skip_blanks();
      if (in_.at_end()) return in_.fail_here("EOF while parsing a value");
      if (in_.peek() == '{') {
        read = read_object(item_depth, kLogFields, kAll, field);
      } else if (in_.peek() == '[') {
        read = read_array(item_depth, kLogFieldCount, kAll, kLogExpected, field);
      } else {
        return invalid_type(kLogExpected);
      }
      if (!read) return read;
      logs.push_back(std::move(log));
      return {};
    });
  }

  Parsed<void> read_text_list(std::vector<std::string>& texts, std::size_t depth) {
    texts.clear();
    return read_list(depth, [&](std::size_t) -> Parsed<void> {
      std::string text;
      if (auto read = read_text(text); !read) return read;
      texts.push_back(std::move(text));
      return {};
    });
  }

  // An array whose every element `read_item(depth)` reads.
  template <class ReadItem>
  Parsed<void> read_list(std::size_t depth, ReadItem read_item) {
    in_.skip_blanks();
    if (in_.at_end()) return in_.fail_here("EOF while parsing a value");
    if (in_.peek() != '[') return invalid_type("an array");
    if (auto ok = in_.check_depth(depth); !ok) return ok;
    in_.advance();
    in_.skip_blanks();
    if (!in_.at_end() && in_.peek() == ']') {
      in_.advance();
      return {};
    }
    for (;;) {
      if (auto item = read_item(depth + 1); !item) return item;
      auto more = in_.after_element();
      KIV_RETURN_IF_ERROR(more);
      if (!*more) return {};
    }
  }

  Parsed<void> read_text(std::string& out) {
    in_.skip_blanks();
    if (in_.at_end()) return in_.fail_here("EOF while parsing a value");
    if (in_.peek() != '"') return invalid_type("a string");
    auto text = in_.read_string();
    KIV_RETURN_IF_ERROR(text);
    out = std::move(*text);
    return {};
  }

  Parsed<void> read_optional_text(std::optional<std::string>& out) {
    in_.skip_blanks();
    if (in_.at_end()) return in_.fail_here("EOF while parsing a value");
    if (in_.peek() == 'n') {
      if (auto null = in_.read_literal("null"); !null) return null;
      out.reset();
      return {};
    }
    if (in_.peek() != '"') return invalid_type("a string or null");
    auto text = in_.read_string();
    KIV_RETURN_IF_ERROR(text);
    out = std::move(*text);
    return {};
  }

  // The value under the cursor is not what the record wants: reads it when
  // it is a scalar, so that the error can name it, and fails. A string is
  // shown between quotation marks as it was decoded, without escapes.
  std::unexpected<std::string> invalid_type(std::string_view expected) {
    auto fail = [&](const std::string& found, std::size_t consumed) {
      return in_.fail_at(fmt::format("invalid type: {}, expected {}", found, expected), consumed);
    };
    switch (in_.peek()) {
      case '{': return fail("map", in_.pos() + 1);
      case '[': return fail("sequence", in_.pos() + 1);
      case '"': {
        auto text = in_.read_string();
        KIV_RETURN_IF_ERROR(text);
        return fail(fmt::format("string \"{}\"", *text), in_.pos());
      }
      case 't':
      case 'f': {
        bool value = in_.peek() == 't';
        KIV_TRY(in_.read_literal(value ? "true" : "false"));
        return fail(fmt::format("boolean `{}`", value), in_.pos());
      }
      case 'n':
        KIV_TRY(in_.read_literal("null"));
        return fail("null", in_.pos());
      default: break;
    }
    auto number = in_.read_number();
    KIV_RETURN_IF_ERROR(number);
    return fail(fmt::format("{} `{}`", number->integer_syntax ? "integer" : "floating point", number->text),
                in_.pos());
  }

  JsonCursor in_;
};

}  // namespace

Result<ImportTask> read_import_task(std::string_view line) {
  RecordReader reader(line);
  if (auto bad = utf8_error_offset(line)) {
    return std::unexpected(Error(reader.fail_at("invalid unicode code point", *bad + 1).error()));
  }
  auto task = reader.read_task();
  if (!task) return std::unexpected(Error(std::move(task.error())));
  if (auto end = reader.expect_end(); !end) return std::unexpected(Error(std::move(end.error())));
  return std::move(*task);
}

bool is_blank_line(std::string_view line) {
  char32_t code;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t n = decode_utf8(line, i, code);
    if (n == 0 || !is_white_space(code)) return false;
    i += n;
  }
  return true;
}

Result<std::string> canonical_import_id(std::string_view text) {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  auto invalid = [&](std::string cause) {
    return std::unexpected(Error(std::move(cause)).context(fmt::format("invalid task id '{}'", text)));
  };
  std::size_t characters = std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  });
  if (characters != 26) return invalid("invalid length");
  std::string canonical(text);
  for (char& c : canonical) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (kAlphabet.find(c) == std::string_view::npos) return invalid("invalid character");
  }
  if (canonical[0] > '7') return invalid("value does not fit in 128 bits");
  return canonical;
}

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::error_code(error_number, std::system_category()).message(),
                     error_number);
}

Result<bool> LineInput::fill() {
  for (;;) {
    ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error(os_error_text(errno)));
    }
    start_ = 0;
    end_ = static_cast<std::size_t>(n);
    if (n == 0) eof_ = true;
    return n > 0;
  }
}

Result<std::optional<std::string_view>> LineInput::next() {
  line_.clear();
  bool any = false;
  bool ended = false;
  while (!ended) {
    if (start_ == end_) {
      if (eof_) break;
      auto filled = fill();
      KIV_RETURN_IF_ERROR(filled);
      continue;
    }
    std::string_view rest(buffer_ + start_, end_ - start_);
    std::size_t lf = rest.find('\n');
    any = true;
    if (lf == std::string_view::npos) {
      line_.append(rest);
      start_ = end_;
    } else {
      line_.append(rest.substr(0, lf));
      start_ += lf + 1;
      ended = true;
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    }
  }
  if (!any) return std::optional<std::string_view>();
  if (utf8_error_offset(line_)) return std::unexpected(Error("stream did not contain valid UTF-8"));
  return std::optional<std::string_view>(line_);
}

}  // namespace kiv

/*
 * Reads a small YAML file into a tree of shared Node data and offers typed accessors that throw on
 * the wrong shape. ReadFile loads the bytes under a type check and a size limit. Parse checks the
 * text is UTF-8, then drives libyaml's event parser. Parser keeps a stack of open collections and
 * joins each finished node to its parent through Add, where it records anchors and rejects
 * repeated keys. It also rejects a second document and nesting past kMaxDepth. Decoders then look
 * values up with Field and convert them with OptText and OptTextList, all of which treat absent
 * and null alike.
 */
#include "config/yaml_read.h"

#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/files.h"
#include "util/files.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace vyn::config::yamlread {
namespace {

// kind() reports Null for a node without data, so both an absent value and a null one read as
// "nothing".
const char* KindName(const Node& node) {
  switch (node.kind()) {
    case Node::Kind::Sequence:
      return "a list";
    case Node::Kind::Mapping:
      return "a mapping";
    case Node::Kind::Scalar:
      return "a text";
    default:
      return "nothing";
  }
}

[[noreturn]] void Mismatch(const Node& node, const std::string& key, const char* want) {
  throw ShapeError(
      fmt::format("line {}: '{}' must be {}, not {}", node.Line(), key, want, KindName(node)));
}

// These shared empty values let the accessors return references even for a node that has no data.
const std::string kEmpty;
const std::vector<Node> kNoItems;
const std::vector<Node::Entry> kNoEntries;

// The full tag that an explicit `!!null` resolves to.
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

bool IsNullText(std::string_view s) {
  // These are the plain spellings the YAML core schema reads as null, including an empty value
  // such as `key:` with nothing after it.
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// How a plain scalar key compares with others: a text equals the same text however it is
// quoted; a plain number, boolean or null is a value of its own and equals only its spelling.
std::string KeyIdentity(const Node& key, bool plain) {
  // Every null key shares one identity, so two null keys in the same mapping count as a repeat.
  if (key.IsNull()) return std::string(1, '\x01');
  const std::string& s = key.Scalar();
  if (!plain) return s;
  static constexpr std::string_view kWords[] = {
      "y",    "Y",    "yes",   "Yes",   "YES",   "n",  "N",  "no", "No",  "NO",  "true",
      "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"};
  bool typed = std::find(std::begin(kWords), std::end(kWords), s) != std::end(kWords);
  if (!typed && !s.empty()) {
    const char c = s[0];
    const char next = s.size() > 1 ? s[1] : '\0';
    // For example, "1", "-5", "+.5" and ".inf" count as typed, while "-x" does not.
    typed = (c >= '0' && c <= '9') ||
            ((c == '-' || c == '+' || c == '.') && ((next >= '0' && next <= '9') || next == '.')) ||
            s == ".inf" || s == ".Inf" || s == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN";
  }
  // The prefix keeps typed keys apart from text. Plain `yes` becomes "\x02yes" while quoted "yes"
  // stays "yes", so `yes:` and `"yes":` are different keys, but `foo:` and `"foo":` are a repeat.
  return typed ? '\x02' + s : s;
}

// Owns one libyaml event. The destructor frees it only after a successful parse has filled it,
// because Next throws before calling taken when the parse fails.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (live_) yaml_event_delete(&event_);
  }
  yaml_event_t* get() { return &event_; }
  void taken() { live_ = true; }

 private:
  yaml_event_t event_{};
  bool live_ = false;
};

class Parser {
 public:
  explicit Parser(const std::string& text) {
    if (yaml_parser_initialize(&parser_) == 0) throw SyntaxError("out of memory");
    // The parser reads the string in place, so the text must outlive the Parser. Parse meets this
    // by building and running the Parser in a single expression.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    // The encoding is fixed to UTF-8, which matches the check that Parse makes before parsing.
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() { yaml_parser_delete(&parser_); }

  Node Run();

 private:
  // One open collection. In a mapping, haveKey says whether a key is waiting for its value, and
  // seen maps each key identity to the line where it first appeared.
  struct Frame {
    std::shared_ptr<Node::Data> data;
    std::string anchor;
    bool haveKey = false;
    bool keyPlain = false;
    Node key;
    std::unordered_map<std::string, size_t> seen;  // key identity -> line
  };

  [[noreturn]] void Fail() const;
  void Next(Event& event) {
    if (yaml_parser_parse(&parser_, event.get()) == 0) Fail();
    event.taken();
  }
  void Add(Node node, const std::string& anchor, bool plain);
  static std::string Anchor(const yaml_char_t* a) {
    return a == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(a));
  }

  yaml_parser_t parser_{};
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Node> anchors_;
  Node root_;
  bool haveRoot_ = false;
};

void Parser::Fail() const {
  const char* problem = parser_.problem != nullptr ? parser_.problem : "unknown error";
  switch (parser_.error) {
    case YAML_MEMORY_ERROR:
      throw SyntaxError("out of memory");
    case YAML_READER_ERROR:
      // Reader errors, such as a bad encoding, carry a byte offset instead of a line and column
      // mark.
      throw SyntaxError(fmt::format("{} at byte {}", problem, parser_.problem_offset));
    default:
      break;
  }
  // libyaml's marks start at zero, hence the +1 on both values.
  std::string message = fmt::format("line {}, column {}: {}", parser_.problem_mark.line + 1,
                                    parser_.problem_mark.column + 1, problem);
  if (parser_.context != nullptr) {
    message += fmt::format(" ({} at line {}, column {})", parser_.context,
                           parser_.context_mark.line + 1, parser_.context_mark.column + 1);
  }
  throw SyntaxError(message);
}

void Parser::Add(Node node, const std::string& anchor, bool plain) {
  // Registered only once complete, so an alias can never name one of its own ancestors.
  if (!anchor.empty()) anchors_[anchor] = node;
  if (stack_.empty()) {
    root_ = std::move(node);
    haveRoot_ = true;
    return;
  }
  Frame& top = stack_.back();
  if (top.data->kind == Node::Kind::Sequence) {
    top.data->items.push_back(std::move(node));
    return;
  }
  // The children of a mapping alternate between key and value, and the first node of each pair
  // waits here as the key.
  if (!top.haveKey) {
    top.key = std::move(node);
    top.keyPlain = plain;
    top.haveKey = true;
    return;
  }
  top.haveKey = false;
  // Only null and scalar keys are checked for repeats. Collection keys are stored without any
  // check.
  if (top.key.IsNull() || top.key.IsScalar()) {
    const size_t line = top.key.Line();
    auto [at, fresh] = top.seen.emplace(KeyIdentity(top.key, top.keyPlain), line);
    if (!fresh) {
      throw SyntaxError(fmt::format("line {}: mapping key {} repeated (first at line {})", line,
                                    util::Quote(top.key.Scalar()), at->second));
    }
  }
  top.data->entries.emplace_back(std::move(top.key), std::move(node));
  top.key = Node();
}

Node Parser::Run() {
  for (;;) {
    Event event;
    Next(event);
    const yaml_event_t& e = *event.get();
    const size_t line = e.start_mark.line + 1;
    switch (e.type) {
      case YAML_STREAM_END_EVENT:
        return haveRoot_ ? root_ : Node(std::make_shared<Node::Data>());
      case YAML_DOCUMENT_START_EVENT:
        if (haveRoot_) {
          throw SyntaxError(fmt::format(
              "line {}: expected a single document in the stream, but found another", line));
        }
        break;
      case YAML_SCALAR_EVENT: {
        auto data = std::make_shared<Node::Data>();
        data->line = line;
        const auto& s = e.data.scalar;
        data->text.assign(reinterpret_cast<const char*>(s.value), s.length);
        const bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
        const bool nullTag = s.tag != nullptr && reinterpret_cast<const char*>(s.tag) == kNullTag;
        // Only plain, untagged scalars become null by their spelling. A quoted "null" and `!!str
        // null` both stay text, while any scalar tagged `!!null` is null.
        const bool isNull = nullTag || (plain && s.tag == nullptr && IsNullText(data->text));
        data->kind = isNull ? Node::Kind::Null : Node::Kind::Scalar;
        if (isNull) data->text.clear();
        Add(Node(std::move(data)), Anchor(s.anchor), plain);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // The depth is checked before the new frame is pushed, so the stack never grows past
        // kMaxDepth.
        if (stack_.size() >= kMaxDepth) {
          throw SyntaxError(
              fmt::format("line {}: collections nested deeper than {} levels", line, kMaxDepth));
        }
        Frame frame;
        frame.data = std::make_shared<Node::Data>();
        frame.data->line = line;
        const bool sequence = e.type == YAML_SEQUENCE_START_EVENT;
        frame.data->kind = sequence ? Node::Kind::Sequence : Node::Kind::Mapping;
        frame.anchor =
            Anchor(sequence ? e.data.sequence_start.anchor : e.data.mapping_start.anchor);
        stack_.push_back(std::move(frame));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        // A finished collection passes plain=false, but a collection used as a key is never
        // checked for repeats anyway.
        Add(Node(std::move(frame.data)), frame.anchor, false);
        break;
      }
      case YAML_ALIAS_EVENT: {
        auto found = anchors_.find(Anchor(e.data.alias.anchor));
        if (found == anchors_.end()) {
          throw SyntaxError(
              fmt::format("line {}: alias to an anchor that is not defined before it", line));
        }
        // The alias adds the anchored node itself, so both places in the tree share one Node::Data
        // instead of holding a copy.
        Add(found->second, std::string(), false);
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

bool Node::IsNull() const { return data_ != nullptr && data_->kind == Kind::Null; }
bool Node::IsScalar() const { return data_ != nullptr && data_->kind == Kind::Scalar; }
bool Node::IsSequence() const { return data_ != nullptr && data_->kind == Kind::Sequence; }
bool Node::IsMap() const { return data_ != nullptr && data_->kind == Kind::Mapping; }
// An undefined node reports Kind::Null here, although IsNull is false for it.
Node::Kind Node::kind() const { return data_ != nullptr ? data_->kind : Kind::Null; }
const std::string& Node::Scalar() const { return data_ != nullptr ? data_->text : kEmpty; }
size_t Node::Line() const { return data_ != nullptr ? data_->line : 0; }
const std::vector<Node>& Node::items() const { return data_ != nullptr ? data_->items : kNoItems; }
const std::vector<Node::Entry>& Node::entries() const {
  return data_ != nullptr ? data_->entries : kNoEntries;
}
size_t Node::size() const {
  if (data_ == nullptr) return 0;
  // Mappings count entries and other nodes count items, so a scalar has size 0.
  return data_->kind == Kind::Mapping ? data_->entries.size() : data_->items.size();
}

Result<std::string> ReadFile(const std::string& path, int* errnum) {
  // Every failure also stores an errno-style code in *errnum, so a caller can tell a missing file
  // (ENOENT) from any other failure.
  auto fail = [&](const char* op, int e) -> Result<std::string> {
    if (errnum != nullptr) *errnum = e;
    return Err(util::SysError(op, path, e));
  };
  auto refuse = [&](int e, std::string message) -> Result<std::string> {
    if (errnum != nullptr) *errnum = e;
    return Err(std::move(message));
  };
  const auto notRegular = [&] {
    return refuse(EINVAL, fmt::format("open {}: not a regular file", path));
  };
  const auto tooLarge = [&] {
    return refuse(EFBIG, fmt::format("read {}: larger than {} MB", path, kMaxFileSize >> 20));
  };
  // Checked before opening: opening a FIFO would wait for a writer, and a device may never end.
  auto before = platform::Stat(path);
  if (!before) return fail("open", before.error());
  // A directory is reported as EISDIR under the "read" step.
  if (before->type == platform::FileType::Directory) return fail("read", EISDIR);
  if (before->type != platform::FileType::Regular) return notRegular();
  auto file = platform::File::Open(path, platform::File::Mode::Read);
  if (!file) return fail("open", file.error());
  auto status = file->Status();
  if (!status) return fail("read", status.error());
  // The type is checked again on the open handle, because the path may have changed between Stat
  // and Open.
  if (status->type != platform::FileType::Regular) return notRegular();
  if (status->size > kMaxFileSize) return tooLarge();
  // The file may grow while it is read: never take more than the limit.
  std::string text;
  text.reserve(static_cast<size_t>(status->size));
  char buffer[65536];
  for (;;) {
    auto n = file->Read(buffer, sizeof buffer);
    if (!n) return fail("read", n.error());
    if (*n == 0) break;
    // The limit is checked before each append, so the text never goes past kMaxFileSize, and a
    // file that grows past it while being read fails as too large.
    if (text.size() + *n > kMaxFileSize) return tooLarge();
    text.append(buffer, *n);
  }
  return text;
}

Node Parse(const std::string& text) {
  if (size_t bad = util::InvalidUtf8Offset(text); bad != std::string::npos) {
    const size_t line = 1 + size_t(std::count(text.begin(), text.begin() + long(bad), '\n'));
    throw SyntaxError(fmt::format("line {}: invalid UTF-8 byte 0x{:02x}", line,
                                  static_cast<unsigned char>(text[bad])));
  }
  return Parser(text).Run();
}

// Missing covers both an absent key (an undefined node) and an explicit null.
bool Missing(const Node& node) { return !node.IsDefined() || node.IsNull(); }

void ExpectMapping(const Node& node, const char* what) {
  if (!Missing(node) && !node.IsMap()) Mismatch(node, what, "a mapping");
}

void ExpectSequence(const Node& node, const char* what) {
  if (!Missing(node) && !node.IsSequence()) Mismatch(node, what, "a list");
}

Node Field(const Node& map, const char* key, const char* record) {
  ExpectMapping(map, record);
  // A missing parent gives a missing field, so a lookup chained through an absent block simply
  // yields absent values.
  if (Missing(map)) return Node();
  for (const auto& [k, v] : map.entries()) {
    // Only scalar keys can match, and they are compared by their text, so quoting does not matter.
    // Repeated keys were already rejected during parsing, so at most one entry matches.
    if (k.IsScalar() && k.Scalar() == key) return v;
  }
  return Node();
}

std::optional<std::string> OptText(const Node& node, const char* key) {
  // A null value gives nullopt, so `defer-env-id:` with no value behaves the same as an absent
  // key.
  if (Missing(node)) return std::nullopt;
  if (!node.IsScalar()) Mismatch(node, key, "a text");
  return node.Scalar();
}

std::optional<std::vector<std::string>> OptTextList(const Node& node, const char* key) {
  if (Missing(node)) return std::nullopt;
  if (!node.IsSequence()) Mismatch(node, key, "a list of texts");
  std::vector<std::string> out;
  out.reserve(node.size());
  for (const auto& item : node) {
    // A null entry becomes an empty string, for example `- ~` gives "".
    if (item.IsNull()) {
      out.emplace_back();
    } else if (item.IsScalar()) {
      out.push_back(item.Scalar());
    } else {
      // The entry's name is built for the message, for example "model-paths entry".
      Mismatch(item, (std::string(key) + " entry").c_str(), "a text");
    }
  }
  return out;
}

}  // namespace vyn::config::yamlread

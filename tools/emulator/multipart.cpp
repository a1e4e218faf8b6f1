/*
 * Reads multipart/form-data request bodies. MultipartBoundary checks the media type and takes the
 * boundary parameter out with Params. ParseMultipart then walks the body from delimiter to
 * delimiter, reading each part's header block for its name, file name and content type, and taking
 * its value up to the next CRLF-prefixed delimiter. Trim, IEquals and Params are shared by both. A
 * malformed or truncated structure ends the parse with nullopt rather than a partial list.
 */
#include <algorithm>

#include "emulator/internal.h"

namespace emulator::detail {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Parameters of a header value such as `form-data; name="a"; filename="b"`.
std::map<std::string, std::string> Params(std::string_view value) {
  // Everything before the first ';' (the header value itself) is skipped. Keys are lowercased. A
  // quoted value runs to the next unescaped quote, with a backslash keeping the character after
  // it; an unquoted value is trimmed up to the next ';'. A later duplicate key overwrites an
  // earlier one, and a segment with no '=' ends the parse. Example: `form-data; name="a";
  // filename="x\"y"` gives name=a and filename=x"y.
  std::map<std::string, std::string> out;
  size_t pos = value.find(';');
  while (pos != std::string_view::npos && pos < value.size()) {
    size_t start = pos + 1;
    size_t eq = value.find('=', start);
    if (eq == std::string_view::npos) break;
    std::string key(Trim(value.substr(start, eq - start)));
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    size_t v = eq + 1;
    std::string val;
    if (v < value.size() && value[v] == '"') {
      size_t i = v + 1;
      for (; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        val += value[i];
      }
      pos = value.find(';', i);
    } else {
      pos = value.find(';', v);
      val =
          std::string(Trim(value.substr(v, pos == std::string_view::npos ? value.npos : pos - v)));
    }
    out[key] = val;
  }
  return out;
}

}  // namespace

std::optional<std::string> MultipartBoundary(std::string_view content_type) {
  auto semi = content_type.find(';');
  // The media type is compared case-insensitively and without surrounding blanks. With no ';' the
  // whole text is the media type, and Params then finds no boundary.
  if (!IEquals(Trim(content_type.substr(0, semi)), "multipart/form-data")) return std::nullopt;
  auto params = Params(content_type);
  auto it = params.find("boundary");
  // An empty boundary, or one longer than 200 characters, is refused.
  if (it == params.end() || it->second.empty() || it->second.size() > 200) return std::nullopt;
  return it->second;
}

std::optional<std::vector<FormPart>> ParseMultipart(std::string_view body,
                                                    std::string_view boundary,
                                                    std::vector<std::pair<size_t, size_t>>* spans) {
  const std::string delim = "--" + std::string(boundary);
  // A delimiter that follows content is preceded by CRLF, and that CRLF belongs to the delimiter,
  // not to the value.
  const std::string next_delim = "\r\n" + delim;
  std::vector<FormPart> parts;
  size_t pos;
  // The body may open with the delimiter itself; otherwise the text before the first CRLF
  // delimiter is preamble and is skipped.
  if (body.substr(0, delim.size()) == delim) {
    pos = delim.size();
  } else {
    pos = body.find(next_delim);  // skip a preamble
    if (pos == std::string_view::npos) return std::nullopt;
    pos += next_delim.size();
  }
  while (true) {
    // "--" right after a delimiter closes the form and anything after it is ignored. A form whose
    // first delimiter is the closing one yields an empty list.
    if (body.substr(pos, 2) == "--") return parts;  // closing delimiter
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return std::nullopt;
    FormPart part;
    bool has_name = false;
    std::string_view head = body.substr(pos, head_end - pos);
    size_t line_start = 0;
    // The `<=` lets the last header line, which has no CRLF of its own, be read. An empty header
    // block is read as one empty line and then fails the name check.
    while (line_start <= head.size()) {
      size_t line_end = head.find("\r\n", line_start);
      if (line_end == std::string_view::npos) line_end = head.size();
      std::string_view line = head.substr(line_start, line_end - line_start);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view name = Trim(line.substr(0, colon));
        std::string_view value = Trim(line.substr(colon + 1));
        if (IEquals(name, "content-disposition")) {
          auto semi = value.find(';');
          if (!IEquals(Trim(value.substr(0, semi)), "form-data")) return std::nullopt;
          auto params = Params(value);
          if (auto n = params.find("name"); n != params.end()) {
            part.name = n->second;
            has_name = true;
          }
          if (auto f = params.find("filename"); f != params.end()) part.filename = f->second;
        } else if (IEquals(name, "content-type")) {
          part.content_type = std::string(value);
        }
      } else if (!line.empty()) {
        // Headers other than Content-Disposition and Content-Type are ignored, but a non-empty
        // line without a colon rejects the form.
        return std::nullopt;
      }
      line_start = line_end + 2;
    }
    if (!has_name) return std::nullopt;
    size_t content_start = head_end + 4;
    // Example with boundary "xy": in `--xy\r\nContent-Disposition: form-data;
    // name="a"\r\n\r\nhi\r\n--xy--` the header block ends at 46 and content starts at 50. The next
    // "\r\n--xy" is at 52, so part a gets the value "hi" and the span (50, 2).
    size_t content_end = body.find(next_delim, content_start);
    if (content_end == std::string_view::npos) return std::nullopt;
    // A span is added for every part, so spans[i] always matches parts[i].
    if (spans != nullptr) spans->emplace_back(content_start, content_end - content_start);
    if (spans == nullptr || part.filename.empty()) {
      part.value = std::string(body.substr(content_start, content_end - content_start));
    }
    parts.push_back(std::move(part));
    // Moves past the delimiter to the "--" or CRLF that must follow it.
    pos = content_end + next_delim.size();
  }
}

}  // namespace emulator::detail

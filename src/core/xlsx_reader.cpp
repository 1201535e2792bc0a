/*
 * Reads .xlsx workbooks through libzip and a small streaming XML scanner. Opening finds the
 * workbook part through _rels/.rels, reads sheet names and relationship ids from it, maps each
 * sheet to its worksheet part and locates the shared strings part. Reading a sheet first loads the
 * shared strings once. It then feeds the worksheet in chunks to XmlScanner, which calls a
 * PartHandler's start, end and text callbacks. SheetHandler builds one XlsxRow per row element and
 * passes it to a row callback that can stop the scan. Handler failures and callback exceptions are
 * stored on the handler, and parse_part raises them as XlsxError prefixed with the origin.
 */
#include "core/xlsx_reader.hpp"

#include "core/text.hpp"

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <utility>

namespace quorvane::core {

namespace {

// Column indices are zero-based, so the highest accepted index is 16383.
constexpr size_t MAX_COLUMNS = 16384;               // XFD
// The scanner allows four times this (16 MiB) for one undecoded token or text run; capture applies
// the 4 MiB limit to each cell or string item.
constexpr size_t MAX_TEXT_BYTES = 4 * 1024 * 1024;  // one cell or string item
// Caps on the total bytes and the number of shared strings; passing either one fails the part.
constexpr size_t MAX_SHARED_BYTES = 512ull * 1024 * 1024;
constexpr size_t MAX_SHARED_COUNT = 16 * 1024 * 1024;
// Bytes requested from zip_fread per call; a partial token is carried over to the next feed.
constexpr size_t READ_CHUNK = 256 * 1024;

// Element and attribute names without their namespace prefix ("x:row" -> "row").
inline const char* local_name(const char* name) {
  // The last colon counts, so "a:b:c" gives "c".
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}

inline bool name_is(const char* name, const char* expected) { return std::strcmp(local_name(name), expected) == 0; }

// attrs alternates name and value pointers and ends with a null pointer. The result is the value
// of the first attribute whose local name matches, or null.
const char* find_attr(const char** attrs, const char* wanted) {
  for (size_t i = 0; attrs[i]; i += 2) {
    if (std::strcmp(local_name(attrs[i]), wanted) == 0) return attrs[i + 1];
  }
  return nullptr;
}

// Folder of a part name ("xl/worksheets/sheet1.xml" -> "xl/worksheets/").
std::string part_folder(const std::string& part) {
  // A part with no slash lies at the archive root, so its folder is empty.
  auto slash = part.rfind('/');
  return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// Resolves a relationship target against the folder of its source part.
std::string resolve_target(const std::string& folder, std::string_view target) {
  // A leading '/' makes the target relative to the archive root and drops the folder. Segments are
  // then normalized: empty ones and "." are dropped, and ".." removes the previous one; a ".." at
  // the root is ignored. Example: folder "xl/" with target "../customXml/item1.xml" joins to
  // "xl/../customXml/item1.xml", where ".." removes "xl", giving "customXml/item1.xml".
  std::string joined;
  if (!target.empty() && target.front() == '/') {
    joined = std::string(target.substr(1));
  } else {
    joined = folder + std::string(target);
  }
  std::vector<std::string> parts;
  size_t start = 0;
  // The loop runs while start <= size so that the piece after the last slash is handled; start
  // then moves past the end and the loop stops.
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string piece = joined.substr(start, end - start);
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(std::move(piece));
    }
    start = end + 1;
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// Receives the elements and text of one part from the scanner.
class PartHandler {
 public:
  // The scanner checks the three fields below after each token, and any one of them ends feed with
  // false.
  virtual ~PartHandler() = default;
  virtual void start(const char* name, const char** attrs) = 0;
  virtual void end(const char* name) = 0;
  virtual void text(const char* data, int len) = 0;
  // Set by a handler that wants parsing to stop early (not an error).
  bool stop_requested = false;
  // Set by a handler that found invalid content.
  std::string failure;
  // An exception raised by a row callback, rethrown by the reader once the
  // scanner has returned.
  std::exception_ptr pending;
};

// Thrown for malformed XML by the scanner and by decode_xml_text; parse_part turns it into an
// XlsxError that carries the line number.
class ScanError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using quorvane::core::append_utf8;

// Decodes character data or an attribute value: the five predefined entities
// and numeric character references; line ends become LF (a blank in an
// attribute value, with tabs). Any other entity reference is an error: the
// reader never defines or expands entities.
void decode_xml_text(const char* p, const char* end, std::string& out, bool attribute) {
  // out is cleared first, so a reused buffer holds only this value.
  out.clear();
  while (p < end) {
    char c = *p;
    if (c == '&') {
      const char* semi = static_cast<const char*>(std::memchr(p, ';', static_cast<size_t>(end - p)));
      // The ';' must come within 12 bytes of the '&', so a stray '&' cannot scan far ahead; the
      // longest valid reference, such as "&#x10FFFF;", fits easily.
      if (!semi || semi - p > 12) throw ScanError("malformed reference");
      std::string_view ref(p + 1, static_cast<size_t>(semi - p - 1));
      if (ref == "lt") {
        out.push_back('<');
      } else if (ref == "gt") {
        out.push_back('>');
      } else if (ref == "amp") {
        out.push_back('&');
      } else if (ref == "quot") {
        out.push_back('"');
      } else if (ref == "apos") {
        out.push_back('\'');
      } else if (ref.size() >= 2 && ref[0] == '#') {
        std::uint32_t cp = 0;
        std::from_chars_result res;
        if (ref[1] == 'x') {
          res = std::from_chars(ref.data() + 2, ref.data() + ref.size(), cp, 16);
        } else {
          res = std::from_chars(ref.data() + 1, ref.data() + ref.size(), cp, 10);
        }
        if (res.ec != std::errc() || res.ptr != ref.data() + ref.size() || cp == 0 || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF) || (ref.size() == 2 && ref[1] == 'x')) {
          throw ScanError("invalid character reference");
        }
        append_utf8(out, cp);
      } else {
        throw ScanError("undefined entity");
      }
      p = semi + 1;
    } else if (c == '\r') {
      out.push_back(attribute ? ' ' : '\n');
      ++p;
      if (p < end && *p == '\n') ++p;
    } else if (attribute && (c == '\n' || c == '\t')) {
      out.push_back(' ');
      ++p;
    } else if (c == '<') {
      throw ScanError("'<' inside a value");
    } else {
      out.push_back(c);
      ++p;
    }
  }
}

inline bool is_xml_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// A small streaming XML scanner for the parts of a workbook. It checks that
// tags nest and close, decodes references, skips comments and processing
// instructions, and refuses any document type declaration. It assumes UTF-8,
// the only encoding spreadsheet applications write.
class XmlScanner {
 public:
  explicit XmlScanner(PartHandler& handler) : handler_(handler) {}

  // Adds bytes and handles every complete token. Returns false once the
  // handler asked to stop or failed. Throws ScanError on malformed input.
  bool feed(const char* data, size_t n, bool last) {
    // When the consumed prefix is at least half the buffer it is dropped, after its newlines are
    // added to lines_ so that line() stays correct. Example: with 1000 bytes buffered and pos_ at
    // 600, the first 600 bytes are erased and pos_ returns to 0.
    if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
      for (size_t i = 0; i < pos_; ++i) lines_ += buf_[i] == '\n';
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    buf_.append(data, n);
    if (!started_) {
      // Waits until three bytes are present so the byte-order-mark test sees a whole mark, unless
      // the input has already ended.
      if (buf_.size() < 3 && !last) return true;
      started_ = true;
      if (buf_.size() >= 2 && ((buf_[0] == '\xFE' && buf_[1] == '\xFF') || (buf_[0] == '\xFF' && buf_[1] == '\xFE'))) {
        throw ScanError("UTF-16 parts are not supported");
      }
      // A UTF-8 byte-order mark is skipped; UTF-16 marks were refused just above.
      if (buf_.compare(0, 3, "\xEF\xBB\xBF") == 0) pos_ = 3;
    }
    while (pos_ < buf_.size()) {
      if (!step(last)) break;
      // Handler flags are checked after each token, so parsing stops right after the token that
      // set them.
      if (handler_.stop_requested || !handler_.failure.empty() || handler_.pending) return false;
    }
    // More than 16 MiB left unconsumed while more data is coming means a single token is too long;
    // this limits how far the buffer can grow.
    if (!last && buf_.size() - pos_ > MAX_TEXT_BYTES * 4) throw ScanError("token longer than 16 MiB");
    // At the end of input every element must be closed and a root must have been seen, so an empty
    // part fails with "no element found".
    if (last) {
      if (!stack_.empty()) throw ScanError("unclosed element <" + stack_.back() + ">");
      if (!root_seen_) throw ScanError("no element found");
    }
    return true;
  }

  // Returns the 1-based line at pos_: newlines already counted in dropped bytes plus those in the
  // buffer before pos_.
  size_t line() const {
    size_t n = lines_ + 1;
    for (size_t i = 0; i < pos_ && i < buf_.size(); ++i) n += buf_[i] == '\n';
    return n;
  }

 private:
  // Handles one token at pos_; false when more bytes are needed.
  bool step(bool last) {
    if (buf_[pos_] != '<') {
      size_t lt = buf_.find('<', pos_);
      if (lt == std::string::npos) {
        // Waits for the next '<' before handing text on, so character data between two tags
        // arrives in a single text call.
        if (!last) return false;
        lt = buf_.size();
      }
      text(pos_, lt);
      pos_ = lt;
      return true;
    }
    size_t avail = buf_.size() - pos_;
    // Nine bytes is the length of "<![CDATA[", the longest prefix compared below, so no prefix is
    // judged on a partial buffer before input ends.
    if (avail < 9 && !last) return false;
    std::string_view rest(buf_.data() + pos_, avail);
    if (rest.substr(0, 4) == "<!--") {
      size_t end = buf_.find("-->", pos_ + 4);
      if (end == std::string::npos) return need_more(last, "unclosed comment");
      pos_ = end + 3;
      return true;
    }
    if (rest.substr(0, 9) == "<![CDATA[") {
      size_t end = buf_.find("]]>", pos_ + 9);
      if (end == std::string::npos) return need_more(last, "unclosed CDATA section");
      // CDATA content reaches the handler raw, with no reference decoding or line-end change.
      if (stack_.empty()) throw ScanError("text outside the root element");
      if (end > pos_ + 9) handler_.text(buf_.data() + pos_ + 9, static_cast<int>(end - pos_ - 9));
      pos_ = end + 3;
      return true;
    }
    // Any other "<!" is a declaration such as DOCTYPE. Refusing it means no entity beyond the five
    // predefined ones can ever be declared.
    if (rest.substr(0, 2) == "<!") throw ScanError("document type declaration, which is refused");
    if (rest.substr(0, 2) == "<?") {
      size_t end = buf_.find("?>", pos_ + 2);
      if (end == std::string::npos) return need_more(last, "unclosed processing instruction");
      pos_ = end + 2;
      return true;
    }
    // A start or end tag: find its '>' outside quoted values.
    size_t i = pos_ + 1;
    // A '>' inside quotes does not end the tag, and an unquoted '<' is an error. If no '>' is
    // found the tag is rescanned from its start on the next feed.
    char quote = 0;
    for (; i < buf_.size(); ++i) {
      char c = buf_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      } else if (c == '<') {
        throw ScanError("'<' inside a tag");
      }
    }
    if (i >= buf_.size()) return need_more(last, "unclosed tag");
    if (buf_[pos_ + 1] == '/') {
      end_tag(pos_ + 2, i);
    } else {
      start_tag(pos_ + 1, i);
    }
    pos_ = i + 1;
    return true;
  }

  bool need_more(bool last, const char* what) {
    if (last) throw ScanError(what);
    return false;
  }

  // Outside the root element only blanks are allowed. Inside it, text with no '&' and no CR goes
  // to the handler without copying, though "]]>" is still refused; any other text is decoded into
  // decoded_ first.
  void text(size_t a, size_t b) {
    const char* p = buf_.data() + a;
    size_t n = b - a;
    if (stack_.empty()) {
      for (size_t k = 0; k < n; ++k) {
        if (!is_xml_space(p[k])) throw ScanError(root_seen_ ? "junk after document element" : "text before the root element");
      }
      return;
    }
    if (n > MAX_TEXT_BYTES * 4) throw ScanError("text longer than 16 MiB");
    if (!std::memchr(p, '&', n) && !std::memchr(p, '\r', n)) {
      if (std::memchr(p, '>', n) && std::string_view(p, n).find("]]>") != std::string_view::npos) {
        throw ScanError("']]>' in character data");
      }
      handler_.text(p, static_cast<int>(n));
      return;
    }
    decode_xml_text(p, p + n, decoded_, false);
    handler_.text(decoded_.data(), static_cast<int>(decoded_.size()));
  }

  void start_tag(size_t a, size_t b) {
    // A trailing '/' marks an empty element such as "<c/>"; b is moved back so the slash is not
    // read as an attribute.
    bool empty = b > a && buf_[b - 1] == '/';
    if (empty) --b;
    const char* s = buf_.data();
    size_t i = a;
    while (i < b && !is_xml_space(s[i]) && s[i] != '/' && s[i] != '=' && s[i] != '"' && s[i] != '\'') ++i;
    if (i == a) throw ScanError("element without a name");
    name_.assign(s + a, i - a);
    size_t used = 0;
    for (;;) {
      while (i < b && is_xml_space(s[i])) ++i;
      if (i >= b) break;
      size_t name_start = i;
      while (i < b && !is_xml_space(s[i]) && s[i] != '=' && s[i] != '"' && s[i] != '\'' && s[i] != '/') ++i;
      if (i == name_start) throw ScanError("malformed attribute");
      size_t name_end = i;
      while (i < b && is_xml_space(s[i])) ++i;
      if (i >= b || s[i] != '=') throw ScanError("attribute without a value");
      ++i;
      while (i < b && is_xml_space(s[i])) ++i;
      if (i >= b || (s[i] != '"' && s[i] != '\'')) throw ScanError("attribute value without quotes");
      char q = s[i++];
      size_t value_start = i;
      while (i < b && s[i] != q) ++i;
      if (i >= b) throw ScanError("unterminated attribute value");
      // attr_store_ only grows and reuses its strings from tag to tag; names sit at even indices
      // and values at odd ones.
      if (used + 2 > attr_store_.size()) attr_store_.resize(used + 2);
      attr_store_[used].assign(s + name_start, name_end - name_start);
      size_t value_len = i - value_start;
      bool plain = true;
      for (size_t k = value_start; k < i; ++k) {
        char c = s[k];
        // Values holding none of these characters are copied as they are; all others are decoded
        // with the attribute rules.
        if (c == '&' || c == '<' || c == '\r' || c == '\n' || c == '\t') {
          plain = false;
          break;
        }
      }
      if (plain) {
        attr_store_[used + 1].assign(s + value_start, value_len);
      } else {
        decode_xml_text(s + value_start, s + i, attr_store_[used + 1], true);
      }
      used += 2;
      ++i;
      // After a closing quote the next character must be a blank or the end of the tag, so
      // a="1"b="2" is refused.
      if (i < b && !is_xml_space(s[i])) throw ScanError("attributes must be separated by blanks");
    }
    // The pointer array is built only after all assigns and resizes, since resizing attr_store_
    // can move the strings and leave earlier c_str pointers dangling.
    attr_ptrs_.clear();
    for (size_t k = 0; k < used; ++k) attr_ptrs_.push_back(attr_store_[k].c_str());
    attr_ptrs_.push_back(nullptr);
    if (stack_.empty()) {
      if (root_seen_) throw ScanError("junk after document element");
      root_seen_ = true;
    }
    // The depth limit keeps the stack bounded, at 256 open elements.
    if (stack_.size() >= 256) throw ScanError("elements nested too deeply");
    stack_.push_back(name_);
    handler_.start(name_.c_str(), attr_ptrs_.data());
    // An empty element gets its end callback at once and never stays on the stack.
    if (empty) {
      handler_.end(name_.c_str());
      stack_.pop_back();
    }
  }

  void end_tag(size_t a, size_t b) {
    // Blanks before the '>' are allowed, as in "</row >". The name must match the open element
    // exactly, including any prefix.
    size_t e = b;
    while (e > a && is_xml_space(buf_[e - 1])) --e;
    std::string_view name(buf_.data() + a, e - a);
    if (stack_.empty() || name != stack_.back()) throw ScanError("mismatched tag");
    handler_.end(stack_.back().c_str());
    stack_.pop_back();
  }

  PartHandler& handler_;
  std::string buf_;
  size_t pos_ = 0;
  size_t lines_ = 0;
  bool started_ = false;
  bool root_seen_ = false;
  std::vector<std::string> stack_;
  std::string name_;
  std::string decoded_;
  std::vector<std::string> attr_store_;
  std::vector<const char*> attr_ptrs_;
};

// Appends to a captured text, refusing absurd sizes.
inline void capture(std::string& into, const char* s, int len, std::string& failure) {
  // The limit covers all pieces appended to one string. On overflow the string is left unchanged
  // and failure is set, which stops the scanner after the current token.
  if (into.size() + static_cast<size_t>(len) > MAX_TEXT_BYTES) {
    failure = "cell text longer than 4 MiB";
    return;
  }
  into.append(s, static_cast<size_t>(len));
}

// --- relationships -----------------------------------------------------------

struct Relationship {
  std::string id;
  std::string type;
  std::string target;
  bool external = false;
};

// Collects every element whose local name is Relationship, at any depth; a missing attribute
// leaves its field empty.
class RelsHandler : public PartHandler {
 public:
  std::vector<Relationship> rels;
  void start(const char* name, const char** attrs) override {
    if (!name_is(name, "Relationship")) return;
    Relationship r;
    if (const char* v = find_attr(attrs, "Id")) r.id = v;
    if (const char* v = find_attr(attrs, "Type")) r.type = v;
    if (const char* v = find_attr(attrs, "Target")) r.target = v;
    // A relationship is external only when TargetMode is exactly "External".
    if (const char* v = find_attr(attrs, "TargetMode")) r.external = std::strcmp(v, "External") == 0;
    rels.push_back(std::move(r));
  }
  void end(const char*) override {}
  void text(const char*, int) override {}
};

// Relationship types are matched by their last segment, so ".../relationships/officeDocument"
// matches "/officeDocument".
bool type_ends_with(const std::string& type, std::string_view suffix) {
  return type.size() >= suffix.size() && type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// --- workbook ------------------------------------------------------------------

struct SheetEntry {
  std::string name;
  std::string rel_id;
  std::string part;
};

// Sheet ids are looked up by local name, so a prefixed "r:id" is found. Only the first
// workbookView's activeTab is read, and a value that does not parse leaves active at 0.
class WorkbookHandler : public PartHandler {
 public:
  std::vector<SheetEntry> sheets;
  long active = 0;
  void start(const char* name, const char** attrs) override {
    const char* local = local_name(name);
    if (std::strcmp(local, "sheet") == 0) {
      SheetEntry s;
      if (const char* v = find_attr(attrs, "name")) s.name = v;
      if (const char* v = find_attr(attrs, "id")) s.rel_id = v;
      sheets.push_back(std::move(s));
    } else if (std::strcmp(local, "workbookView") == 0 && !seen_view_) {
      seen_view_ = true;
      if (const char* v = find_attr(attrs, "activeTab")) {
        long value = 0;
        auto res = std::from_chars(v, v + std::strlen(v), value);
        if (res.ec == std::errc()) active = value;
      }
    }
  }
  void end(const char*) override {}
  void text(const char*, int) override {}

 private:
  bool seen_view_ = false;
};

// --- shared strings --------------------------------------------------------------

class SharedStringsHandler : public PartHandler {
 public:
  // Must point at the output table before parsing starts.
  std::vector<std::string>* out = nullptr;
  void start(const char* name, const char** attrs) override {
    const char* local = local_name(name);
    if (std::strcmp(local, "t") == 0) {
      // Text counts only inside t within si and outside rPh phonetic runs. Rich-text runs are
      // therefore joined, so "<si><r><t>ab</t></r><r><t>c</t></r></si>" gives "abc", and phonetic
      // readings are left out.
      if (in_si_ && phonetic_depth_ == 0) in_t_ = true;
    } else if (std::strcmp(local, "si") == 0) {
      in_si_ = true;
      current_.clear();
    } else if (std::strcmp(local, "rPh") == 0) {
      ++phonetic_depth_;
    } else if (std::strcmp(local, "sst") == 0) {
      if (const char* v = find_attr(attrs, "uniqueCount")) {
        size_t count = 0;
        auto res = std::from_chars(v, v + std::strlen(v), count);
        // The reservation is capped at 1<<20 entries, so a large declared count cannot force a
        // large allocation up front.
        if (res.ec == std::errc()) out->reserve(std::min<size_t>(count, 1 << 20));
      }
    }
  }
  void end(const char* name) override {
    const char* local = local_name(name);
    if (std::strcmp(local, "t") == 0) {
      in_t_ = false;
    } else if (std::strcmp(local, "si") == 0) {
      if (in_si_) {
        total_ += current_.size();
        // Both limits are checked before the string is added; the failure stops the scan.
        if (total_ > MAX_SHARED_BYTES || out->size() >= MAX_SHARED_COUNT) {
          failure = "shared strings exceed the reader's limits";
          return;
        }
        out->push_back(current_);
      }
      in_si_ = false;
    } else if (std::strcmp(local, "rPh") == 0) {
      if (phonetic_depth_ > 0) --phonetic_depth_;
    }
  }
  void text(const char* s, int len) override {
    if (in_t_) capture(current_, s, len, failure);
  }

 private:
  std::string current_;
  bool in_si_ = false;
  bool in_t_ = false;
  int phonetic_depth_ = 0;
  size_t total_ = 0;
};

// --- worksheet -------------------------------------------------------------------

struct RawHyperlink {
  std::string ref;
  std::string rel_id;
  std::string location;
};

class SheetHandler : public PartHandler {
 public:
  // Both pointers must be set before parsing and must outlive the scan.
  const std::vector<std::string>* shared = nullptr;
  const XlsxReader::RowCallback* callback = nullptr;
  std::string dimension;
  std::vector<RawHyperlink> hyperlinks;

  void start(const char* name, const char** attrs) override {
    const char* local = local_name(name);
    // Switching on the first letter handles the frequent one-letter elements of sheet data
    // quickly. Any name that does not match here falls through to the sheetData, dimension and
    // hyperlink checks.
    switch (local[0]) {
      case 'c':
        if (local[1] == '\0' && in_row_) {
          start_cell(attrs);
          return;
        }
        break;
      case 'v':
        if (local[1] == '\0' && in_cell_) {
          value_.clear();
          in_v_ = true;
          return;
        }
        break;
      case 't':
        if (local[1] == '\0' && in_is_ && phonetic_depth_ == 0) {
          in_t_ = true;
          return;
        }
        break;
      case 'r':
        if (std::strcmp(local, "row") == 0 && in_data_) {
          start_row(attrs);
          return;
        }
        if (std::strcmp(local, "rPh") == 0) {
          ++phonetic_depth_;
          return;
        }
        break;
      case 'i':
        if (local[1] == 's' && local[2] == '\0' && in_cell_) {
          in_is_ = true;
          inline_.clear();
          return;
        }
        break;
      default:
        break;
    }
    if (std::strcmp(local, "sheetData") == 0) {
      in_data_ = true;
    } else if (std::strcmp(local, "dimension") == 0) {
      if (const char* v = find_attr(attrs, "ref")) dimension = v;
    } else if (std::strcmp(local, "hyperlink") == 0 && !in_data_) {
      RawHyperlink h;
      if (const char* v = find_attr(attrs, "ref")) h.ref = v;
      if (const char* v = find_attr(attrs, "id")) h.rel_id = v;
      if (const char* v = find_attr(attrs, "location")) h.location = v;
      if (!h.ref.empty()) hyperlinks.push_back(std::move(h));
    }
  }

  void end(const char* name) override {
    const char* local = local_name(name);
    switch (local[0]) {
      case 'c':
        if (local[1] == '\0' && in_cell_) finish_cell();
        return;
      case 'v':
        if (local[1] == '\0') in_v_ = false;
        return;
      case 't':
        if (local[1] == '\0') in_t_ = false;
        return;
      case 'i':
        if (local[1] == 's' && local[2] == '\0') in_is_ = false;
        return;
      case 'r':
        if (std::strcmp(local, "row") == 0 && in_row_) {
          finish_row();
        } else if (std::strcmp(local, "rPh") == 0 && phonetic_depth_ > 0) {
          --phonetic_depth_;
        }
        return;
      default:
        break;
    }
    if (std::strcmp(local, "sheetData") == 0) in_data_ = false;
  }

  void text(const char* s, int len) override {
    if (in_v_) {
      capture(value_, s, len, failure);
    } else if (in_t_) {
      capture(inline_, s, len, failure);
    }
  }

 private:
  void start_row(const char** attrs) {
    // A row with a missing, unparsable or zero r is numbered one after the previous row: r="3"
    // followed by a row without r gives 4.
    std::uint32_t number = last_row_ + 1;
    if (const char* v = find_attr(attrs, "r")) {
      std::uint32_t parsed = 0;
      auto res = std::from_chars(v, v + std::strlen(v), parsed);
      if (res.ec == std::errc() && parsed > 0) number = parsed;
    }
    row_.number = number;
    // row_.cells is reused between rows. Only the slots the previous row used are cleared, and
    // finish_row later trims the vector to this row's size.
    for (size_t i = 0; i < used_; ++i) row_.cells[i].clear();
    used_ = 0;
    next_column_ = 0;
    in_row_ = true;
  }

  void start_cell(const char** attrs) {
    size_t column = next_column_;
    type_ = CellType::number;
    for (size_t i = 0; attrs[i]; i += 2) {
      const char* key = local_name(attrs[i]);
      if (key[0] == 'r' && key[1] == '\0') {
        const char* ref = attrs[i + 1];
        size_t n = 0;
        size_t col = 0;
        // Reads the leading uppercase letters of the reference: "AB12" gives 1*26+2 = 28, so index
        // 27. With no letters, or four or more, the cell keeps the column after the previous cell.
        while (ref[n] >= 'A' && ref[n] <= 'Z' && n < 4) {
          col = col * 26 + static_cast<size_t>(ref[n] - 'A' + 1);
          ++n;
        }
        if (n > 0 && n <= 3 && col >= 1) column = col - 1;
      } else if (key[0] == 't' && key[1] == '\0') {
        const char* t = attrs[i + 1];
        // A missing t attribute, or any type not listed, is read as a number. "str", "e" and "d"
        // values are kept as plain text.
        if (std::strcmp(t, "s") == 0) {
          type_ = CellType::shared;
        } else if (std::strcmp(t, "inlineStr") == 0) {
          type_ = CellType::inline_string;
        } else if (std::strcmp(t, "b") == 0) {
          type_ = CellType::boolean;
        } else if (std::strcmp(t, "str") == 0 || std::strcmp(t, "e") == 0 || std::strcmp(t, "d") == 0) {
          type_ = CellType::text;
        }
      }
    }
    // A column past the limit sets failure; in_cell_ stays false, so the cell's content is ignored
    // while the scan stops.
    if (column >= MAX_COLUMNS) {
      failure = "cell column beyond XFD";
      return;
    }
    column_ = column;
    next_column_ = column + 1;
    value_.clear();
    inline_.clear();
    in_cell_ = true;
  }

  void finish_cell() {
    in_cell_ = false;
    in_v_ = in_t_ = in_is_ = false;
    std::string* slot = nullptr;
    // The row grows only when a cell actually has a value, and used_ tracks the highest valued
    // column plus one.
    auto target = [&]() -> std::string& {
      if (column_ >= row_.cells.size()) row_.cells.resize(column_ + 1);
      if (column_ + 1 > used_) used_ = column_ + 1;
      slot = &row_.cells[column_];
      return *slot;
    };
    switch (type_) {
      case CellType::shared: {
        // An empty v gives no cell. The index must be the whole value and must lie within the
        // table, so "7" fails when only five shared strings exist.
        if (value_.empty()) return;
        size_t index = 0;
        auto res = std::from_chars(value_.data(), value_.data() + value_.size(), index);
        if (res.ec != std::errc() || res.ptr != value_.data() + value_.size() || index >= shared->size()) {
          failure = "shared string index out of range";
          return;
        }
        target().assign((*shared)[index]);
        return;
      }
      case CellType::inline_string:
        // The text of is/t is preferred; a value found in v is the fallback.
        if (!inline_.empty()) {
          target().swap(inline_);
        } else if (!value_.empty()) {
          target().swap(value_);
        }
        return;
      case CellType::boolean:
        // "1" and "0" become TRUE and FALSE; any other non-empty text is kept unchanged.
        if (value_ == "1") {
          target().assign("TRUE");
        } else if (value_ == "0") {
          target().assign("FALSE");
        } else if (!value_.empty()) {
          target().swap(value_);
        }
        return;
      case CellType::text:
        if (!value_.empty()) target().swap(value_);
        return;
      case CellType::number:
        // Numbers are normalized by xlsx_number_text, so "1.0" is stored as "1".
        if (!value_.empty()) target() = xlsx_number_text(value_);
        return;
    }
  }

  void finish_row() {
    in_row_ = false;
    // Drops slots past the last valued column. If the previous row filled 10 columns and this one
    // has a value only in C, the row ends with 3 cells.
    if (row_.cells.size() > used_) row_.cells.resize(used_);
    last_row_ = row_.number;
    try {
      // A false return stops the scan. An exception is stored in pending rather than thrown
      // through the scanner, and parse_part rethrows it once feed has returned.
      if (callback && *callback && !(*callback)(row_)) stop_requested = true;
    } catch (...) {
      pending = std::current_exception();
      stop_requested = true;
    }
  }

  enum class CellType { number, shared, inline_string, boolean, text };

  XlsxRow row_;
  size_t used_ = 0;
  size_t next_column_ = 0;
  size_t column_ = 0;
  std::uint32_t last_row_ = 0;
  CellType type_ = CellType::number;
  std::string value_;
  std::string inline_;
  bool in_data_ = false;
  bool in_row_ = false;
  bool in_cell_ = false;
  bool in_v_ = false;
  bool in_t_ = false;
  bool in_is_ = false;
  int phonetic_depth_ = 0;
};

}  // namespace

// --- reader --------------------------------------------------------------------

struct XlsxReader::Impl {
  zip_t* archive = nullptr;
  // The zip source is created over this buffer without passing ownership, so the buffer must stay
  // alive as long as archive does.
  std::string bytes;  // backing store of an in-memory workbook
  std::string origin;
  std::vector<SheetEntry> sheets;
  std::vector<std::string> names;
  size_t active = 0;
  std::string shared_part;
  bool shared_loaded = false;
  std::vector<std::string> shared;

  ~Impl() {
    // zip_discard closes the archive without writing any changes.
    if (archive) zip_discard(archive);
  }

  [[noreturn]] void fail(const std::string& what) const { throw XlsxError(origin + ": " + what); }

  bool has_entry(const std::string& part) const {
    return !part.empty() && zip_name_locate(archive, part.c_str(), 0) >= 0;
  }

  // Streams one part through the scanner. Returns false when the part is absent.
  bool parse_part(const std::string& part, PartHandler& handler) {
    zip_int64_t index = zip_name_locate(archive, part.c_str(), 0);
    // The exact name is tried first, then a case-insensitive match.
    if (index < 0) index = zip_name_locate(archive, part.c_str(), ZIP_FL_NOCASE);
    if (index < 0) return false;
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
    if (!file) fail("cannot open " + part + ": " + zip_strerror(archive));
    // zip_fclose runs on every exit from this function, including the throws below.
    struct FileCloser {
      zip_file_t* f;
      ~FileCloser() { zip_fclose(f); }
    } closer{file};

    XmlScanner scanner(handler);
    std::unique_ptr<char[]> buffer(new char[READ_CHUNK]);
    try {
      for (;;) {
        zip_int64_t n = zip_fread(file, buffer.get(), READ_CHUNK);
        if (n < 0) fail("damaged zip entry " + part + ": " + zip_file_strerror(file));
        // A read of zero bytes means the end of the entry; the scanner then gets a final empty
        // feed with last set, so its end checks run.
        bool last = n == 0;
        bool go_on = scanner.feed(buffer.get(), static_cast<size_t>(n), last);
        // failure is checked before pending, and both are checked before a stop is accepted as a
        // normal end.
        if (!handler.failure.empty()) fail(part + ": " + handler.failure);
        if (handler.pending) std::rethrow_exception(handler.pending);
        if (!go_on || handler.stop_requested) return true;
        if (last) break;
      }
    } catch (const ScanError& e) {
      std::string what = e.what();
      // A refused declaration is reported without a line number, as "<part> has a document type
      // declaration, which is refused".
      if (what.find("document type declaration") != std::string::npos) fail(part + " has a " + what);
      fail("XML error in " + part + " at line " + std::to_string(scanner.line()) + ": " + what);
    }
    return true;
  }

  std::vector<Relationship> read_rels(const std::string& part) {
    std::string folder = part_folder(part);
    // "xl/worksheets/sheet1.xml" gives "xl/worksheets/_rels/sheet1.xml.rels". If that part is
    // absent the list stays empty, since parse_part's false result is ignored.
    std::string name = part.substr(folder.size());
    RelsHandler handler;
    parse_part(folder + "_rels/" + name + ".rels", handler);
    return std::move(handler.rels);
  }

  void open_workbook() {
    std::string workbook_part = "xl/workbook.xml";
    RelsHandler root;
    // "xl/workbook.xml" is used when the root relationships are missing or hold no internal
    // officeDocument relationship.
    if (parse_part("_rels/.rels", root)) {
      for (const auto& r : root.rels) {
        if (type_ends_with(r.type, "/officeDocument") && !r.external) {
          workbook_part = resolve_target("", r.target);
          break;
        }
      }
    }
    WorkbookHandler wb;
    if (!parse_part(workbook_part, wb)) fail("not a workbook (no " + workbook_part + ")");
    auto rels = read_rels(workbook_part);
    std::string folder = part_folder(workbook_part);
    // A sheet whose id matches no internal relationship keeps an empty part, and find_sheet
    // refuses it.
    for (auto& s : wb.sheets) {
      for (const auto& r : rels) {
        if (r.id == s.rel_id && !r.external) {
          s.part = resolve_target(folder, r.target);
          break;
        }
      }
    }
    for (const auto& r : rels) {
      // There is no break, so the last matching relationship wins. Without one, a
      // sharedStrings.xml in the workbook folder is used if it exists.
      if (type_ends_with(r.type, "/sharedStrings") && !r.external) shared_part = resolve_target(folder, r.target);
    }
    if (shared_part.empty() && has_entry(folder + "sharedStrings.xml")) shared_part = folder + "sharedStrings.xml";
    sheets = std::move(wb.sheets);
    for (const auto& s : sheets) names.push_back(s.name);
    // A negative or out-of-range activeTab falls back to the first sheet.
    active = (wb.active >= 0 && static_cast<size_t>(wb.active) < sheets.size()) ? static_cast<size_t>(wb.active) : 0;
  }

  void load_shared() {
    if (shared_loaded) return;
    shared_loaded = true;
    // The table is loaded at most once per reader. Without a shared strings part it stays empty,
    // and any cell that refers to it then fails as out of range.
    if (shared_part.empty()) return;
    SharedStringsHandler handler;
    handler.out = &shared;
    parse_part(shared_part, handler);
  }

  void open(zip_source_t* source) {
    zip_error_t error;
    zip_error_init(&error);
    archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
      std::string message = zip_error_strerror(&error);
      zip_error_fini(&error);
      // The source is freed here only because opening failed; once the archive is open it owns the
      // source.
      zip_source_free(source);
      throw XlsxError(origin + ": not a readable workbook (zip: " + message + ")");
    }
    zip_error_fini(&error);
    open_workbook();
  }

  void stream_sheet(const SheetEntry& sheet, PartHandler& handler) {
    if (!parse_part(sheet.part, handler)) fail("worksheet part " + sheet.part + " is missing");
  }

  const SheetEntry& find_sheet(std::string_view name) const {
    // Names are compared exactly, and the first sheet with that name wins.
    for (const auto& s : sheets) {
      if (s.name == name) {
        if (s.part.empty()) fail("sheet \"" + s.name + "\" has no worksheet part");
        return s;
      }
    }
    fail("no sheet named \"" + std::string(name) + "\"");
  }
};

XlsxReader::XlsxReader() : impl_(std::make_unique<Impl>()) {}

XlsxReader::XlsxReader(const std::filesystem::path& path) : impl_(std::make_unique<Impl>()) {
  impl_->origin = path.filename().string();
  std::error_code ec;
  // The error_code overload means a missing or unreadable path gives XlsxError instead of a
  // filesystem exception.
  if (!std::filesystem::is_regular_file(path, ec)) throw XlsxError(impl_->origin + ": file not found");
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_file_create(path.c_str(), 0, -1, &error);
  if (!source) {
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw XlsxError(impl_->origin + ": cannot open (" + message + ")");
  }
  zip_error_fini(&error);
  impl_->open(source);
}

XlsxReader XlsxReader::from_bytes(std::string_view bytes) {
  XlsxReader reader;
  reader.impl_->origin = "workbook";
  // The bytes are copied into impl_ before the zip source is created over them, so the caller's
  // buffer may go away once this returns.
  reader.impl_->bytes.assign(bytes.data(), bytes.size());
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source =
      zip_source_buffer_create(reader.impl_->bytes.data(), reader.impl_->bytes.size(), 0, &error);
  zip_error_fini(&error);
  if (!source) throw XlsxError("workbook: cannot read the bytes");
  reader.impl_->open(source);
  return reader;
}

XlsxReader::~XlsxReader() = default;
// A move carries the impl_ pointer, so the archive and the buffer it reads keep their addresses.
XlsxReader::XlsxReader(XlsxReader&&) noexcept = default;
XlsxReader& XlsxReader::operator=(XlsxReader&&) noexcept = default;

const std::vector<std::string>& XlsxReader::sheet_names() const { return impl_->names; }
size_t XlsxReader::active_sheet() const { return impl_->active; }
bool XlsxReader::has_sheet(std::string_view name) const {
  // The lookup is an exact, case-sensitive comparison over all sheet names.
  return std::find(impl_->names.begin(), impl_->names.end(), name) != impl_->names.end();
}

void XlsxReader::for_each_row(std::string_view sheet_name, const RowCallback& callback) {
  const SheetEntry& sheet = impl_->find_sheet(sheet_name);
  // Shared strings must be loaded before streaming, since cells look them up as each cell closes.
  impl_->load_shared();
  SheetHandler handler;
  handler.shared = &impl_->shared;
  handler.callback = &callback;
  impl_->stream_sheet(sheet, handler);
}

XlsxSheet XlsxReader::read_sheet(std::string_view sheet_name) {
  const SheetEntry& sheet = impl_->find_sheet(sheet_name);
  impl_->load_shared();
  XlsxSheet out;
  out.name = sheet.name;
  // Each row is copied, because the handler reuses one XlsxRow for every row of the sheet.
  RowCallback collect = [&out](const XlsxRow& row) {
    out.rows.push_back(row);
    return true;
  };
  SheetHandler handler;
  handler.shared = &impl_->shared;
  handler.callback = &collect;
  impl_->stream_sheet(sheet, handler);
  out.dimension = handler.dimension;
  if (!handler.hyperlinks.empty()) {
    auto rels = impl_->read_rels(sheet.part);
    for (const auto& h : handler.hyperlinks) {
      XlsxHyperlink link;
      link.ref = h.ref;
      // A relationship target wins over a location; a location alone becomes "#location", and a
      // link with neither is dropped.
      if (!h.rel_id.empty()) {
        for (const auto& r : rels) {
          if (r.id == h.rel_id) {
            link.target = r.target;
            break;
          }
        }
      }
      if (link.target.empty() && !h.location.empty()) link.target = "#" + h.location;
      if (!link.target.empty()) out.hyperlinks.push_back(std::move(link));
    }
  }
  return out;
}

const std::string& XlsxRow::at(size_t column) const {
  // A missing column returns a reference to a static empty string, which stays valid for the life
  // of the program.
  static const std::string empty;
  return column < cells.size() ? cells[column] : empty;
}

// A ref is a single cell or a range such as "B2:D4", which covers rows 2 to 4 and column indices 1
// to 3. row_number is 1-based and column is zero-based. The first matching link in document order
// wins, and refs that do not parse are skipped.
std::optional<std::string> XlsxSheet::hyperlink(std::uint32_t row_number, size_t column) const {
  for (const auto& h : hyperlinks) {
    std::string_view ref = h.ref;
    auto colon = ref.find(':');
    auto first = xlsx_parse_ref(ref.substr(0, colon));
    if (!first) continue;
    auto last = colon == std::string_view::npos ? first : xlsx_parse_ref(ref.substr(colon + 1));
    if (!last) continue;
    if (row_number >= first->first && row_number <= last->first && column >= first->second &&
        column <= last->second) {
      return h.target;
    }
  }
  return std::nullopt;
}

std::optional<size_t> xlsx_column_index(std::string_view letters) {
  // "A" gives 0, "Z" gives 25, "AA" gives 26 and "XFD" gives 16383; anything past XFD, longer than
  // three letters or not uppercase is rejected.
  if (letters.empty() || letters.size() > 3) return std::nullopt;
  size_t col = 0;
  for (char c : letters) {
    if (c < 'A' || c > 'Z') return std::nullopt;
    col = col * 26 + static_cast<size_t>(c - 'A' + 1);
  }
  if (col > MAX_COLUMNS) return std::nullopt;
  return col - 1;
}

std::optional<std::pair<std::uint32_t, size_t>> xlsx_parse_ref(std::string_view ref) {
  // Absolute markers are accepted before the letters and before the digits, so "$B$12" gives row
  // 12, column index 1.
  size_t n = 0;
  while (n < ref.size() && ref[n] == '$') ++n;
  size_t letters_start = n;
  while (n < ref.size() && ref[n] >= 'A' && ref[n] <= 'Z') ++n;
  auto col = xlsx_column_index(ref.substr(letters_start, n - letters_start));
  if (!col) return std::nullopt;
  if (n < ref.size() && ref[n] == '$') ++n;
  std::uint32_t row = 0;
  auto res = std::from_chars(ref.data() + n, ref.data() + ref.size(), row);
  // The row must use up the rest of the reference and must not be zero, so "B0" and "B12x" are
  // rejected.
  if (res.ec != std::errc() || res.ptr != ref.data() + ref.size() || row == 0) return std::nullopt;
  return std::make_pair(row, *col);
}

std::string xlsx_number_text(std::string_view stored) {
  size_t b = 0, e = stored.size();
  while (b < e && (stored[b] == ' ' || stored[b] == '\t' || stored[b] == '\n' || stored[b] == '\r')) ++b;
  // ASCII blanks are trimmed at both ends; text that is only blanks gives an empty string.
  while (e > b && (stored[e - 1] == ' ' || stored[e - 1] == '\t' || stored[e - 1] == '\n' || stored[e - 1] == '\r'))
    --e;
  std::string_view s = stored.substr(b, e - b);
  if (s.empty()) return std::string();
  long long whole = 0;
  auto ires = std::from_chars(s.data(), s.data() + s.size(), whole);
  // A plain integer is printed again without leading zeros: "007" gives "7".
  if (ires.ec == std::errc() && ires.ptr == s.data() + s.size()) return std::to_string(whole);
  double value = 0;
  // from_chars does not accept a leading '+', so it is stripped first: "+5" parses as 5.0 and is
  // printed as "5".
  std::string_view digits = s.front() == '+' ? s.substr(1) : s;
  auto dres = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Text that is not fully a number, and infinities or NaN, are returned trimmed but otherwise
  // unchanged.
  if (dres.ec != std::errc() || dres.ptr != digits.data() + digits.size() || !std::isfinite(value)) {
    return std::string(s);
  }
  // Whole values below 1e16 in magnitude print as integers, so "1E3" gives "1000" and "2.0" gives
  // "2".
  if (value == std::floor(value) && std::fabs(value) < 1e16) {
    return std::to_string(static_cast<long long>(value));
  }
  char buf[64];
  // Other values use the shortest text that reads back to the same double: "0.1" stays "0.1" and
  // 1e20 becomes "1e+20".
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

}  // namespace quorvane::core

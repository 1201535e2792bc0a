#include "core/xlsx_reader.hpp"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

namespace quorvane::core {

namespace {

constexpr size_t MAX_COLUMNS = 16384;               // XFD
constexpr size_t MAX_TEXT_BYTES = 4 * 1024 * 1024;  // one cell or string item
constexpr size_t MAX_SHARED_BYTES = 512ull * 1024 * 1024;
constexpr size_t MAX_SHARED_COUNT = 16 * 1024 * 1024;
constexpr size_t READ_CHUNK = 256 * 1024;

// Element and attribute names without their namespace prefix ("x:row" -> "row").
inline const char* local_name(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}

inline bool name_is(const char* name, const char* expected) { return std::strcmp(local_name(name), expected) == 0; }

const char* find_attr(const char** attrs, const char* wanted) {
  for (size_t i = 0; attrs[i]; i += 2) {
    if (std::strcmp(local_name(attrs[i]), wanted) == 0) return attrs[i + 1];
  }
  return nullptr;
}

// Folder of a part name ("xl/worksheets/sheet1.xml" -> "xl/worksheets/").
std::string part_folder(const std::string& part) {
  auto slash = part.rfind('/');
  return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// Resolves a relationship target against the folder of its source part.
std::string resolve_target(const std::string& folder, std::string_view target) {
  std::string joined;
  if (!target.empty() && target.front() == '/') {
    joined = std::string(target.substr(1));
  } else {
    joined = folder + std::string(target);
  }
  std::vector<std::string> parts;
  size_t start = 0;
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

// Base for the expat handlers of one part.
class PartHandler {
 public:
  virtual ~PartHandler() = default;
  virtual void start(const char* name, const char** attrs) = 0;
  virtual void end(const char* name) = 0;
  virtual void text(const char* data, int len) = 0;
  // Set by a handler that wants parsing to stop early (not an error).
  bool stop_requested = false;
  // Set by a handler that found invalid content.
  std::string failure;
};

struct ParseState {
  PartHandler* handler = nullptr;
  XML_Parser parser = nullptr;
  bool doctype = false;
};

void XMLCALL on_start(void* data, const char* name, const char** attrs) {
  auto* st = static_cast<ParseState*>(data);
  st->handler->start(name, attrs);
  if (st->handler->stop_requested || !st->handler->failure.empty()) XML_StopParser(st->parser, XML_FALSE);
}
void XMLCALL on_end(void* data, const char* name) {
  auto* st = static_cast<ParseState*>(data);
  st->handler->end(name);
  if (st->handler->stop_requested || !st->handler->failure.empty()) XML_StopParser(st->parser, XML_FALSE);
}
void XMLCALL on_text(void* data, const char* s, int len) {
  auto* st = static_cast<ParseState*>(data);
  st->handler->text(s, len);
  if (!st->handler->failure.empty()) XML_StopParser(st->parser, XML_FALSE);
}
void XMLCALL on_doctype(void* data, const char*, const char*, const char*, int) {
  auto* st = static_cast<ParseState*>(data);
  st->doctype = true;
  XML_StopParser(st->parser, XML_FALSE);
}
void XMLCALL on_entity_decl(void* data, const char*, int, const char*, int, const char*, const char*, const char*,
                            const char*) {
  auto* st = static_cast<ParseState*>(data);
  st->doctype = true;
  XML_StopParser(st->parser, XML_FALSE);
}

// Appends to a captured text, refusing absurd sizes.
inline void capture(std::string& into, const char* s, int len, std::string& failure) {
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

class RelsHandler : public PartHandler {
 public:
  std::vector<Relationship> rels;
  void start(const char* name, const char** attrs) override {
    if (!name_is(name, "Relationship")) return;
    Relationship r;
    if (const char* v = find_attr(attrs, "Id")) r.id = v;
    if (const char* v = find_attr(attrs, "Type")) r.type = v;
    if (const char* v = find_attr(attrs, "Target")) r.target = v;
    if (const char* v = find_attr(attrs, "TargetMode")) r.external = std::strcmp(v, "External") == 0;
    rels.push_back(std::move(r));
  }
  void end(const char*) override {}
  void text(const char*, int) override {}
};

bool type_ends_with(const std::string& type, std::string_view suffix) {
  return type.size() >= suffix.size() && type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// --- workbook ------------------------------------------------------------------

struct SheetEntry {
  std::string name;
  std::string rel_id;
  std::string part;
};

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
  std::vector<std::string>* out = nullptr;
  void start(const char* name, const char** attrs) override {
    const char* local = local_name(name);
    if (std::strcmp(local, "t") == 0) {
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
  const std::vector<std::string>* shared = nullptr;
  const XlsxReader::RowCallback* callback = nullptr;
  std::string dimension;
  std::vector<RawHyperlink> hyperlinks;

  void start(const char* name, const char** attrs) override {
    const char* local = local_name(name);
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
    std::uint32_t number = last_row_ + 1;
    if (const char* v = find_attr(attrs, "r")) {
      std::uint32_t parsed = 0;
      auto res = std::from_chars(v, v + std::strlen(v), parsed);
      if (res.ec == std::errc() && parsed > 0) number = parsed;
    }
    row_.number = number;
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
        while (ref[n] >= 'A' && ref[n] <= 'Z' && n < 4) {
          col = col * 26 + static_cast<size_t>(ref[n] - 'A' + 1);
          ++n;
        }
        if (n > 0 && n <= 3 && col >= 1) column = col - 1;
      } else if (key[0] == 't' && key[1] == '\0') {
        const char* t = attrs[i + 1];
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
    auto target = [&]() -> std::string& {
      if (column_ >= row_.cells.size()) row_.cells.resize(column_ + 1);
      if (column_ + 1 > used_) used_ = column_ + 1;
      slot = &row_.cells[column_];
      return *slot;
    };
    switch (type_) {
      case CellType::shared: {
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
        if (!inline_.empty()) {
          target().swap(inline_);
        } else if (!value_.empty()) {
          target().swap(value_);
        }
        return;
      case CellType::boolean:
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
        if (!value_.empty()) target() = xlsx_number_text(value_);
        return;
    }
  }

  void finish_row() {
    in_row_ = false;
    if (row_.cells.size() > used_) row_.cells.resize(used_);
    last_row_ = row_.number;
    if (callback && *callback && !(*callback)(row_)) stop_requested = true;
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
  std::string bytes;  // backing store of an in-memory workbook
  std::string origin;
  std::vector<SheetEntry> sheets;
  std::vector<std::string> names;
  size_t active = 0;
  std::string shared_part;
  bool shared_loaded = false;
  std::vector<std::string> shared;

  ~Impl() {
    if (archive) zip_discard(archive);
  }

  [[noreturn]] void fail(const std::string& what) const { throw XlsxError(origin + ": " + what); }

  bool has_entry(const std::string& part) const {
    return !part.empty() && zip_name_locate(archive, part.c_str(), 0) >= 0;
  }

  // Streams one part through expat. Returns false when the part is absent.
  bool parse_part(const std::string& part, PartHandler& handler) {
    zip_int64_t index = zip_name_locate(archive, part.c_str(), 0);
    if (index < 0) index = zip_name_locate(archive, part.c_str(), ZIP_FL_NOCASE);
    if (index < 0) return false;
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
    if (!file) fail("cannot open " + part + ": " + zip_strerror(archive));
    struct FileCloser {
      zip_file_t* f;
      ~FileCloser() { zip_fclose(f); }
    } closer{file};

    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser) fail("out of memory creating the XML parser");
    struct ParserFree {
      XML_Parser p;
      ~ParserFree() { XML_ParserFree(p); }
    } parser_free{parser};
    ParseState state;
    state.handler = &handler;
    state.parser = parser;
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    XML_SetStartDoctypeDeclHandler(parser, on_doctype);
    XML_SetEntityDeclHandler(parser, on_entity_decl);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);

    for (;;) {
      void* buffer = XML_GetBuffer(parser, static_cast<int>(READ_CHUNK));
      if (!buffer) fail("out of memory parsing " + part);
      zip_int64_t n = zip_fread(file, buffer, READ_CHUNK);
      if (n < 0) fail("damaged zip entry " + part + ": " + zip_file_strerror(file));
      bool last = n == 0;
      XML_Status status = XML_ParseBuffer(parser, static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
      if (state.doctype) fail(part + " has a document type declaration, which is refused");
      if (!handler.failure.empty()) fail(part + ": " + handler.failure);
      if (handler.stop_requested) return true;
      if (status != XML_STATUS_OK) {
        fail("XML error in " + part + " at line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ": " +
             XML_ErrorString(XML_GetErrorCode(parser)));
      }
      if (last) break;
    }
    return true;
  }

  std::vector<Relationship> read_rels(const std::string& part) {
    std::string folder = part_folder(part);
    std::string name = part.substr(folder.size());
    RelsHandler handler;
    parse_part(folder + "_rels/" + name + ".rels", handler);
    return std::move(handler.rels);
  }

  void open_workbook() {
    std::string workbook_part = "xl/workbook.xml";
    RelsHandler root;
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
    for (auto& s : wb.sheets) {
      for (const auto& r : rels) {
        if (r.id == s.rel_id && !r.external) {
          s.part = resolve_target(folder, r.target);
          break;
        }
      }
    }
    for (const auto& r : rels) {
      if (type_ends_with(r.type, "/sharedStrings") && !r.external) shared_part = resolve_target(folder, r.target);
    }
    if (shared_part.empty() && has_entry(folder + "sharedStrings.xml")) shared_part = folder + "sharedStrings.xml";
    sheets = std::move(wb.sheets);
    for (const auto& s : sheets) names.push_back(s.name);
    active = (wb.active >= 0 && static_cast<size_t>(wb.active) < sheets.size()) ? static_cast<size_t>(wb.active) : 0;
  }

  void load_shared() {
    if (shared_loaded) return;
    shared_loaded = true;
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
XlsxReader::XlsxReader(XlsxReader&&) noexcept = default;
XlsxReader& XlsxReader::operator=(XlsxReader&&) noexcept = default;

const std::vector<std::string>& XlsxReader::sheet_names() const { return impl_->names; }
size_t XlsxReader::active_sheet() const { return impl_->active; }
bool XlsxReader::has_sheet(std::string_view name) const {
  return std::find(impl_->names.begin(), impl_->names.end(), name) != impl_->names.end();
}

void XlsxReader::for_each_row(std::string_view sheet_name, const RowCallback& callback) {
  const SheetEntry& sheet = impl_->find_sheet(sheet_name);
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
  static const std::string empty;
  return column < cells.size() ? cells[column] : empty;
}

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
  size_t n = 0;
  while (n < ref.size() && ref[n] == '$') ++n;
  size_t letters_start = n;
  while (n < ref.size() && ref[n] >= 'A' && ref[n] <= 'Z') ++n;
  auto col = xlsx_column_index(ref.substr(letters_start, n - letters_start));
  if (!col) return std::nullopt;
  if (n < ref.size() && ref[n] == '$') ++n;
  std::uint32_t row = 0;
  auto res = std::from_chars(ref.data() + n, ref.data() + ref.size(), row);
  if (res.ec != std::errc() || res.ptr != ref.data() + ref.size() || row == 0) return std::nullopt;
  return std::make_pair(row, *col);
}

std::string xlsx_number_text(std::string_view stored) {
  size_t b = 0, e = stored.size();
  while (b < e && (stored[b] == ' ' || stored[b] == '\t' || stored[b] == '\n' || stored[b] == '\r')) ++b;
  while (e > b && (stored[e - 1] == ' ' || stored[e - 1] == '\t' || stored[e - 1] == '\n' || stored[e - 1] == '\r'))
    --e;
  std::string_view s = stored.substr(b, e - b);
  if (s.empty()) return std::string();
  long long whole = 0;
  auto ires = std::from_chars(s.data(), s.data() + s.size(), whole);
  if (ires.ec == std::errc() && ires.ptr == s.data() + s.size()) return std::to_string(whole);
  double value = 0;
  std::string_view digits = s.front() == '+' ? s.substr(1) : s;
  auto dres = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (dres.ec != std::errc() || dres.ptr != digits.data() + digits.size() || !std::isfinite(value)) {
    return std::string(s);
  }
  if (value == std::floor(value) && std::fabs(value) < 1e16) {
    return std::to_string(static_cast<long long>(value));
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

}  // namespace quorvane::core

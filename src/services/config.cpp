/*
 * Converts the application's config record to and from YAML and JSON, and loads and saves it as
 * config.yml in the app data directory. YAML is read by building libyaml's events into a small
 * tree of YamlNode, which read_yaml_level walks with a table of fields whose readers write
 * straight into the record; read_json_level does the same for JSON objects or positional arrays.
 * Unknown keys are skipped, and any failure gives up the whole read with a message that names the
 * field and the record. When writing, each text takes the first YAML form that the same reader
 * gives back unchanged.
 */
#include "services/config.hpp"

#include <yaml.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "services/text.hpp"

namespace twk {

namespace fs = std::filesystem;

namespace {

// Record names quoted in error messages, as in "(field `port` of struct ServerConfig)".
constexpr std::string_view kAppConfig = "struct AppConfig";
constexpr std::string_view kClientConfig = "struct ClientConfig";
constexpr std::string_view kServerConfig = "struct ServerConfig";

// ---------------------------------------------------------------------------------------------
// Small UTF-8 and classification helpers.

// Decodes the code point at `i` of valid UTF-8 and advances `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // There is no bounds check: `s` must be valid UTF-8, which yaml_text_value checks before any
  // caller here runs. The lead byte gives the length and the first payload bits, and each
  // continuation byte adds six bits; the two bytes C3 A9 give 0x03 << 6 | 0x29 = 0xE9.
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return c;
}

// Printable in YAML and no line break of any YAML version; tab and LF are judged by the callers.
bool is_plain_printable(char32_t c) {
  if (c == U'\t' || c == U'\n') return true;
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c <= 0x9F) return false;  // C1 controls, NEL among them
  if (c == 0x2028 || c == 0x2029 || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF) return false;
  return true;
}

bool all_printable(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (!is_plain_printable(next_code_point(s, i))) return false;
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Texts that a YAML 1.1 or 1.2 reader resolves to something other than a string when plain:
// null, booleans, integers, floats, timestamps, and the merge and value keys. It errs on the side
// of quoting: every text made of digits and number punctuation counts as a number.
bool resolves_to_non_string(std::string_view s) {
  // The null and boolean words of both YAML versions, plus the merge key << and the value key =.
  static const std::set<std::string_view> words = {
      "~",  "null", "Null", "NULL", "y",    "Y",    "yes",  "Yes",   "YES",   "n",
      "N",  "no",   "No",   "NO",   "true", "True", "TRUE", "false", "False", "FALSE",
      "on", "On",   "ON",   "off",  "Off",  "OFF",  "<<",   "="};
  if (words.count(s)) return true;

  // Timestamps start with a date: 2001-12-14, 2001-12-14t21:59:43.10-05:00, 2001-12-14 21:59:43.
  auto digits = [&s](std::size_t from, std::size_t min, std::size_t max) -> std::size_t {
    // Counts up to `max` digits starting at `from` and gives 0 when fewer than `min` are found, so
    // a zero result means no match.
    std::size_t n = 0;
    while (from + n < s.size() && n < max && is_digit(s[from + n])) ++n;
    return n >= min ? n : 0;
  };
  // A date is four digits, a dash, one or two digits, a dash and one or two digits, followed by
  // the end or by T, t, a space or a tab. With a fifth leading digit y stops at four and the dash
  // test fails.
  if (std::size_t y = digits(0, 4, 4); y && y < s.size() && s[y] == '-') {
    if (std::size_t m = digits(y + 1, 1, 2); m && y + 1 + m < s.size() && s[y + 1 + m] == '-') {
      const std::size_t d_at = y + 2 + m;
      if (std::size_t d = digits(d_at, 1, 2)) {
        const std::size_t end = d_at + d;
        if (end == s.size() || s[end] == 'T' || s[end] == 't' || s[end] == ' ' || s[end] == '\t')
          return true;
      }
    }
  }

  // A sign is dropped first, so "-.inf" and "+0x1F" are judged as ".inf" and "0x1F".
  std::string_view t = s;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  // The hex-digit set is used after b and o as well, so "0b12" is quoted too. The last test treats
  // as a number any text that starts with a digit or a dot, holds a digit and uses only digits and
  // _ . : e E + -: "1.2.3" and "1e" get quoted, while "12abc" and "." stay plain.
  if (t == ".inf" || t == ".Inf" || t == ".INF" || t == ".nan" || t == ".NaN" || t == ".NAN")
    return true;
  // 0b1010, 0o17, 0x1F (underscores allowed in YAML 1.1).
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'b' || t[1] == 'o' || t[1] == 'x') &&
      t.find_first_not_of("0123456789abcdefABCDEF_", 2) == std::string_view::npos)
    return true;
  // Decimal integers and floats of both versions, 1.1's sexagesimal 1:30 and 1_000 included.
  return !t.empty() && (is_digit(t[0]) || t[0] == '.') &&
         t.find_first_of("0123456789") != std::string_view::npos &&
         t.find_first_not_of("0123456789_.:eE+-") == std::string_view::npos;
}

// ---------------------------------------------------------------------------------------------
// YAML reading: libyaml's events are built into a small tree, which the record readers walk.

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Collections nested deeper than this are refused; the record itself needs two levels.
constexpr std::size_t kMaxYamlDepth = 64;

// One node of the tree. pairs and items point into YamlStream::nodes and own nothing, and an
// aliased node is reached from every place that names it.
struct YamlNode {
  enum class Kind { scalar, sequence, mapping };
  enum class Style { plain, single_quoted, double_quoted, literal, folded };

  Kind kind = Kind::scalar;
  Style style = Style::plain;
  std::string tag;    // as the parser resolved it ("tag:yaml.org,2002:str", "!x"); empty: none
  std::string value;  // a scalar's text
  std::vector<std::pair<const YamlNode*, const YamlNode*>> pairs;  // a mapping's, in order
  std::vector<const YamlNode*> items;                              // a sequence's

  bool is_scalar() const { return kind == Kind::scalar; }
  // Only a plain scalar without a tag can be null, a number or a boolean.
  bool is_untagged_plain() const {
    return kind == Kind::scalar && style == Style::plain && tag.empty();
  }
  // Nothing at all, as after `client:`.
  bool is_empty() const { return is_untagged_plain() && value.empty(); }
  // A quoted "null", or one with a tag, stays a string: only the four plain spellings count. An
  // empty plain value is is_empty, not null.
  bool is_null() const {
    return is_untagged_plain() &&
           (value == "~" || value == "null" || value == "Null" || value == "NULL");
  }
};

// The documents of a text. An alias is the node that its anchor names, shared rather than
// copied, so a text of nested aliases stays as small as it is written.
struct YamlStream {
  std::vector<std::unique_ptr<YamlNode>> nodes;  // owns every node of every document
  std::vector<const YamlNode*> documents;        // the root of each
};

std::string yaml_position(const yaml_mark_t& mark) {
  // libyaml counts lines and columns from zero; messages count from one.
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

std::string yaml_parser_message(const yaml_parser_t& parser) {
  const std::string problem = parser.problem ? parser.problem : "unreadable text";
  switch (parser.error) {
    case YAML_MEMORY_ERROR:
      return "not enough memory to read YAML";
    case YAML_READER_ERROR: {
      std::string out =
          "invalid YAML at byte " + std::to_string(parser.problem_offset) + ": " + problem;
      // -1 means that the reader error names no offending value.
      if (parser.problem_value != -1) {
        char code[16];
        // The value is shown in hex, so 0x85 appears as " (#85)".
        std::snprintf(code, sizeof code, " (#%X)", static_cast<unsigned>(parser.problem_value));
        out += code;
      }
      return out;
    }
    default: {
      std::string out = "invalid YAML at " + yaml_position(parser.problem_mark) + ": " + problem;
      // When libyaml gives a context, it names the construct being read and where that construct
      // began.
      if (parser.context)
        out +=
            " (" + std::string(parser.context) + " at " + yaml_position(parser.context_mark) + ")";
      return out;
    }
  }
}

std::string yaml_text_of(const yaml_char_t* s) {
  // libyaml leaves an absent anchor or tag null; it becomes an empty string, which YamlNode::tag
  // reads as no tag.
  return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
}

YamlNode::Style yaml_style(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return YamlNode::Style::single_quoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return YamlNode::Style::double_quoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return YamlNode::Style::literal;
    case YAML_FOLDED_SCALAR_STYLE:
      return YamlNode::Style::folded;
    default:
      return YamlNode::Style::plain;
  }
}

// Reads every document of UTF-8 `text` (no byte-order mark) into a tree.
Result<YamlStream> parse_yaml(std::string_view text) {
  // Makes one pass over libyaml's events. A stack of open collections says where each new node
  // goes, and `anchors` maps each anchor name of the current document to its node, so an alias
  // adds a second reference to that node rather than a copy.
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return fail("not enough memory to read YAML");
  // Deletes the parser on every return from here on, error returns included.
  struct ParserOwner {
    yaml_parser_t* p;
    ~ParserOwner() { yaml_parser_delete(p); }
  } parser_owner{&parser};
  // An empty string_view may hold a null data pointer, so a static empty array gives libyaml a
  // valid address for zero bytes.
  static const unsigned char kNoText[] = "";
  yaml_parser_set_input_string(
      &parser, text.empty() ? kNoText : reinterpret_cast<const unsigned char*>(text.data()),
      text.size());
  // The encoding is fixed to UTF-8 so that libyaml does not guess it from the first bytes.
  yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);

  YamlStream stream;
  // `key` holds a mapping's key until its value arrives, so a mapping's children go key, value,
  // key, value.
  struct Open {
    YamlNode* node;
    const YamlNode* key = nullptr;  // a mapping's key that waits for its value
  };
  std::vector<Open> open;
  std::map<std::string, const YamlNode*, std::less<>> anchors;  // of the current document

  for (;;) {
    yaml_event_t event;
    // A parse error ends the read with libyaml's message; the event was not filled in, so no
    // EventOwner is made for it.
    if (!yaml_parser_parse(&parser, &event)) return fail(yaml_parser_message(parser));
    // Frees the event at the end of each pass, including a pass that ends in continue.
    struct EventOwner {
      yaml_event_t* e;
      ~EventOwner() { yaml_event_delete(e); }
    } event_owner{&event};

    const YamlNode* node = nullptr;
    YamlNode* opened = nullptr;
    auto make = [&stream, &anchors](YamlNode::Kind kind, const yaml_char_t* anchor,
                                    const yaml_char_t* tag) {
      YamlNode* n = stream.nodes.emplace_back(std::make_unique<YamlNode>()).get();
      n->kind = kind;
      n->tag = yaml_text_of(tag);
      // Registered before a collection's content, so an alias inside it may name it; a later
      // anchor of the same name replaces this one for the aliases after it.
      if (anchor) anchors[yaml_text_of(anchor)] = n;
      return n;
    };
    switch (event.type) {
      case YAML_STREAM_END_EVENT:
        return stream;
      case YAML_NO_EVENT:
        return fail("invalid YAML: the text ended unexpectedly");
      case YAML_DOCUMENT_START_EVENT:
        // Anchors do not carry over between documents: an alias in the second document to an
        // anchor in the first one fails.
        anchors.clear();
        continue;
      case YAML_ALIAS_EVENT: {
        const std::string name = yaml_text_of(event.data.alias.anchor);
        const auto it = anchors.find(name);
        // An alias to an unknown name is refused with its position rather than read as an empty
        // value.
        if (it == anchors.end())
          return fail("invalid YAML at " + yaml_position(event.start_mark) + ": alias `*" + name +
                      "` names no anchor");
        node = it->second;
        break;
      }
      case YAML_SCALAR_EVENT: {
        const auto& s = event.data.scalar;
        YamlNode* n = make(YamlNode::Kind::scalar, s.anchor, s.tag);
        n->style = yaml_style(s.style);
        n->value.assign(reinterpret_cast<const char*>(s.value), s.length);
        node = n;
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // At most 64 collections may be open at once; the 65th nested start fails with its
        // position.
        if (open.size() >= kMaxYamlDepth)
          return fail("invalid YAML at " + yaml_position(event.start_mark) +
                      ": collections nested more than " + std::to_string(kMaxYamlDepth) +
                      " deep are not supported");
        const bool sequence = event.type == YAML_SEQUENCE_START_EVENT;
        opened = sequence ? make(YamlNode::Kind::sequence, event.data.sequence_start.anchor,
                                 event.data.sequence_start.tag)
                          : make(YamlNode::Kind::mapping, event.data.mapping_start.anchor,
                                 event.data.mapping_start.tag);
        node = opened;
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        // The guard keeps an end event from popping an empty stack.
        if (!open.empty()) open.pop_back();
        continue;
      default:  // stream start, document end
        continue;
    }

    // A node is attached to its parent before a new collection is pushed, so the collection sits
    // in its parent and its own contents then go into it. For `a: [1]`, key a goes to the root
    // mapping, the sequence becomes its value, and 1 becomes the sequence's item.
    if (open.empty()) {
      stream.documents.push_back(node);
    } else if (Open& parent = open.back(); parent.node->kind == YamlNode::Kind::sequence) {
      parent.node->items.push_back(node);
    } else if (!parent.key) {
      parent.key = node;
    } else {
      parent.node->pairs.emplace_back(parent.key, node);
      parent.key = nullptr;
    }
    if (opened) open.push_back({opened});
  }
}

std::string json_quoted(std::string_view s) {
  // Invalid UTF-8 is replaced rather than thrown on, so a bad byte cannot stop the message from
  // being built.
  return nlohmann::json(std::string(s))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What a YAML value is, for error messages.
std::string describe(const YamlNode& node) {
  // A null or empty plain scalar is named as such. Every other scalar, numbers and booleans
  // included, is shown as a quoted string, so `port: abc` is described as string "abc".
  switch (node.kind) {
    case YamlNode::Kind::scalar:
      if (node.is_null()) return "null";
      if (node.is_empty()) return "empty value";
      return "string " + json_quoted(node.value);
    case YamlNode::Kind::sequence:
      return "sequence";
    case YamlNode::Kind::mapping:
      return "map";
  }
  return "value";
}

std::string invalid_type(const std::string& what, std::string_view expected) {
  return "invalid type: " + what + ", expected " + std::string(expected);
}

// Together with invalid_type this gives messages such as "invalid value: integer `70000`, expected
// u16 (field `port` of struct ServerConfig)".
std::string in_field(std::string message, std::string_view field, std::string_view record) {
  return message + " (field `" + std::string(field) + "` of " + std::string(record) + ")";
}

using YamlMember = std::function<Status(const YamlNode& value)>;
struct YamlField {
  std::string_view name;
  YamlMember read;
  bool section = false;  // a nested record names itself in its errors
};

// One level of the record: a mapping (or an empty value, leaving the defaults).
Status read_yaml_level(const YamlNode& node, std::string_view record,
                       const std::vector<YamlField>& fields) {
  // An empty value such as `client:` keeps every default of the record. A plain `~` is not empty,
  // so it is refused as "invalid type: null, expected struct ClientConfig".
  if (node.is_empty()) return {};
  if (node.kind != YamlNode::Kind::mapping) return fail(invalid_type(describe(node), record));
  // The views point into nodes that the stream owns, so they stay valid for the whole loop.
  std::set<std::string_view> seen;
  for (const auto& [key_node, value] : node.pairs) {
    if (!key_node->is_scalar()) return fail(invalid_type(describe(*key_node), "field identifier"));
    const std::string& key = key_node->value;
    // Keys are compared by text alone, so `port` and `'port'` count as the same field and the
    // second is a duplicate; duplicates are refused even for keys that no field reads.
    if (!seen.insert(key).second) return fail("duplicate field `" + key + "`");
    // A key that matches no field is skipped.
    for (const auto& field : fields) {
      if (field.name != key) continue;
      if (auto st = field.read(*value); !st)
        return fail(field.section ? st.error() : in_field(st.error(), key, record));
      break;
    }
  }
  return {};
}

// A text member takes any scalar's text, whatever its style: a plain 123 is the text "123".
YamlField yaml_text(std::string_view name, std::string& out) {
  // A plain `~` or `123` gives its text as written, so `method: ~` sets "~"; only sequences and
  // maps are refused.
  return {name, [&out](const YamlNode& v) -> Status {
            if (!v.is_scalar()) return fail(invalid_type(describe(v), "a string"));
            out = v.value;
            return {};
          }};
}

// overflow marks a magnitude too large for 64 bits; the digits after that point are still checked.
struct ParsedInt {
  bool negative = false;
  bool overflow = false;
  std::uint64_t magnitude = 0;
};

// Integers of the YAML 1.2 core schema: decimal with an optional sign, 0o octal, 0x hex.
std::optional<ParsedInt> parse_yaml_int(std::string_view s) {
  // A sign is accepted only for decimal: "+0x1F" is read in base 10, meets the x and fails.
  // Underscores, 0b and texts with no digits are refused, so "0x" and "-" give nullopt; "0o17"
  // gives 15, while "0o18" fails at the 8 because d >= base.
  ParsedInt r;
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    r.negative = s[0] == '-';
    ++i;
  }
  unsigned base = 10;
  if (i == 0 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    i = 2;
  }
  if (i >= s.size()) return std::nullopt;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    if (d >= base) return std::nullopt;
    // Tests whether magnitude * base + d would pass 2^64 - 1 before computing it: with base 10 and
    // d of 5, any magnitude above (2^64 - 1 - 5) / 10 overflows.
    if (r.magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / base)
      r.overflow = true;
    else
      r.magnitude = r.magnitude * base + d;
  }
  return r;
}

bool is_yaml_true(std::string_view s) { return s == "true" || s == "True" || s == "TRUE"; }
bool is_yaml_false(std::string_view s) { return s == "false" || s == "False" || s == "FALSE"; }

template <class T>
YamlField yaml_unsigned(std::string_view name, T& out, std::string_view type) {
  return {name, [&out, type](const YamlNode& v) -> Status {
            // Only a plain scalar without a tag can be a number; a quoted "60" is a string.
            if (v.is_untagged_plain()) {
              const std::string& s = v.value;
              if (auto n = parse_yaml_int(s)) {
                // A negative zero such as "-0" is taken as 0. Any other negative value, an
                // overflow or a value past T's maximum is refused; for u16, 65535 is taken and
                // 70000 is refused.
                const bool zero = !n->overflow && n->magnitude == 0;
                if ((n->negative && !zero) || n->overflow ||
                    n->magnitude > std::numeric_limits<T>::max())
                  return fail("invalid value: integer `" + s + "`, expected " + std::string(type));
                out = static_cast<T>(n->magnitude);
                return {};
              }
              // A plain true or false gets a message of its own instead of being called a string.
              if (is_yaml_true(s) || is_yaml_false(s))
                return fail(invalid_type("boolean `" + s + "`", type));
            }
            // Everything else fails as the wrong type, a quoted "60", 1.5 and a map alike, so a
            // number must be written plain.
            return fail(invalid_type(describe(v), type));
          }};
}

YamlField yaml_flag(std::string_view name, bool& out) {
  // Only true and false, each in three spellings, are booleans; yes, on and a quoted "true" are
  // refused.
  return {name, [&out](const YamlNode& v) -> Status {
            if (v.is_untagged_plain()) {
              if (is_yaml_true(v.value)) {
                out = true;
                return {};
              }
              if (is_yaml_false(v.value)) {
                out = false;
                return {};
              }
            }
            return fail(invalid_type(describe(v), "a boolean"));
          }};
}

Status read_yaml_client(const YamlNode& node, ClientConfig& c) {
  // Each reader writes into `c` as its key is read, in document order; from_yaml discards the
  // whole record on any failure.
  return read_yaml_level(
      node, kClientConfig,
      {yaml_unsigned("interval", c.interval, "u32"), yaml_text("method", c.method),
       yaml_text("select_origin", c.select_origin), yaml_text("custom_url", c.custom_url),
       yaml_flag("auto_fetch", c.auto_fetch)});
}

Status read_yaml_server(const YamlNode& node, ServerConfig& s) {
  return read_yaml_level(
      node, kServerConfig,
      {yaml_unsigned("interval", s.interval, "u32"), yaml_unsigned("port", s.port, "u16"),
       yaml_text("template_path", s.template_path)});
}

Status read_yaml_app(const YamlNode& node, AppConfig& a) {
  // client and server are marked as sections, so their errors reach the caller as the nested
  // record gave them.
  return read_yaml_level(
      node, kAppConfig,
      {yaml_text("lang", a.lang),
       yaml_flag("close_to_tray", a.close_to_tray),
       {"client", [&a](const YamlNode& v) { return read_yaml_client(v, a.client); }, true},
       {"server", [&a](const YamlNode& v) { return read_yaml_server(v, a.server); }, true}});
}

// Reads "k: <value>" (nested under one key when `indent` is 2) and gives the text of the value
// exactly as the record reader would.
std::optional<std::string> read_back_text(const std::string& value, int indent) {
  // Builds the layout that to_yaml writes, a top-level key or a key nested two spaces under a
  // section, so a literal block is read with its real indentation. The value 'a' at indent 2
  // becomes "s:\n  k: 'a'\n".
  const std::string doc = indent == 0 ? "k: " + value + "\n" : "s:\n  k: " + value + "\n";
  auto stream = parse_yaml(doc);
  // Anything other than one document with one key at each level means the candidate broke the
  // layout, so it is rejected.
  if (!stream || stream->documents.size() != 1) return std::nullopt;
  const YamlNode* node = stream->documents[0];
  if (indent != 0) {
    if (node->kind != YamlNode::Kind::mapping || node->pairs.size() != 1) return std::nullopt;
    node = node->pairs[0].second;
  }
  if (node->kind != YamlNode::Kind::mapping || node->pairs.size() != 1) return std::nullopt;
  std::string out;
  // Read with the record's own text reader, so yaml_text_value compares exactly what from_yaml
  // would get.
  if (!yaml_text("k", out).read(*node->pairs[0].second)) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------------------------------------
// YAML writing.

bool is_indicator(char c) {
  // Characters that cannot begin a plain scalar.
  static constexpr std::string_view indicators = "-?:,[]{}#&*!|>'\"%@`";
  return indicators.find(c) != std::string_view::npos;
}

std::optional<std::string> plain_form(std::string_view s) {
  // A plain form needs a non-empty text that starts with neither an indicator nor a blank and ends
  // with no blank, since leading and trailing blanks would be trimmed.
  if (s.empty() || is_indicator(s.front()) || is_blank(s.front()) || is_blank(s.back()))
    return std::nullopt;
  if (s.find_first_of("\t\n") != std::string_view::npos || !all_printable(s)) return std::nullopt;
  // ": " and " #" would start a value or a comment, and a final colon would make the text look
  // like a key, so "a: b" and "x #y" get quoted.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos ||
      s.back() == ':')
    return std::nullopt;
  // A plain 8080 would read back equal here, since the text reader takes any scalar; this test is
  // what keeps other YAML readers from seeing a number, a boolean or a null.
  if (resolves_to_non_string(s)) return std::nullopt;
  return std::string(s);
}

std::optional<std::string> single_quoted_form(std::string_view s) {
  // A line break inside single quotes would be folded on reading, so such texts are left to the
  // other forms; tabs are kept as they are.
  if (s.find('\n') != std::string_view::npos || !all_printable(s)) return std::nullopt;
  return "'" + replace_all(s, "'", "''") + "'";
}

// A literal block whose content lines are indented by `indent` + 2.
std::optional<std::string> literal_form(std::string_view s, int indent) {
  if (s.find('\n') == std::string_view::npos || !all_printable(s)) return std::nullopt;
  // Counts the trailing line breaks, which the chomping indicator then encodes; body is the text
  // without them.
  std::size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
  std::string_view body = s.substr(0, s.size() - trailing);

  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = body.find('\n', start);
    lines.push_back(body.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // "-" drops the final line break, "" keeps one; with "+" every trailing line break is content,
  // written as one more empty line per break beyond the first.
  const bool has_content = body.find_first_not_of('\n') != std::string_view::npos;
  // has_content tells apart a text of line breaks only, which needs "+" even for a single break.
  // "a\nb" gives "|-", "a\nb\n" gives "|", and "a\n\n" gives "|+" with one extra empty line, which
  // reads back as "a\n\n" once to_yaml adds the final newline.
  const char* chomp = trailing == 0 ? "-" : (trailing == 1 && has_content) ? "" : "+";
  for (std::size_t k = 1; k < trailing && std::string_view(chomp) == "+"; ++k) lines.push_back("");

  std::string header = "|";
  for (std::string_view line : lines) {
    if (line.empty()) continue;
    // The digit states the indentation: content sits two spaces past the key, which is the pad
    // written below.
    if (is_blank(line.front())) header += "2";  // content starts with a blank: say the indent
    break;
  }
  header += chomp;
  const std::string pad(static_cast<std::size_t>(indent + 2), ' ');
  std::string out = header;
  for (std::string_view line : lines) {
    out += '\n';
    // Empty lines are written with no pad, so the file holds no trailing blanks.
    if (!line.empty()) out += pad + std::string(line);
  }
  return out;
}

std::string double_quoted_form(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(s, i);
    switch (c) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (c < 0x80 && c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
    } else if (is_plain_printable(c) && c >= 0x80) {
      out.append(s.substr(start, i - start));
    } else {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xF];
    }
  }
  return out + "\"";
}

// The value text of `s` in the first fitting form of plain, single-quoted or literal block, then
// double-quoted; the form is taken only once it has been read back as `s`.
Result<std::string> yaml_text_value(std::string_view field, std::string_view s, int indent) {
  // Invalid UTF-8 is refused first, since every form below decodes the text and assumes it is
  // valid.
  if (!is_valid_utf8(s))
    return fail("Failed to write `" + std::string(field) + "` as YAML: text is not valid UTF-8");
  std::vector<std::optional<std::string>> candidates;
  // Only the literal block carries line breaks as lines; texts without a line break try plain,
  // then single-quoted.
  if (s.find('\n') != std::string_view::npos) {
    candidates.push_back(literal_form(s, indent));
  } else {
    candidates.push_back(plain_form(s));
    candidates.push_back(single_quoted_form(s));
  }
  candidates.push_back(double_quoted_form(s));
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    // A form is kept only if read_back_text gives back exactly `s`: "8080" is refused as plain and
    // written '8080', and a text with a leading space is written single-quoted.
    if (auto back = read_back_text(*candidate, indent); back && *back == s) return *candidate;
  }
  // Reached only if even the double-quoted form does not read back unchanged.
  return fail("Failed to write `" + std::string(field) + "` as YAML: text " + json_quoted(s) +
              " does not read back unchanged");
}

// ---------------------------------------------------------------------------------------------
// JSON reading.

std::string describe(const nlohmann::json& v) {
  // Uses the YAML describe's wording, and also names numbers and booleans, which JSON tells apart
  // by type.
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean `" + v.dump() + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

using JsonMember = std::function<Status(const nlohmann::json& value)>;
struct JsonField {
  std::string_view name;
  JsonMember read;
  bool section = false;  // a nested record names itself in its errors
};

Status read_json_level(const nlohmann::json& v, std::string_view record,
                       const std::vector<JsonField>& fields) {
  // An object is read by name, and its unknown keys are skipped.
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (const auto& field : fields) {
        if (field.name != it.key()) continue;
        if (auto st = field.read(it.value()); !st)
          return fail(field.section ? st.error() : in_field(st.error(), field.name, record));
        break;
      }
    }
    return {};
  }
  // An array is read by position in field order, and a shorter array leaves the later fields at
  // their defaults. ["en", true] sets lang and close_to_tray only, while five elements fail with
  // "invalid length 5, expected struct AppConfig with 4 elements".
  if (v.is_array()) {
    if (v.size() > fields.size())
      return fail("invalid length " + std::to_string(v.size()) + ", expected " +
                  std::string(record) + " with " + std::to_string(fields.size()) + " elements");
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto st = fields[i].read(v[i]); !st)
        return fail(fields[i].section ? st.error() : in_field(st.error(), fields[i].name, record));
    return {};
  }
  // Anything else, null included, is refused with the record's name.
  return fail(invalid_type(describe(v), record));
}

JsonField json_text(std::string_view name, std::string& out) {
  return {name, [&out](const nlohmann::json& v) -> Status {
            // Only a JSON string is taken; unlike YAML, 123 does not become "123".
            if (!v.is_string()) return fail(invalid_type(describe(v), "a string"));
            out = v.get<std::string>();
            return {};
          }};
}

template <class T>
JsonField json_unsigned(std::string_view name, T& out, std::string_view type) {
  return {
      name, [&out, type](const nlohmann::json& v) -> Status {
        // A float such as 60.0 is refused as floating point even when it is whole.
        if (!v.is_number_integer()) return fail(invalid_type(describe(v), type));
        // A signed value below zero is refused before get<uint64_t> is reached, so that conversion
        // never sees a negative value; for u16, 65536 fails and 65535 is taken.
        const bool negative = !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
        if (negative || v.get<std::uint64_t>() > std::numeric_limits<T>::max())
          return fail("invalid value: integer `" + v.dump() + "`, expected " + std::string(type));
        out = static_cast<T>(v.get<std::uint64_t>());
        return {};
      }};
}

JsonField json_flag(std::string_view name, bool& out) {
  return {name, [&out](const nlohmann::json& v) -> Status {
            if (!v.is_boolean()) return fail(invalid_type(describe(v), "a boolean"));
            out = v.get<bool>();
            return {};
          }};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Result<std::string> AppConfig::to_yaml() const {
  // Writes every field in a fixed order and layout, with section keys at indent 0 and their
  // members at 2. Numbers and booleans are written as they are, and each text goes through
  // yaml_text_value, whose failure (the text is not valid UTF-8, or no form reads back) fails the
  // whole write.
  std::string out;
  auto text = [&out](std::string_view key, const std::string& value, int indent) -> Status {
    auto form = yaml_text_value(key, value, indent);
    if (!form) return fail(form.error());
    out +=
        std::string(static_cast<std::size_t>(indent), ' ') + std::string(key) + ": " + *form + "\n";
    return {};
  };
  // For values known to be plain numbers or booleans, written without the read-back check.
  auto line = [&out](std::string_view key, const std::string& value, int indent) {
    out +=
        std::string(static_cast<std::size_t>(indent), ' ') + std::string(key) + ": " + value + "\n";
  };
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };

  if (auto st = text("lang", lang, 0); !st) return fail(st.error());
  line("close_to_tray", flag(close_to_tray), 0);
  out += "client:\n";
  line("interval", std::to_string(client.interval), 2);
  if (auto st = text("method", client.method, 2); !st) return fail(st.error());
  if (auto st = text("select_origin", client.select_origin, 2); !st) return fail(st.error());
  if (auto st = text("custom_url", client.custom_url, 2); !st) return fail(st.error());
  line("auto_fetch", flag(client.auto_fetch), 2);
  out += "server:\n";
  line("interval", std::to_string(server.interval), 2);
  line("port", std::to_string(server.port), 2);
  if (auto st = text("template_path", server.template_path, 2); !st) return fail(st.error());
  return out;
}

Result<AppConfig> AppConfig::from_yaml(std::string_view text) {
  // A byte-order mark is dropped; positions in messages count from after it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // YAML allows no control characters besides tab and line breaks (as a file zero-filled by a
  // crash holds); such text is refused before parsing, with the byte that stopped it.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // CR is allowed along with tab and LF, while NUL, the other C0 controls and DEL fail. A file
    // whose first byte is 0 fails with "control character 0 at byte 0", counting after any dropped
    // byte-order mark.
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F)
      return fail("control character " + std::to_string(c) + " at byte " + std::to_string(i) +
                  " is not allowed in YAML");
  }
  auto stream = parse_yaml(text);
  if (!stream) return fail(stream.error());
  AppConfig config;
  // A text that is empty or holds only comments has no document, so the defaults are returned.
  if (stream->documents.empty()) return config;
  if (stream->documents.size() > 1)
    return fail("deserializing from YAML containing more than one document is not supported");
  // An empty document such as "---" keeps the defaults, while a top-level `~` or a list fails as
  // the wrong type.
  if (auto st = read_yaml_app(*stream->documents[0], config); !st) return fail(st.error());
  return config;
}

// ordered_json keeps to_yaml's field order, and invalid UTF-8 in a text is replaced instead of
// thrown on.
std::string AppConfig::to_json() const {
  nlohmann::ordered_json j;
  j["lang"] = lang;
  j["close_to_tray"] = close_to_tray;
  j["client"] = {{"interval", client.interval},
                 {"method", client.method},
                 {"select_origin", client.select_origin},
                 {"custom_url", client.custom_url},
                 {"auto_fetch", client.auto_fetch}};
  j["server"] = {{"interval", server.interval},
                 {"port", server.port},
                 {"template_path", server.template_path}};
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Starts from the defaults, so missing fields keep them; the client and server sections may each
// be an object or an array.
Result<AppConfig> AppConfig::from_json(const nlohmann::json& value) {
  AppConfig a;
  auto client = [&a](const nlohmann::json& v) {
    return read_json_level(
        v, kClientConfig,
        {json_unsigned("interval", a.client.interval, "u32"), json_text("method", a.client.method),
         json_text("select_origin", a.client.select_origin),
         json_text("custom_url", a.client.custom_url),
         json_flag("auto_fetch", a.client.auto_fetch)});
  };
  auto server = [&a](const nlohmann::json& v) {
    return read_json_level(v, kServerConfig,
                           {json_unsigned("interval", a.server.interval, "u32"),
                            json_unsigned("port", a.server.port, "u16"),
                            json_text("template_path", a.server.template_path)});
  };
  if (auto st = read_json_level(value, kAppConfig,
                                {json_text("lang", a.lang),
                                 json_flag("close_to_tray", a.close_to_tray),
                                 {"client", client, true},
                                 {"server", server, true}});
      !st)
    return fail(st.error());
  return a;
}

fs::path app_data_dir() {
  // Without a profile directory, the data directory is made under the current directory.
  const auto profile = platform::profile_dir();
  return (profile ? *profile : fs::path(".")) / ".tarnwick";
}

AppConfig load_app_config() {
  const fs::path file = app_data_dir() / "config.yml";
  // Reads at most kMaxConfigFileBytes and requires UTF-8; any failure goes to the branch below.
  auto text = read_file_utf8(file, kMaxConfigFileBytes);
  if (!text) {
    std::error_code ec;
    (void)fs::status(file, ec);
    if (ec == std::errc::no_such_file_or_directory) {
      AppConfig defaults;
      (void)save_app_config(defaults);
      return defaults;
    }
    // Unreadable or not UTF-8: the defaults apply for now and the file is left as it is.
    return AppConfig{};
  }
  auto config = AppConfig::from_yaml(*text);
  // A file that does not parse leaves the defaults in force and is not rewritten here.
  return config ? std::move(config).value() : AppConfig{};
}

Status save_app_config(const AppConfig& config) {
  const fs::path dir = app_data_dir();
  std::error_code ec;
  // An error from exists counts as absent, and create_directories then reports the actual problem.
  if (!fs::exists(dir, ec)) {
    std::error_code create_ec;
    fs::create_directories(dir, create_ec);
    if (create_ec) return fail("Failed to create config dir: " + platform::error_text(create_ec));
  }
  // The YAML is built before anything is written, so a text that cannot be written leaves the old
  // file in place.
  auto yaml = config.to_yaml();
  if (!yaml) return fail(yaml.error());
  // Written beside and renamed over the old file, so no reader ever sees a partial record.
  if (auto st = replace_file(dir / "config.yml", *yaml); !st)
    return fail("Failed to write config: " + st.error());
  return {};
}

}  // namespace twk

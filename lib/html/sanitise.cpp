/*
 * Reduces an HTML fragment to a permitted subset by parsing it and writing new markup from the
 * tree, so tags and attributes come out only if the rules list them, plus a fixed rel on links.
 * sanitise_html sends text with nothing to parse straight to the escaper, does the same with input
 * that has too many start tags, and parses the rest. The parser builds its tree in a per-thread
 * arena, write_children walks that tree into the output, and the arena is reset afterwards.
 * sanitised_text goes the other way and turns character references back into text.
 */
#include "lib/html/sanitise.hpp"

#include "lib/utf8/utf8.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

namespace zv::html {
namespace {

// One bit per attribute, so a tag's permitted set fits in one unsigned and is tested with a single
// AND. A new bit also needs an entry in kAttrNames, or no name will map to it.
enum Attr : unsigned {
  kHref = 1u << 0,
  kHreflang = 1u << 1,
  kDir = 1u << 2,
  kCite = 1u << 3,
  kAlign = 1u << 4,
  kChar = 1u << 5,
  kCharoff = 1u << 6,
  kSpan = 1u << 7,
  kDatetime = 1u << 8,
  kSize = 1u << 9,
  kWidth = 1u << 10,
  kAlt = 1u << 11,
  kHeight = 1u << 12,
  kSrc = 1u << 13,
  kStart = 1u << 14,
  kSummary = 1u << 15,
  kColspan = 1u << 16,
  kHeaders = 1u << 17,
  kRowspan = 1u << 18,
  kScope = 1u << 19,
  kLang = 1u << 20,
  kTitle = 1u << 21,
};

struct AttrName {
  std::string_view name;
  Attr bit;
};

constexpr std::array kAttrNames{
    AttrName{"href", kHref},       AttrName{"hreflang", kHreflang}, AttrName{"dir", kDir},
    AttrName{"cite", kCite},       AttrName{"align", kAlign},       AttrName{"char", kChar},
    AttrName{"charoff", kCharoff}, AttrName{"span", kSpan},         AttrName{"datetime", kDatetime},
    AttrName{"size", kSize},       AttrName{"width", kWidth},       AttrName{"alt", kAlt},
    AttrName{"height", kHeight},   AttrName{"src", kSrc},           AttrName{"start", kStart},
    AttrName{"summary", kSummary}, AttrName{"colspan", kColspan},   AttrName{"headers", kHeaders},
    AttrName{"rowspan", kRowspan}, AttrName{"scope", kScope},       AttrName{"lang", kLang},
    AttrName{"title", kTitle},
};

// Returns 0 for an unlisted name; 0 matches no rule, so open_tag leaves the attribute out.
unsigned attr_bit(std::string_view name) {
  for (const auto& a : kAttrNames)
    if (a.name == name) return a.bit;
  return 0;
}

// Attributes whose values must also pass url_allowed. A new attribute that holds a URL has to be
// added here, or its scheme goes unchecked.
constexpr unsigned kUrlAttrs = kHref | kSrc | kCite;
constexpr unsigned kCellAlign = kAlign | kChar | kCharoff;

// The defaults describe an unlisted tag: its own markup is dropped while its children are still
// written. drop_content removes the children as well, and is_void means that neither children nor
// a closing tag are written.
struct TagRule {
  bool kept = false;
  bool is_void = false;
  bool drop_content = false;
  unsigned attrs = 0;
};

using Rules = std::array<TagRule, GUMBO_TAG_LAST + 1>;

// Built on the first call and then shared by all threads; the language runs the initialiser of a
// local static once even when threads race to it.
const Rules& rules() {
  static const Rules table = [] {
    Rules r{};
    for (GumboTag t : {GUMBO_TAG_A, GUMBO_TAG_ABBR, GUMBO_TAG_ACRONYM, GUMBO_TAG_AREA, GUMBO_TAG_ARTICLE,
                       GUMBO_TAG_ASIDE, GUMBO_TAG_B, GUMBO_TAG_BDI, GUMBO_TAG_BDO, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BR,
                       GUMBO_TAG_CAPTION, GUMBO_TAG_CENTER, GUMBO_TAG_CITE, GUMBO_TAG_CODE, GUMBO_TAG_COL,
                       GUMBO_TAG_COLGROUP, GUMBO_TAG_DATA, GUMBO_TAG_DD, GUMBO_TAG_DEL, GUMBO_TAG_DETAILS, GUMBO_TAG_DFN,
                       GUMBO_TAG_DIV, GUMBO_TAG_DL, GUMBO_TAG_DT, GUMBO_TAG_EM, GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE,
                       GUMBO_TAG_FOOTER, GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5,
                       GUMBO_TAG_H6, GUMBO_TAG_HEADER, GUMBO_TAG_HGROUP, GUMBO_TAG_HR, GUMBO_TAG_I, GUMBO_TAG_IMG,
                       GUMBO_TAG_INS, GUMBO_TAG_KBD, GUMBO_TAG_LI, GUMBO_TAG_MAP, GUMBO_TAG_MARK, GUMBO_TAG_NAV,
                       GUMBO_TAG_OL, GUMBO_TAG_P, GUMBO_TAG_PRE, GUMBO_TAG_Q, GUMBO_TAG_RP, GUMBO_TAG_RT, GUMBO_TAG_RTC,
                       GUMBO_TAG_RUBY, GUMBO_TAG_S, GUMBO_TAG_SAMP, GUMBO_TAG_SMALL, GUMBO_TAG_SPAN, GUMBO_TAG_STRIKE,
                       GUMBO_TAG_STRONG, GUMBO_TAG_SUB, GUMBO_TAG_SUMMARY, GUMBO_TAG_SUP, GUMBO_TAG_TABLE,
                       GUMBO_TAG_TBODY, GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_THEAD, GUMBO_TAG_TIME, GUMBO_TAG_TR,
                       GUMBO_TAG_TT, GUMBO_TAG_U, GUMBO_TAG_UL, GUMBO_TAG_VAR, GUMBO_TAG_WBR}) {
      r[t].kept = true;
      // Assigns, so this loop must come before the |= lines below, whose additions it would wipe
      // out.
      r[t].attrs = kLang | kTitle;
    }
    for (GumboTag t : {GUMBO_TAG_AREA, GUMBO_TAG_BR, GUMBO_TAG_COL, GUMBO_TAG_HR, GUMBO_TAG_IMG, GUMBO_TAG_WBR})
      r[t].is_void = true;
    r[GUMBO_TAG_SCRIPT].drop_content = true;
    r[GUMBO_TAG_STYLE].drop_content = true;
    r[GUMBO_TAG_A].attrs |= kHref | kHreflang;
    r[GUMBO_TAG_BDO].attrs |= kDir;
    r[GUMBO_TAG_BLOCKQUOTE].attrs |= kCite;
    r[GUMBO_TAG_COL].attrs |= kCellAlign | kSpan;
    r[GUMBO_TAG_COLGROUP].attrs |= kCellAlign | kSpan;
    r[GUMBO_TAG_DEL].attrs |= kCite | kDatetime;
    r[GUMBO_TAG_INS].attrs |= kCite | kDatetime;
    r[GUMBO_TAG_HR].attrs |= kAlign | kSize | kWidth;
    r[GUMBO_TAG_IMG].attrs |= kAlign | kAlt | kHeight | kSrc | kWidth;
    r[GUMBO_TAG_OL].attrs |= kStart;
    r[GUMBO_TAG_Q].attrs |= kCite;
    r[GUMBO_TAG_TABLE].attrs |= kCellAlign | kSummary;
    r[GUMBO_TAG_TBODY].attrs |= kCellAlign;
    r[GUMBO_TAG_THEAD].attrs |= kCellAlign;
    r[GUMBO_TAG_TR].attrs |= kCellAlign;
    r[GUMBO_TAG_TD].attrs |= kCellAlign | kColspan | kHeaders | kRowspan;
    r[GUMBO_TAG_TH].attrs |= kCellAlign | kColspan | kHeaders | kRowspan | kScope;
    return r;
  }();
  return table;
}

// Lower case, since url_allowed folds the scheme before it looks here.
constexpr std::array<std::string_view, 25> kSafeSchemes{
    "bitcoin", "ftp",  "ftps", "geo", "http", "https", "im",  "irc", "ircs",   "magnet", "mailto", "mms", "mx",
    "news",    "nntp", "openpgp4fpr", "sip", "sms", "smsto", "ssh", "tel", "url", "webcal", "wtai", "xmpp"};

// Without the cast, a byte of 0x80 or more could reach isalnum as a negative value, which is
// undefined.
bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Reads the scheme the way a browser's URL parser would: leading controls and spaces are
// skipped and tabs and line breaks anywhere are ignored, so "java\tscript:" is still caught.
bool url_allowed(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size() && static_cast<unsigned char>(value[i]) <= 0x20) ++i;
  // For "Java\nScript:x" the loop collects javascript and stops at the colon; the list doesn't
  // hold it, so the URL is refused. "/a:b" stops at the slash and passes as relative before its
  // colon is seen.
  std::string scheme;
  for (; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') break;
    if (!is_scheme_char(c)) return true;  // no scheme: a relative URL
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // The value ended without a colon, so it names no scheme.
  if (i == value.size()) return true;
  // A scheme has to begin with a letter, so "1a:b" counts as relative, and so does a value that
  // opens with a colon.
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return true;
  return std::find(kSafeSchemes.begin(), kSafeSchemes.end(), scheme) != kSafeSchemes.end();
}

// Copies unchanged runs in one piece. A double quote is escaped only in attribute values, where it
// would end the value; in element text it stays.
void append_escaped(std::string_view text, bool attribute, std::string& out) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = attribute ? "&quot;" : std::string_view{}; break;
      case '\xC2':
        // U+00A0 is the two bytes C2 A0. With C2 at index 3, ++i steps onto A0 at 4 and run
        // becomes 5, so neither byte is copied again. C2 before any other byte stays in the run.
        if (i + 1 < text.size() && text[i + 1] == '\xA0') {
          out.append(text.substr(run, i - run));
          out.append("&nbsp;");
          run = ++i + 1;
        }
        continue;
      default: continue;
    }
    if (entity.empty()) continue;
    out.append(text.substr(run, i - run));
    out.append(entity);
    run = i + 1;
  }
  out.append(text.substr(run));
}

// Writes the permitted attributes in the order the parser lists them. An unlisted attribute or a
// refused URL is left out, but the tag itself is still written.
void open_tag(const GumboElement& element, const TagRule& rule, std::string& out) {
  const char* name = gumbo_normalized_tagname(element.tag);
  out.push_back('<');
  out.append(name);
  for (unsigned i = 0; i < element.attributes.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(element.attributes.data[i]);
    if (attr->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
    const unsigned bit = attr_bit(attr->name);
    if ((rule.attrs & bit) == 0) continue;
    if ((bit & kUrlAttrs) != 0 && !url_allowed(attr->value)) continue;
    out.push_back(' ');
    out.append(attr->name);
    out.append("=\"");
    append_escaped(attr->value, true, out);
    out.push_back('"');
  }
  // No rule permits rel, so one in the input has been dropped above and this can't be a duplicate.
  if (element.tag == GUMBO_TAG_A) out.append(" rel=\"noopener noreferrer\"");
  out.push_back('>');
}

// Walks the tree without recursion: hostile input may nest elements arbitrarily deep.
void write_children(const GumboNode& root, std::string& out) {
  // One open node of the walk: next is the child to visit, and close tells whether an opening tag
  // was written and needs its end. The root starts with close false, so it adds no tag of its own.
  struct Frame {
    const GumboNode* node;
    unsigned next = 0;
    bool close = false;
  };
  const Rules& table = rules();
  std::vector<Frame> stack;
  stack.push_back({&root});
  while (!stack.empty()) {
    Frame& top = stack.back();
    const GumboVector& children = top.node->v.element.children;  // a template's content shares the layout
    if (top.next == children.length) {
      if (top.close) {
        out.append("</");
        out.append(gumbo_normalized_tagname(top.node->v.element.tag));
        out.push_back('>');
      }
      stack.pop_back();
      continue;
    }
    // next moves on before anything is pushed, because push_back may move the frames and leave top
    // dangling.
    const auto* child = static_cast<const GumboNode*>(children.data[top.next++]);
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        append_escaped(child->v.text.text, false, out);
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& element = child->v.element;
        const TagRule& rule = table[element.tag];
        // Tested before the namespace, so a script or style element inside SVG loses its content
        // too.
        if (rule.drop_content) break;
        // An element in the SVG or MathML namespace loses its tag even when an HTML element of the
        // same name is kept.
        const bool kept = rule.kept && element.tag_namespace == GUMBO_NAMESPACE_HTML;
        if (kept) {
          open_tag(element, rule, out);
          if (rule.is_void) break;
          // The parser drops one line break right after <pre>; write it back so a second
          // pass reads the same text.
          if (element.tag == GUMBO_TAG_PRE && element.children.length > 0) {
            const auto* first = static_cast<const GumboNode*>(element.children.data[0]);
            if ((first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) &&
                first->v.text.text[0] == '\n')
              out.push_back('\n');
          }
        }
        // A dropped tag is pushed as well, so its children are still filtered and written, only
        // without a closing tag: <form><b>x</b></form> gives <b>x</b>.
        stack.push_back({child, 0, kept});
        break;
      }
      default:  // comments, and the document node that a fragment never holds
        break;
    }
  }
}

// The parser's tree building is quadratic in the nesting depth (every block start tag scans
// the open elements), and the depth is at most the number of start tags. Past this many, a
// fragment is not real prose: its markup is kept as visible text, which costs linear time.
constexpr std::size_t kMaxStartTags = 4096;

// Counts each < that is followed by a letter, so end tags and comment openings don't add to it.
// The scan stops at the 4097th, and an exact 4096 still goes to the parser.
bool too_many_start_tags(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1))
    if (at + 1 < text.size() && std::isalpha(static_cast<unsigned char>(text[at + 1])) && ++count > kMaxStartTags)
      return true;
  return false;
}

// Text the parser would hand back unchanged as one text node: no markup, references, NULs or
// carriage returns, and none of the code points it replaces (controls, noncharacters).
bool is_plain_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b == '<' || b == '&' || b == 0x7F || (b < 0x20 && b != '\t' && b != '\n' && b != '\f')) return false;
      ++i;
      continue;
    }
    const std::size_t n = utf8::sequence_length(text, i);
    if (n == 0) return false;
    // Keeps the payload bits of the lead byte. For n = 2 the mask is 0x1F, so C3 A9 gives 3 << 6 |
    // 0x29 = U+00E9.
    char32_t c = b & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    // Masking with 0xFFFE catches the last two code points of every plane, such as U+1FFFE and
    // U+1FFFF.
    if (c <= 0x9F || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE || c == 0xFEFF) return false;
    i += n;
  }
  return true;
}

// The parser makes many small allocations and frees most of them before it ends. A bump arena
// per thread serves them, and the whole tree goes at once when the call is done, so the
// parser's own destruction pass is never run.
class Arena {
 public:
  // Static with an untyped self, because the C parser takes a plain function pointer and hands
  // back options.userdata as the first argument.
  static void* allocate(void* self, std::size_t size) { return static_cast<Arena*>(self)->take(size); }
  // Does nothing: a block can't take back a single piece, so memory stays in use until reset.
  static void deallocate(void*, void*) {}

  // Keeps the first block for the thread's next call.
  void reset() {
    if (blocks_.size() > 1) blocks_.resize(1);
    large_.clear();
    used_ = 0;
  }

 private:
  static constexpr std::size_t kBlockSize = 64 * 1024;

  void* take(std::size_t size) {
    // Rounds up to the strictest alignment, so that used_ stays a multiple of it. With an
    // alignment of 16, a size of 20 becomes 35 & ~15 = 32.
    size = (size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    // A request above 16 KiB gets an allocation of its own, so it can't leave a large unused tail
    // in a block or exceed one.
    if (size > kBlockSize / 4) {
      large_.push_back(std::make_unique<std::byte[]>(size));
      return large_.back().get();
    }
    // Whatever is left of the current block is given up, and used_ then counts within the new one.
    if (blocks_.empty() || used_ + size > kBlockSize) {
      blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(kBlockSize));
      used_ = 0;
    }
    void* p = blocks_.back().get() + used_;
    used_ += size;
    // Zeroed: the parser reads a field it never wrote in some table corner cases.
    return std::memset(p, 0, size);
  }

  std::vector<std::unique_ptr<std::byte[]>> blocks_;  // each kBlockSize, the last one in use
  std::vector<std::unique_ptr<std::byte[]>> large_;
  std::size_t used_ = 0;
};

// Resets on leaving the scope, also when growing the output throws, so the thread's next call
// starts with an empty arena.
struct ArenaReset {
  Arena& arena;
  ~ArenaReset() { arena.reset(); }
};

}  // namespace

void sanitise_html(std::string_view fragment, std::string& out) {
  if (is_plain_text(fragment)) {
    append_escaped(fragment, false, out);
    return;
  }
  if (too_many_start_tags(fragment)) {
    // The branch above has checked its UTF-8 sequences, while this text may still hold broken
    // ones, so it goes through utf8::repaired first.
    append_escaped(utf8::repaired(fragment), false, out);
    return;
  }
  thread_local Arena arena;
  // Leaving the scope frees the tree, so write_children has to copy everything into out before
  // that, and output must not be kept beyond this call.
  ArenaReset reset{arena};
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Arena::allocate;
  options.deallocator = &Arena::deallocate;
  options.userdata = &arena;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  // No parse errors are recorded, since nothing here reads them.
  options.max_errors = 0;
  const GumboOutput* output = gumbo_parse_with_options(&options, fragment.data(), fragment.size());
  // A fragment's nodes are the children of the html element that stands for its context.
  write_children(*output->root, out);
}

std::string sanitise_html(std::string_view fragment) {
  std::string out;
  // Only a first guess: escaping can make the result longer than the input, and dropped markup can
  // make it shorter.
  out.reserve(fragment.size());
  sanitise_html(fragment, out);
  return out;
}

// Turns back the five references that append_escaped can write; tags and all other text are
// copied. It is a single pass that never reads its own output, so "&amp;lt;" becomes "&lt;" and
// not "<".
std::string sanitised_text(std::string_view cleaned) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kReferences{{
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&nbsp;", "\u00a0"}}};
  std::string out;
  out.reserve(cleaned.size());
  std::size_t at = 0;
  for (std::size_t amp = cleaned.find('&'); amp != std::string_view::npos; amp = cleaned.find('&', amp + 1)) {
    const std::string_view rest = cleaned.substr(amp);
    for (const auto& [reference, text] : kReferences) {
      if (!rest.starts_with(reference)) continue;
      out.append(cleaned.substr(at, amp - at));
      out.append(text);
      // The search resumes one byte after this ampersand, inside the reference, which is harmless
      // because none of the five holds a second ampersand.
      at = amp + reference.size();
      break;
    }
  }
  out.append(cleaned.substr(at));
  return out;
}

}  // namespace zv::html

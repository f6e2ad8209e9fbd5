/*
 * Parses a page with Gumbo by the HTML5 rules and writes the tree back as text. Writer walks it
 * depth first, writing each element with its attributes double-quoted and escaped and a closing
 * tag unless it is void, and keeps the text of each script without a src as it goes. normalise
 * puts the doctype in front of that walk; script_sources walks a parse of its own for src values
 * only.
 */
#include "platform/tools/html_form.hpp"

#include <gumbo.h>

#include <memory>

namespace launcher::html {
namespace {

struct OutputDeleter {
  void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};
using Parsed = std::unique_ptr<GumboOutput, OutputDeleter>;

Parsed parse(std::string_view page) {
  return Parsed(gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size()));
}

// Known tags take Gumbo's lower-case name; an unknown one is cut out of its original source text
// and lowered in ASCII only, so <My-Widget a=1> is written as my-widget.
std::string tag_name(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  GumboStringPiece original = element.original_tag;
  gumbo_tag_from_original_text(&original);
  std::string name(original.data, original.length);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// Elements that take no content: element() writes their opening tag and stops, with no children
// and no closing tag.
bool is_void(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_AREA:
    case GUMBO_TAG_BASE:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_COL:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_IMG:
    case GUMBO_TAG_INPUT:
    case GUMBO_TAG_LINK:
    case GUMBO_TAG_META:
    case GUMBO_TAG_SOURCE:
    case GUMBO_TAG_TRACK:
    case GUMBO_TAG_WBR:
      return true;
    default:
      return false;
  }
}

// Children whose text the browser takes as it stands.
bool is_raw_text(GumboTag tag) {
  return tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_NOSCRIPT ||
         tag == GUMBO_TAG_XMP || tag == GUMBO_TAG_IFRAME || tag == GUMBO_TAG_NOEMBED ||
         tag == GUMBO_TAG_NOFRAMES || tag == GUMBO_TAG_PLAINTEXT;
}

// Escapes by context. Text keeps quotes and escapes angle brackets, an attribute value keeps angle
// brackets and escapes quotes, and & is escaped in both. So a<b&"c" becomes a&lt;b&amp;"c" as text
// and a<b&amp;&quot;c&quot; as a value.
void escape(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += attribute ? "&quot;" : "\"";
        break;
      case '<':
        out += attribute ? "<" : "&lt;";
        break;
      case '>':
        out += attribute ? ">" : "&gt;";
        break;
      default:
        out += c;
    }
  }
}

class Writer {
 public:
  NormalisedPage page;

  // raw is the flag of the enclosing element and reaches its direct children only: text inside a
  // script or style is appended as it stands, other text goes through escape.
  void node(const GumboNode& node, bool raw) {
    switch (node.type) {
      case GUMBO_NODE_DOCUMENT:
        children(node.v.document.children, false);
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        element(node.v.element);
        break;
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
        if (raw) {
          page.text += node.v.text.text;
        } else {
          escape(page.text, node.v.text.text, false);
        }
        break;
      case GUMBO_NODE_CDATA:
        page.text += "<![CDATA[";
        page.text += node.v.text.text;
        page.text += "]]>";
        break;
      case GUMBO_NODE_COMMENT:
        page.text += "<!--";
        page.text += node.v.text.text;
        page.text += "-->";
        break;
    }
  }

  void children(const GumboVector& list, bool raw) {
    for (unsigned i = 0; i < list.length; ++i) node(*static_cast<const GumboNode*>(list.data[i]), raw);
  }

  // Attributes come out in the parser's order, each with a double-quoted value even when the
  // source gave none, so <input disabled> is written <input disabled="">.
  void element(const GumboElement& element) {
    const std::string name = tag_name(element);
    page.text += '<' + name;
    bool has_src = false;
    for (unsigned i = 0; i < element.attributes.length; ++i) {
      const auto& attribute = *static_cast<const GumboAttribute*>(element.attributes.data[i]);
      page.text += ' ';
      page.text += attribute.name;
      page.text += "=\"";
      escape(page.text, attribute.value, true);
      page.text += '"';
      if (std::string_view(attribute.name) == "src") has_src = true;
    }
    page.text += '>';
    if (is_void(element.tag)) return;
    const std::size_t content_start = page.text.size();
    children(element.children, is_raw_text(element.tag));
    // Only scripts without a src are recorded, even when one with a src also has text between its
    // tags; a script with no children records an empty string.
    if (element.tag == GUMBO_TAG_SCRIPT && !has_src) {
      page.inline_scripts.push_back(page.text.substr(content_start));
    }
    page.text += "</" + name + '>';
  }
};

// Walks element and document nodes depth first; text, comments and template nodes end the descent.
// Each src is taken as written, not resolved against the page's address.
void collect_sources(const GumboNode& node, std::vector<std::string>& out) {
  if (node.type != GUMBO_NODE_ELEMENT && node.type != GUMBO_NODE_DOCUMENT) return;
  const GumboVector& children =
      node.type == GUMBO_NODE_DOCUMENT ? node.v.document.children : node.v.element.children;
  if (node.type == GUMBO_NODE_ELEMENT && node.v.element.tag == GUMBO_TAG_SCRIPT) {
    if (const GumboAttribute* src = gumbo_get_attribute(&node.v.element.attributes, "src")) {
      out.emplace_back(src->value);
    }
  }
  for (unsigned i = 0; i < children.length; ++i) {
    collect_sources(*static_cast<const GumboNode*>(children.data[i]), out);
  }
}

}  // namespace

// The doctype is written here, from its name only, because the walk over the document node writes
// its children and nothing of the document itself. A page without one gets none, though Gumbo
// still adds the html, head and body it implies.
std::optional<NormalisedPage> normalise(std::string_view page) {
  const Parsed parsed = parse(page);
  if (!parsed) return std::nullopt;
  Writer writer;
  const GumboDocument& document = parsed->document->v.document;
  if (document.has_doctype) {
    writer.page.text += "<!DOCTYPE ";
    writer.page.text += document.name;
    writer.page.text += ">";
  }
  writer.node(*parsed->document, false);
  return std::move(writer.page);
}

// A parse that gives up yields an empty list, as does a page with no script carrying a src.
std::vector<std::string> script_sources(std::string_view page) {
  std::vector<std::string> out;
  const Parsed parsed = parse(page);
  if (parsed) collect_sources(*parsed->document, out);
  return out;
}

}  // namespace launcher::html

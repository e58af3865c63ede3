// WebDAV's answers read with expat, and the request bodies.
//
// Why expat: it is a small stream parser that never opens a file or a connection by itself,
// so a document cannot make it load anything, and the answers are taken element by element
// into the few fields the client wants without building a tree. libxml2 would bring a tree,
// HTTP and FTP loaders and catalogs that all have to be switched off. Entities are refused
// by refusing the document type declaration that alone can declare them (a WebDAV answer
// never has one): the handler stops the parse at "<!DOCTYPE", before any declaration inside
// it is read, and parameter entities are never parsed. Without a DTD the only references
// expat accepts are XML's five predefined ones and character references; any other is an
// error ("undefined entity").

#include "carddav/dav_xml.h"

#include <expat.h>

#include <climits>
#include <cstring>

#include "base/base_text.h"

namespace {

constexpr const char* NS_DAV = "DAV:";
constexpr const char* NS_CARDDAV = "urn:ietf:params:xml:ns:carddav";
constexpr const char* NS_CALSERVER = "http://calendarserver.org/ns/";

enum Element {
  E_OTHER,
  E_MULTISTATUS,
  E_RESPONSE,
  E_HREF,
  E_STATUS,
  E_PROPSTAT,
  E_PROP,
  E_GETETAG,
  E_ADDRESS_DATA,
  E_RESOURCETYPE,
  E_COLLECTION,
  E_ADDRESSBOOK,
  E_PRINCIPAL,
  E_HOME_SET,
  E_REPORT_SET,
  E_SUPPORTED_REPORT,
  E_REPORT,
  E_SYNC_COLLECTION,
  E_GETCTAG,
  E_SYNC_TOKEN,
  E_DISPLAYNAME,
  E_CONTENT_TYPE,
  E_ERROR,
  E_VALID_SYNC_TOKEN,
};

struct ElementName {
  const char* space;
  const char* local;
  Element id;
};
constexpr ElementName element_names[] = {
    {NS_DAV, "multistatus", E_MULTISTATUS},
    {NS_DAV, "response", E_RESPONSE},
    {NS_DAV, "href", E_HREF},
    {NS_DAV, "status", E_STATUS},
    {NS_DAV, "propstat", E_PROPSTAT},
    {NS_DAV, "prop", E_PROP},
    {NS_DAV, "getetag", E_GETETAG},
    {NS_CARDDAV, "address-data", E_ADDRESS_DATA},
    {NS_DAV, "resourcetype", E_RESOURCETYPE},
    {NS_DAV, "collection", E_COLLECTION},
    {NS_CARDDAV, "addressbook", E_ADDRESSBOOK},
    {NS_DAV, "current-user-principal", E_PRINCIPAL},
    {NS_CARDDAV, "addressbook-home-set", E_HOME_SET},
    {NS_DAV, "supported-report-set", E_REPORT_SET},
    {NS_DAV, "supported-report", E_SUPPORTED_REPORT},
    {NS_DAV, "report", E_REPORT},
    {NS_DAV, "sync-collection", E_SYNC_COLLECTION},
    {NS_CALSERVER, "getctag", E_GETCTAG},
    {NS_DAV, "sync-token", E_SYNC_TOKEN},
    {NS_DAV, "displayname", E_DISPLAYNAME},
    {NS_DAV, "getcontenttype", E_CONTENT_TYPE},
    {NS_DAV, "error", E_ERROR},
    {NS_DAV, "valid-sync-token", E_VALID_SYNC_TOKEN},
};

// expat gives a name in a namespace as "URI local" (the separator given to the parser).
Element element_of(const char* name) {
  const char* space = std::strchr(name, ' ');
  if (!space) return E_OTHER;
  size_t uri_length = size_t(space - name);
  for (const ElementName& e : element_names)
    if (std::strlen(e.space) == uri_length && std::strncmp(name, e.space, uri_length) == 0 &&
        std::strcmp(space + 1, e.local) == 0)
      return e.id;
  return E_OTHER;
}

struct Parse {
  XML_Parser parser = nullptr;
  std::vector<Element> stack;
  DavAnswer answer;
  DavItem item;          // the response being read
  DavItem props;         // what the propstat being read holds
  int propstat_status = 0;
  std::string text;      // character data of the element being taken
  size_t text_depth = 0; // its depth in stack, 0 when none is taken
  std::string failure;
};

void fail(Parse* p, const std::string& why) {
  if (p->failure.empty()) p->failure = why;
  XML_StopParser(p->parser, XML_FALSE);
}

// Whether the open elements are exactly path, from the root. Every element the client takes
// is found by its whole path, so an element of the same name anywhere else is passed over.
bool path_is(const Parse& p, std::initializer_list<Element> path) {
  if (p.stack.size() != path.size()) return false;
  size_t k = 0;
  for (Element e : path)
    if (p.stack[k++] != e) return false;
  return true;
}

// Whether the open elements are a property of a propstat (multistatus, response, propstat,
// prop, then the property) and below it the elements of tail.
bool in_property(const Parse& p, std::initializer_list<Element> tail) {
  static constexpr Element prop[] = {E_MULTISTATUS, E_RESPONSE, E_PROPSTAT, E_PROP};
  if (p.stack.size() != 4 + tail.size()) return false;
  for (size_t k = 0; k < 4; ++k)
    if (p.stack[k] != prop[k]) return false;
  size_t k = 4;
  for (Element e : tail)
    if (p.stack[k++] != e) return false;
  return true;
}

// Whether the element just opened (the top of the stack) is one whose text is taken.
bool takes_text(const Parse& p) {
  switch (p.stack.back()) {
    case E_HREF:
      return path_is(p, {E_MULTISTATUS, E_RESPONSE, E_HREF}) ||
             in_property(p, {E_PRINCIPAL, E_HREF}) || in_property(p, {E_HOME_SET, E_HREF});
    case E_STATUS:
      return path_is(p, {E_MULTISTATUS, E_RESPONSE, E_STATUS}) ||
             path_is(p, {E_MULTISTATUS, E_RESPONSE, E_PROPSTAT, E_STATUS});
    case E_GETETAG: return in_property(p, {E_GETETAG});
    case E_ADDRESS_DATA: return in_property(p, {E_ADDRESS_DATA});
    case E_GETCTAG: return in_property(p, {E_GETCTAG});
    case E_DISPLAYNAME: return in_property(p, {E_DISPLAYNAME});
    case E_CONTENT_TYPE: return in_property(p, {E_CONTENT_TYPE});
    case E_SYNC_TOKEN:
      return in_property(p, {E_SYNC_TOKEN}) || path_is(p, {E_MULTISTATUS, E_SYNC_TOKEN});
    default: return false;
  }
}

void on_start(void* data, const XML_Char* name, const XML_Char**) {
  Parse* p = static_cast<Parse*>(data);
  if (p->stack.size() >= size_t(DAV_XML_DEPTH)) {
    fail(p, "elements nested deeper than " + std::to_string(DAV_XML_DEPTH));
    return;
  }
  Element e = element_of(name);
  p->stack.push_back(e);
  if (p->stack.size() == 1) {
    p->answer.multistatus = e == E_MULTISTATUS;
    p->answer.error = e == E_ERROR;
  }
  if (path_is(*p, {E_MULTISTATUS, E_RESPONSE})) {
    p->item = DavItem{};
  } else if (path_is(*p, {E_MULTISTATUS, E_RESPONSE, E_PROPSTAT})) {
    p->props = DavItem{};
    p->propstat_status = 0;
  } else if (in_property(*p, {E_RESOURCETYPE, E_COLLECTION})) {
    p->props.collection = true;
  } else if (in_property(*p, {E_RESOURCETYPE, E_ADDRESSBOOK})) {
    p->props.addressbook = true;
  } else if (in_property(*p, {E_REPORT_SET, E_SUPPORTED_REPORT, E_REPORT, E_SYNC_COLLECTION})) {
    p->props.sync_collection = true;
  } else if (path_is(*p, {E_ERROR, E_VALID_SYNC_TOKEN})) {
    p->answer.valid_sync_token = true;
  }
  if (p->text_depth == 0 && takes_text(*p)) {
    p->text.clear();
    p->text_depth = p->stack.size();
  }
}

void on_end(void* data, const XML_Char*) {
  Parse* p = static_cast<Parse*>(data);
  if (p->stack.empty()) return;
  Element e = p->stack.back();
  if (p->text_depth == p->stack.size()) {
    p->text_depth = 0;
    std::string t = e == E_ADDRESS_DATA ? std::move(p->text) : trim_blanks(p->text);
    p->text.clear();
    switch (e) {
      case E_HREF:
        if (p->stack.size() == 3) {
          if (p->item.href.empty()) p->item.href = t;
        } else if (p->stack[4] == E_PRINCIPAL) {
          if (p->props.principal.empty()) p->props.principal = t;
        } else if (p->props.home_set.empty()) {
          p->props.home_set = t;
        }
        break;
      case E_STATUS: {
        int code = dav_status_code(t);
        if (code == 0) {
          fail(p, "a status that is no HTTP status line");
          return;
        }
        if (p->stack.size() == 3) p->item.status = code;
        else p->propstat_status = code;
        break;
      }
      case E_GETETAG:
        p->props.has_etag = true;
        p->props.etag = t;
        break;
      case E_ADDRESS_DATA:
        p->props.has_data = true;
        p->props.address_data = std::move(t);
        break;
      case E_GETCTAG: p->props.ctag = t; break;
      case E_DISPLAYNAME: p->props.display_name = t; break;
      case E_CONTENT_TYPE: p->props.content_type = t; break;
      case E_SYNC_TOKEN:
        if (p->stack.size() == 2) p->answer.sync_token = t;
        else p->props.sync_token = t;
        break;
      default: break;
    }
  }
  if (path_is(*p, {E_MULTISTATUS, E_RESPONSE, E_PROPSTAT})) {
    if (p->propstat_status >= 200 && p->propstat_status < 300) {
      DavItem& to = p->item;
      DavItem& from = p->props;
      if (from.has_etag) {
        to.has_etag = true;
        to.etag = from.etag;
      }
      if (from.has_data) {
        to.has_data = true;
        to.address_data = std::move(from.address_data);
      }
      to.collection = to.collection || from.collection;
      to.addressbook = to.addressbook || from.addressbook;
      to.sync_collection = to.sync_collection || from.sync_collection;
      for (auto field : {&DavItem::principal, &DavItem::home_set, &DavItem::ctag,
                         &DavItem::sync_token, &DavItem::display_name, &DavItem::content_type})
        if (!(from.*field).empty()) to.*field = from.*field;
    }
    p->props = DavItem{};
  } else if (path_is(*p, {E_MULTISTATUS, E_RESPONSE})) {
    p->answer.items.push_back(std::move(p->item));
    p->item = DavItem{};
  }
  p->stack.pop_back();
}

void on_text(void* data, const XML_Char* s, int length) {
  Parse* p = static_cast<Parse*>(data);
  if (p->text_depth != 0 && p->text_depth == p->stack.size()) p->text.append(s, size_t(length));
}

void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  fail(static_cast<Parse*>(data),
       "a document type declaration (refused: it could declare entities)");
}

void on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
               const XML_Char*, const XML_Char*, const XML_Char*) {
  fail(static_cast<Parse*>(data), "an entity declaration");
}

}  // namespace

bool dav_parse_answer(const char* data, size_t size, DavAnswer* answer, std::string* error) {
  if (size > size_t(INT_MAX)) {
    *error = "the XML answer is too large";
    return false;
  }
  Parse p;
  p.parser = XML_ParserCreateNS(nullptr, ' ');
  if (!p.parser) {
    *error = "no memory for the XML parser";
    return false;
  }
  XML_SetUserData(p.parser, &p);
  XML_SetElementHandler(p.parser, on_start, on_end);
  XML_SetCharacterDataHandler(p.parser, on_text);
  XML_SetStartDoctypeDeclHandler(p.parser, on_doctype);
  XML_SetEntityDeclHandler(p.parser, on_entity);
  XML_SetParamEntityParsing(p.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_Status status = XML_Parse(p.parser, data, int(size), XML_TRUE);
  bool ok = status == XML_STATUS_OK && p.failure.empty();
  if (!ok) {
    std::string where = " at line " + std::to_string(XML_GetCurrentLineNumber(p.parser)) +
                        ", column " + std::to_string(XML_GetCurrentColumnNumber(p.parser));
    if (!p.failure.empty())
      *error = "the XML answer holds " + p.failure + where;
    else
      *error = std::string("the XML answer cannot be read: ") +
               XML_ErrorString(XML_GetErrorCode(p.parser)) + where;
  }
  XML_ParserFree(p.parser);
  if (ok) *answer = std::move(p.answer);
  return ok;
}

std::string dav_xml_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

const char* const DAV_PROPFIND_COLLECTION =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\">\n"
    "<D:prop><D:resourcetype/><D:displayname/><D:current-user-principal/>"
    "<C:addressbook-home-set/><D:supported-report-set/></D:prop>\n"
    "</D:propfind>\n";

const char* const DAV_PROPFIND_CTAG =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\" xmlns:CS=\"http://calendarserver.org/ns/\">\n"
    "<D:prop><CS:getctag/></D:prop>\n"
    "</D:propfind>\n";

const char* const DAV_PROPFIND_ETAGS =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\">\n"
    "<D:prop><D:resourcetype/><D:getetag/><D:getcontenttype/></D:prop>\n"
    "</D:propfind>\n";

std::string dav_sync_collection_body(const std::string& token, bool cards) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<D:sync-collection xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\">\n"
         "<D:sync-token>" + dav_xml_escape(token) + "</D:sync-token>\n"
         "<D:sync-level>1</D:sync-level>\n"
         "<D:prop><D:getetag/>" + (cards ? "<C:address-data/>" : "") + "</D:prop>\n"
         "</D:sync-collection>\n";
}

std::string dav_multiget_body(const std::vector<std::string>& hrefs) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<C:addressbook-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\">\n"
      "<D:prop><D:getetag/><C:address-data/></D:prop>\n";
  for (const std::string& h : hrefs) body += "<D:href>" + dav_xml_escape(h) + "</D:href>\n";
  return body + "</C:addressbook-multiget>\n";
}

int dav_status_code(const std::string& line) {
  if (line.compare(0, 5, "HTTP/") != 0) return 0;
  size_t space = line.find(' ');
  if (space == std::string::npos || space + 4 > line.size()) return 0;
  int code = 0;
  for (size_t k = space + 1; k < space + 4; ++k) {
    if (line[k] < '0' || line[k] > '9') return 0;
    code = code * 10 + (line[k] - '0');
  }
  if (space + 4 < line.size() && line[space + 4] != ' ') return 0;
  return code >= 100 && code <= 599 ? code : 0;
}

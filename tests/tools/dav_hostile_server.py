#!/usr/bin/python3
"""dav_hostile_server.py: a WebDAV server that answers badly on purpose, for the CardDAV
client's tests. Listens on 127.0.0.1 at two free ports: the server itself and "elsewhere",
a second server that a redirect may point at and that notes every request it gets.

    /usr/bin/python3 tests/tools/dav_hostile_server.py LOG

Prints "PORT ELSEWHERE_PORT" on its first line once both listen, then serves until killed.
Every request to elsewhere is appended to LOG as "METHOD PATH". What an answer does is
chosen by the first segment of the path (see ANSWERS below); unknown paths answer 404.
"""
import hashlib
import http.server
import re
import socketserver
import sys
import threading
import time

LOG = None
PORT = 0
ELSEWHERE = 0

MULTISTATUS_BOOK = (
    '<?xml version="1.0"?><multistatus xmlns="DAV:" xmlns:C="urn:ietf:params:xml:ns:carddav">'
    '<response><href>{path}</href><propstat><prop><resourcetype><collection/><C:addressbook/>'
    '</resourcetype><displayname>ok</displayname></prop><status>HTTP/1.1 200 OK</status></propstat>'
    '</response></multistatus>')

BOMB = ('<?xml version="1.0"?><!DOCTYPE m [<!ENTITY a "aaaaaaaaaa">'
        + ''.join('<!ENTITY %s "%s">' % (chr(ord('b') + i), ('&%s;' % chr(ord('a') + i)) * 10)
                  for i in range(8))
        + ']><multistatus xmlns="DAV:"><response><href>&i;</href></response></multistatus>')

EXTERNAL = ('<?xml version="1.0"?><!DOCTYPE m [<!ENTITY x SYSTEM "file:///etc/passwd">]>'
            '<multistatus xmlns="DAV:"><response><href>&x;</href></response></multistatus>')


def member_listing(href, etag='"e1"'):
    return ('<?xml version="1.0"?><multistatus xmlns="DAV:"><response><href>%s</href><propstat>'
            '<prop><getetag>%s</getetag></prop><status>HTTP/1.1 200 OK</status></propstat>'
            '</response><sync-token>t1</sync-token></multistatus>' % (href, etag))


def card(fn):
    return 'BEGIN:VCARD\r\nVERSION:3.0\r\nFN:%s\r\nEND:VCARD\r\n' % fn


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def answer(self, code, body, content_type='application/xml; charset=utf-8', headers=(),
               reason=None):
        data = body.encode('utf-8') if isinstance(body, str) else body
        self.send_response(code, reason)
        self.send_header('Content-Type', content_type)
        self.send_header('Content-Length', str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get('Content-Length') or 0)
        self.request_body = self.rfile.read(length) if length else b''
        segment = self.path.strip('/').split('/')[0]
        handler = ANSWERS.get(segment)
        if handler is None:
            self.answer(404, '', 'text/plain')
        else:
            handler(self)

    do_GET = do_PUT = do_DELETE = do_PROPFIND = do_REPORT = handle_any


def begin(h, code, headers):
    """The status line and headers of an answer whose body the caller writes (or not)."""
    h.send_response(code)
    for name, value in headers:
        h.send_header(name, value)
    h.end_headers()


def ok(h):
    h.answer(207, MULTISTATUS_BOOK.format(path=h.path))


def huge(h):
    begin(h, 207, [('Content-Type', 'application/xml'), ('Content-Length', str(65 << 20))])
    try:
        h.wfile.write(b'<multistatus xmlns="DAV:">' + b' ' * (65 << 20))
    except OSError:
        pass


def huge_chunked(h):
    begin(h, 207, [('Content-Type', 'application/xml'), ('Transfer-Encoding', 'chunked')])
    block = b' ' * (1 << 20)
    try:
        h.wfile.write(b'%x\r\n<multistatus xmlns="DAV:">\r\n' % len(b'<multistatus xmlns="DAV:">'))
        for _ in range(80):
            h.wfile.write(b'%x\r\n%s\r\n' % (len(block), block))
        h.wfile.write(b'0\r\n\r\n')
    except OSError:
        pass


def truncated(h):
    begin(h, 207, [('Content-Type', 'application/xml'), ('Content-Length', '1000')])
    h.wfile.write(MULTISTATUS_BOOK.format(path=h.path)[:100].encode())
    h.wfile.flush()
    h.close_connection = True


def truncated_chunked(h):
    begin(h, 207, [('Content-Type', 'application/xml'), ('Transfer-Encoding', 'chunked')])
    part = MULTISTATUS_BOOK.format(path=h.path)[:100].encode()
    h.wfile.write(b'%x\r\n%s\r\n' % (len(part), part))
    h.wfile.flush()
    h.close_connection = True


def stall(h):
    time.sleep(30)


def redirect(location, code=301):
    def answer(h):
        h.answer(code, '', 'text/plain', [('Location', location(h))])
    return answer


def digest(h):
    """Digest authentication (RFC 7616, MD5, qop=auth) for user ada, password secret; Basic is
    never offered."""
    auth = h.headers.get('Authorization') or ''
    fields = dict(re.findall(r'(\w+)="?([^",]*)"?', auth[7:])) if auth.startswith('Digest ') else {}
    if fields:
        ha1 = hashlib.md5(b'ada:dav:secret').hexdigest()
        ha2 = hashlib.md5(('%s:%s' % (h.command, fields.get('uri', ''))).encode()).hexdigest()
        want = hashlib.md5(('%s:%s:%s:%s:%s:%s' % (ha1, fields.get('nonce'), fields.get('nc'),
                                                   fields.get('cnonce'), fields.get('qop'), ha2)).encode()).hexdigest()
        if fields.get('response') == want and fields.get('username') == 'ada':
            ok(h)
            return
    h.answer(401, 'no', 'text/plain',
             [('WWW-Authenticate', 'Digest realm="dav", nonce="n0nce", qop="auth", algorithm=MD5')])


def multiget(h):
    big = card('B' * (2 << 20))
    body = ('<?xml version="1.0"?><multistatus xmlns="DAV:" xmlns:C="urn:ietf:params:xml:ns:carddav">'
            + ''.join('<response><href>/multiget/%s</href><propstat><prop><getetag>"%s"</getetag>'
                      '<C:address-data>%s</C:address-data></prop><status>HTTP/1.1 200 OK</status>'
                      '</propstat></response>' % (name, name, text)
                      for name, text in (('a.vcf', card('A')), ('big.vcf', big), ('unasked.vcf', card('U'))))
            + '<response><href>/multiget/gone.vcf</href><status>HTTP/1.1 404 Not Found</status></response>'
            + '</multistatus>')
    h.answer(207, body)


def too_large(h):
    begin(h, 207, [('Content-Type', 'application/xml'), ('Content-Length', str(65 << 20))])
    h.close_connection = True


def sync_big_cards(h):
    """A sync-collection whose answer is too large with the cards, and small without them."""
    if b'address-data' in h.request_body:
        too_large(h)
    else:
        h.answer(207, member_listing('/sync-big-cards/x.vcf'))


def multiget_split(h):
    """A multiget whose answer is too large for more than one card, or for huge.vcf."""
    hrefs = re.findall(rb'<D:href>([^<]*)</D:href>', h.request_body)
    if len(hrefs) > 1 or b'huge' in hrefs[0]:
        too_large(h)
        return
    name = hrefs[0].decode().rsplit('/', 1)[1]
    h.answer(207, '<?xml version="1.0"?><multistatus xmlns="DAV:" xmlns:C="urn:ietf:params:xml:ns:carddav">'
                  '<response><href>%s</href><propstat><prop><getetag>"1"</getetag><C:address-data>%s'
                  '</C:address-data></prop><status>HTTP/1.1 200 OK</status></propstat></response>'
                  '</multistatus>' % (hrefs[0].decode(), card(name)))


ANSWERS = {
    'ok': ok,
    'bad-xml': lambda h: h.answer(207, '<multistatus xmlns="DAV:"><response>'),
    'entity-bomb': lambda h: h.answer(207, BOMB),
    'external-entity': lambda h: h.answer(207, EXTERNAL),
    'huge': huge,
    'huge-chunked': huge_chunked,
    'truncated': truncated,
    'truncated-chunked': truncated_chunked,
    'stall': stall,
    'wrong-type': lambda h: h.answer(207, MULTISTATUS_BOOK.format(path=h.path), 'text/html'),
    'reason': lambda h: h.answer(500, 'x', 'text/plain', reason='\x1b[2J\x1b]0;owned\x07 Evil'),
    'redirect-elsewhere': redirect(lambda h: 'http://127.0.0.1:%d/ok/' % ELSEWHERE),
    'redirect-scheme': redirect(lambda h: 'https://127.0.0.1:%d/ok/' % PORT, 307),
    'redirect-same': redirect(lambda h: '/ok/', 308),
    'redirect-loop': redirect(lambda h: '/redirect-loop/', 302),
    'foreign-href': lambda h: h.answer(207, member_listing('http://evil.example/x.vcf')),
    'outside-href': lambda h: h.answer(207, member_listing('/elsewhere/x.vcf')),
    'bad-etag': lambda h: h.answer(207, member_listing('/bad-etag/x.vcf', '"x"&#13;&#10;X-Evil: 1')),
    'sync-no-token': lambda h: h.answer(207, '<multistatus xmlns="DAV:"/>'),
    'sync-endless': lambda h: h.answer(
        207, '<multistatus xmlns="DAV:"><response><href>/sync-endless/</href>'
             '<status>HTTP/1.1 507 Insufficient Storage</status></response>'
             '<sync-token>same</sync-token></multistatus>'),
    'card-html': lambda h: h.answer(200, card('X'), 'text/html', [('ETag', '"c"')]),
    'put-bad-etag': lambda h: h.answer(201, '', 'text/plain', [('ETag', '"a"\x01')]),
    'multiget': multiget,
    'multiget-split': multiget_split,
    'sync-big-cards': sync_big_cards,
    'digest': digest,
}


class Elsewhere(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def handle_any(self):
        with open(LOG, 'a') as f:
            f.write('%s %s\n' % (self.command, self.path))
        data = MULTISTATUS_BOOK.format(path=self.path).encode()
        self.send_response(207)
        self.send_header('Content-Type', 'application/xml')
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_PUT = do_DELETE = do_PROPFIND = do_REPORT = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main(argv):
    global LOG, PORT, ELSEWHERE
    if len(argv) != 2:
        print('usage: dav_hostile_server.py LOG', file=sys.stderr)
        return 2
    LOG = argv[1]
    main_server = Server(('127.0.0.1', 0), Handler)
    other = Server(('127.0.0.1', 0), Elsewhere)
    PORT = main_server.server_address[1]
    ELSEWHERE = other.server_address[1]
    threading.Thread(target=other.serve_forever, daemon=True).start()
    print('%d %d' % (PORT, ELSEWHERE), flush=True)
    main_server.serve_forever()
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))

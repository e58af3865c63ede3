#!/usr/bin/python3
"""dav_report.py: the cards of a CardDAV address book as a second client sees them, through
one REPORT (addressbook-query, every card with its address-data) sent with Python's own
HTTP client, and each card read with python3-vobject (Debian python3-vobject), readers that
share no code with ours.

    /usr/bin/python3 tests/tools/dav_report.py URL USER PASSWORD [CA_FILE]

Prints, for each card in the order of their UIDs: a line "card HREF", one line per property
in the card's order as tests/tools/vcard_read.py prints them (NAME=value, N as its five
components and ORG as its units joined by "|", line feeds as "\\n"), and a line "raw=" with
the card's bytes as the server holds them (a backslash written "\\\\", CR "\\r", LF "\\n");
then one summary line

    # cards=N => OK

Exit status: 0 the whole answer was read, 1 the request or a card was refused, 2 usage.
"""
import base64
import os
import ssl
import sys
import urllib.request
import xml.etree.ElementTree as ET

import vobject

# The same text of a property as vcard_read.py prints.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vcard_read import text_of  # noqa: E402

BODY = b"""<?xml version="1.0" encoding="utf-8"?>
<C:addressbook-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:carddav">
  <D:prop><D:getetag/><C:address-data/></D:prop>
</C:addressbook-query>"""


def main(argv):
    if len(argv) not in (4, 5):
        print('usage: dav_report.py URL USER PASSWORD [CA_FILE]', file=sys.stderr)
        return 2
    url, user, password = argv[1], argv[2], argv[3]
    context = ssl.create_default_context(cafile=argv[4]) if len(argv) == 5 else None
    request = urllib.request.Request(url, data=BODY, method='REPORT')
    token = base64.b64encode(('%s:%s' % (user, password)).encode()).decode()
    request.add_header('Authorization', 'Basic ' + token)
    request.add_header('Content-Type', 'application/xml; charset=utf-8')
    request.add_header('Depth', '1')
    try:
        with urllib.request.urlopen(request, context=context) as answer:
            body = answer.read()
        root = ET.fromstring(body)
        cards = []
        for response in root.findall('{DAV:}response'):
            href = response.findtext('{DAV:}href')
            data = response.find('.//{urn:ietf:params:xml:ns:carddav}address-data')
            if data is None or data.text is None:
                continue
            text = data.text
            # XML turns CR LF into LF; a card without any CR had CR LF on the server.
            if '\r' not in text:
                text = text.replace('\n', '\r\n')
            card = vobject.readOne(text)
            uid = card.uid.value if hasattr(card, 'uid') else ''
            cards.append((uid, href, card, text))
    except Exception as e:  # urllib, ElementTree and vobject raise many kinds
        print('# refused: %s' % e)
        return 1
    for uid, href, card, text in sorted(cards, key=lambda c: (c[0], c[1])):
        print('card %s' % href)
        for line in card.lines():
            print('%s=%s' % (line.name.upper(), text_of(line).replace('\n', '\\n')))
        raw = text.replace('\\', '\\\\').replace('\r', '\\r').replace('\n', '\\n')
        print('raw=%s' % raw)
    print('# cards=%d => OK' % len(cards))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))

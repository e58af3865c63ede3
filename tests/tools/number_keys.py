#!/usr/bin/python3
"""number_keys.py: the keys a number index (KESTRAN5.NDX) must hold for a data file,
computed by python3-phonenumbers (Debian's Python port of libphonenumber, sharing no code
with ours or with the C++ library) from the records python3-dbf reads.

    /usr/bin/python3 tests/tools/number_keys.py FILE.DBF FILE.NDX

The region is the one the index's key expression names (E164(TELEPHONE,"DE"), or
E164(TELEPHONE) for none). A telephone that parses under it and is a possible number gives
its E.164 form, with ";ext=" and the extension's digits when it has one; any other text '#'
and its ASCII digits and letters (letters in upper case) and its bytes outside ASCII.
Prints "recno<TAB>key" for every record, deleted ones too, in the index's order (key, then
record number), each key padded with blanks to the index's key length and quoted as
ndx_walk.pl quotes it, so that the two outputs compare line for line; then
"# records=N region=R => OK".
Exit status: 0 done, 1 the header names no region of ours, 2 usage or a file that cannot be
read.
"""
import re
import sys

import dbf
import phonenumbers


def region_of(ndx_path):
    with open(ndx_path, 'rb') as f:
        header = f.read(512)
    if len(header) < 512:
        return None, 0
    key_length = int.from_bytes(header[12:14], 'little')
    expression = header[24:].split(b'\0', 1)[0].decode('latin-1').rstrip()
    m = re.fullmatch(r'E164\(TELEPHONE(?:,"([A-Z]{2})")?\)', expression)
    if not m:
        return None, key_length
    return m.group(1) or '', key_length


def text_key(raw):
    out = bytearray(b'#')
    for b in raw:
        if 0x30 <= b <= 0x39 or 0x41 <= b <= 0x5A or b >= 0x80:
            out.append(b)
        elif 0x61 <= b <= 0x7A:
            out.append(b - 0x20)
    return bytes(out)


def number_key(raw, region):
    try:
        text = raw.decode('utf-8')
    except UnicodeDecodeError:
        return text_key(raw)
    try:
        number = phonenumbers.parse(text, region or None)
    except phonenumbers.NumberParseException:
        return text_key(raw)
    if not phonenumbers.is_possible_number(number):
        return text_key(raw)
    key = phonenumbers.format_number(number, phonenumbers.PhoneNumberFormat.E164)
    if number.extension:
        key += ';ext=' + number.extension
    return key.encode('ascii')


def shown(key):
    text = ''
    for b in key:
        c = chr(b)
        if c in '"\\':
            text += '\\' + c
        elif 0x20 <= b <= 0x7E:
            text += c
        else:
            text += '\\x%02X' % b
    return '"' + text + '"'


def main(argv):
    if len(argv) != 3:
        print('usage: number_keys.py FILE.DBF FILE.NDX', file=sys.stderr)
        return 2
    region, key_length = region_of(argv[2])
    if region is None:
        print('# the index names no region of ours => FAIL')
        return 1
    table = dbf.Table(argv[1], codepage='cp437')
    table.open(dbf.READ_ONLY)
    entries = []
    try:
        for n, record in enumerate(table, start=1):
            # The field's bytes as stored: python3-dbf gives text, which code page 437 maps
            # back one byte a character.
            raw = str(record['telephone']).rstrip(' ').encode('cp437')
            key = number_key(raw, region)
            entries.append((key.ljust(key_length, b' '), n))
    finally:
        table.close()
    entries.sort()
    for key, n in entries:
        print('%d\t%s' % (n, shown(key)))
    print('# records=%d region=%s => OK' % (len(entries), region or 'none'))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))

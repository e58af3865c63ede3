#!/usr/bin/python3
"""find_match.py: the records that a find anywhere must show, worked out from python3-dbf's
reading of a data file with a fold of its own (Python's unicodedata, not our tables).

    /usr/bin/python3 tests/tools/find_match.py [-b] [--by N] [--limit K] FILE.DBF TEXT...

A record matches when every word of TEXT (split at blanks) occurs in one of its four fields,
both folded: NFKD with the marks left out, casefolded, and the letters that have no
decomposition written plainly (ł l, ø o, đ d, ß ss, þ th, æ ae, œ oe, ð d, ħ h, ı i). A word
of digits without a letter also matches a field whose letters and digits alone (spaces and
punctuation left out) hold its digits together.

Prints the live records that match, in the order of index N (1 telephone, 2 first name,
3 last name, 4 company; 1 unless given): the field's stored bytes blank-padded to its width in
byte order, equal keys in record order; at most K of them. One line each: telephone, first
name, last name, company (trailing blanks removed), separated by the unit separator 0x1F, in
UTF-8; with several TEXTs, the records of each one after the other, each list ended by a line
holding the record separator 0x1E alone. Text is read as code page 437 or, with -b, in the
code page the language driver byte names (0xF0 UTF-8). Exit status 0, 1 when python3-dbf
refuses the file, 2 usage.
"""
import sys
import unicodedata

import dbf

PLAIN = {'ł': 'l', 'Ł': 'l', 'ø': 'o', 'Ø': 'o', 'đ': 'd', 'Đ': 'd', 'ß': 'ss', 'ẞ': 'ss',
         'þ': 'th', 'Þ': 'th', 'æ': 'ae', 'Æ': 'ae', 'œ': 'oe', 'Œ': 'oe', 'ð': 'd', 'Ð': 'd',
         'ħ': 'h', 'Ħ': 'h', 'ı': 'i'}
WIDTHS = {'FIRSTNAME': 20, 'LASTNAME': 30, 'TELEPHONE': 17, 'COMPANY': 30}
BY = {1: 'TELEPHONE', 2: 'FIRSTNAME', 3: 'LASTNAME', 4: 'COMPANY'}


def fold(text):
    out = []
    for ch in text:
        ch = PLAIN.get(ch, ch)
        for c in unicodedata.normalize('NFKD', ch):
            if not unicodedata.combining(c):
                out.append(c)
    return ''.join(out).casefold()


def is_letter(c):
    return c.isalpha() or ord(c) >= 128


def number(word):
    if any(is_letter(c) for c in word):
        return ''
    return ''.join(c for c in word if '0' <= c <= '9')


def squeezed(folded):
    return ''.join(c for c in folded if ('0' <= c <= '9') or is_letter(c))


def matches(words, fields):
    folded = [fold(f) for f in fields]
    for w in words:
        n = number(w)
        if not any(w in f or (n and n in squeezed(f)) for f in folded):
            return False
    return True


def main(argv):
    by_language_byte = False
    by = 1
    limit = None
    args = []
    i = 1
    while i < len(argv):
        if argv[i] == '-b':
            by_language_byte = True
        elif argv[i] == '--by' and i + 1 < len(argv):
            by = int(argv[i + 1])
            i += 1
        elif argv[i] == '--limit' and i + 1 < len(argv):
            limit = int(argv[i + 1])
            i += 1
        else:
            args.append(argv[i])
        i += 1
    if len(args) < 2 or by not in BY:
        print('usage: find_match.py [-b] [--by N] [--limit K] FILE.DBF TEXT...', file=sys.stderr)
        return 2
    try:
        table = dbf.Table(args[0]) if by_language_byte else dbf.Table(args[0], codepage='cp437')
        table.open(dbf.READ_ONLY)
    except Exception as e:
        print(f'{args[0]}: {e}', file=sys.stderr)
        return 1
    codec = 'utf-8' if by_language_byte and table.codepage.name.lower().startswith('utf') else 'cp437'
    key_name = BY[by]
    records = []
    for n, record in enumerate(table):
        if dbf.is_deleted(record):
            continue
        values = {name: str(record[name.lower()]).rstrip(' ') for name in WIDTHS}
        key = values[key_name].encode(codec, errors='replace').ljust(WIDTHS[key_name], b' ')
        records.append((key, n, values))
    table.close()
    records.sort(key=lambda f: (f[0], f[1]))
    out = sys.stdout.buffer
    several = len(args) > 2
    for text in args[1:]:
        words = [w for w in (fold(w) for w in text.split()) if w]
        shown = 0
        for _, _, v in records:
            if limit is not None and shown >= limit:
                break
            if not matches(words, [v['FIRSTNAME'], v['LASTNAME'], v['TELEPHONE'], v['COMPANY']]):
                continue
            shown += 1
            line = '\x1f'.join([v['TELEPHONE'], v['FIRSTNAME'], v['LASTNAME'], v['COMPANY']])
            out.write(line.encode('utf-8') + b'\n')
        if several:
            out.write(b'\x1e\n')
    return 0


sys.exit(main(sys.argv))

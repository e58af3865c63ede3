#!/usr/bin/python3
"""make_people.py: writes a dBASE III data file of generated people with the Python standard
library alone (no code of ours), for the tests that need a large directory; kestrano repair
then builds its four indexes.

    /usr/bin/python3 tests/tools/make_people.py [--encoding cp437|utf-8] [--seed S] COUNT DIR

DIR/KESTRANS.DBF gets COUNT records (FIRSTNAME 20, LASTNAME 30, TELEPHONE 17, COMPANY 30,
every 97th marked deleted), and for UTF-8 the language driver 0xF0 and DIR/KESTRANS.CPG.
Names come from lists with letters that a plain fold must handle (Żółć beside Zólc and Zolc,
Müller beside Muller and Mueller, Ørsted, Łukasz, Đorđe, Strauß, Þóra); in code page 437 a
letter the code page lacks is written in its plain form, as the import writes it. Telephones
are unique and of several shapes ("+49 29 27-0018", "0926 3628 1", "(030) 555-1234").
Record i is the same on every run with the same seed.
"""
import random
import struct
import sys

FIRST = ['Anna', 'Jürgen', 'Łukasz', 'Þóra', 'Żaneta', 'Zoë', 'Øystein', 'Hans', 'Maria',
         'Peter', 'Olga', 'Ivan', 'Chloé', 'François', 'Đorđe', 'Kåre', 'Ines', 'Tom']
LAST = ['Müller', 'Mueller', 'Muller', 'Żółć', 'Zólc', 'Zolc', 'Ørsted', 'Orsted', 'Strauß',
        'Schmidt', 'Smith', 'Wagner', 'Đorđević', 'Klein', 'Mulholland', 'Ashmul', 'Becker',
        'Fischer', 'Weber', 'Nowak', 'Kowalski', 'García', 'Núñez', 'Lefèvre']
COMPANY = ['Acme GmbH', 'ACME Sp. z o.o.', 'Müller & Söhne', 'Ørsted A/S', 'Globex', '',
           'Initech', 'Þórsmörk ehf', 'Acme Corporation', 'Stadtwerke Köln', 'Zółty Dom',
           'Weber Logistik AG']
# Letters code page 437 lacks, as their plain form (what an import into such a directory
# writes); the others it has.
PLAIN = {'Ł': 'L', 'ł': 'l', 'Ż': 'Z', 'ż': 'z', 'ó': 'ó', 'ć': 'c', 'Ø': 'O', 'ø': 'o',
         'Đ': 'D', 'đ': 'd', 'Þ': 'TH', 'þ': 'th', 'ë': 'ë', 'ő': 'o', 'ś': 's', 'ą': 'a',
         'ę': 'e', 'ń': 'n', 'ź': 'z', 'ễ': 'e', 'ö': 'ö'}

FIELDS = [('FIRSTNAME', 20), ('LASTNAME', 30), ('TELEPHONE', 17), ('COMPANY', 30)]


def stored(text, encoding, width):
    if encoding == 'cp437':
        text = ''.join(PLAIN.get(c, c) for c in text)
        data = text.encode('cp437', errors='replace')
    else:
        data = text.encode('utf-8')
    # Cut on a character's boundary, then blank-padded as dBASE stores text.
    while len(data) > width:
        text = text[:-1]
        data = text.encode('cp437' if encoding == 'cp437' else 'utf-8', errors='replace')
    return data.ljust(width, b' ')


def telephone(i):
    shape = i % 3
    if shape == 0:
        return '+%d %d %02d-%04d' % ((49, 48, 45, 44)[i // 3 % 4], 20 + i // 12 % 80,
                                     i // 960 % 100, i % 10000)
    if shape == 1:
        return '0%03d %04d %d' % (i % 997, i // 3 % 10000, i // 30000)
    return '(0%02d) 555-%05d' % (i // 100000 % 100, i % 100000)


def main(argv):
    encoding = 'cp437'
    seed = 7
    args = []
    i = 1
    while i < len(argv):
        if argv[i] == '--encoding' and i + 1 < len(argv):
            encoding = argv[i + 1]
            i += 2
        elif argv[i] == '--seed' and i + 1 < len(argv):
            seed = int(argv[i + 1])
            i += 2
        else:
            args.append(argv[i])
            i += 1
    if len(args) != 2 or encoding not in ('cp437', 'utf-8'):
        print('usage: make_people.py [--encoding cp437|utf-8] [--seed S] COUNT DIR', file=sys.stderr)
        return 2
    count, directory = int(args[0]), args[1]
    rng = random.Random(seed)
    header_length = 32 + 32 * len(FIELDS) + 1
    record_length = 1 + sum(w for _, w in FIELDS)
    out = bytearray()
    out += struct.pack('<BBBBIHH', 0x03, 126, 12, 21, count, header_length, record_length)
    reserved = bytearray(20)
    reserved[29 - 12] = 0xF0 if encoding == 'utf-8' else 0x01
    out += reserved
    for name, width in FIELDS:
        out += name.encode('ascii').ljust(11, b'\0') + b'C' + bytes(4) + bytes([width, 0]) + bytes(14)
    out += b'\r'
    for n in range(count):
        values = [rng.choice(FIRST), rng.choice(LAST), telephone(n), rng.choice(COMPANY)]
        out += b'*' if n % 97 == 96 else b' '
        for (name, width), value in zip(FIELDS, values):
            out += stored(value, encoding, width)
    out += b'\x1a'
    with open(directory + '/KESTRANS.DBF', 'wb') as f:
        f.write(out)
    if encoding == 'utf-8':
        with open(directory + '/KESTRANS.CPG', 'w') as f:
            f.write('UTF-8')
    return 0


sys.exit(main(sys.argv))

#!/usr/bin/python3
"""vcard_read.py: reads vCards with python3-vobject (Debian python3-vobject), a reader that
shares no code with ours.

    /usr/bin/python3 tests/tools/vcard_read.py FILE.vcf

Prints, for each card, a line "card" and then one line per property, in the card's order:
its name in upper case, "=", its value as vobject reads it (a structured N as its five
components and ORG as its units, joined by "|"; any other value as text), with every line
feed written as "\\n"; then one summary line

    # cards=N => OK

Exit status: 0 the whole file was read, 1 vobject refused it, 2 usage.
"""
import sys

import vobject


def text_of(line):
    name = line.name.upper()
    v = line.value
    if name == 'N':
        parts = [v.family, v.given, v.additional, v.prefix, v.suffix]
        return '|'.join(' '.join(p) if isinstance(p, list) else p for p in parts)
    if isinstance(v, list):
        return '|'.join(str(p) for p in v)
    if isinstance(v, bytes):
        return '<%d bytes>' % len(v)
    return str(v)


def main(argv):
    if len(argv) != 2:
        print('usage: vcard_read.py FILE.vcf', file=sys.stderr)
        return 2
    try:
        with open(argv[1], encoding='utf-8', newline='') as f:
            text = f.read()
        count = 0
        for card in vobject.readComponents(text):
            count += 1
            print('card')
            for line in card.lines():
                print('%s=%s' % (line.name.upper(), text_of(line).replace('\n', '\\n')))
    except Exception as e:  # vobject raises many kinds
        print('# refused: %s' % e)
        return 1
    print('# cards=%d => OK' % count)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))

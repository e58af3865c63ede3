#!/usr/bin/python3
"""dbf_read.py: reads a dBASE III data file with python3-dbf (Debian python3-dbf), a reader
that shares no code with ours.

    /usr/bin/python3 tests/tools/dbf_read.py [-q] [-b] FILE.DBF

Prints one line per record, "*" for a deleted record or a blank, then each field's value
with trailing blanks removed, separated by the unit separator 0x1F, text read as code page
437 (or, with -b, in the code page python3-dbf takes from the file's language driver byte:
0xF0 UTF-8, 0x01 code page 437) and written as UTF-8 (unless -q), then one summary line

    # records=N deleted=D fields=NAME,NAME... => OK

Exit status: 0 the whole file was read, 1 python3-dbf refused it or a record, 2 usage.
Run it with /usr/bin/python3: a python3 earlier on PATH may not have the dbf module.
"""
import sys

import dbf


def main(argv):
    quiet = '-q' in argv[1:]
    by_language_byte = '-b' in argv[1:]
    paths = [a for a in argv[1:] if a not in ('-q', '-b')]
    if len(paths) != 1:
        print('usage: dbf_read.py [-q] [-b] FILE.DBF', file=sys.stderr)
        return 2
    out = sys.stdout
    try:
        if by_language_byte:
            table = dbf.Table(paths[0])
        else:
            table = dbf.Table(paths[0], codepage='cp437')
        table.open(dbf.READ_ONLY)
    except Exception as e:  # the module raises its own classes and OSError alike
        print(f'# {paths[0]}: {e} => FAIL')
        return 1
    names = dbf.field_names(table)
    deleted = 0
    count = 0
    try:
        for record in table:
            count += 1
            gone = dbf.is_deleted(record)
            deleted += gone
            if not quiet:
                values = [str(record[name]).rstrip(' ') for name in names]
                out.write(('*' if gone else ' ') + '\x1f' + '\x1f'.join(values) + '\n')
    except Exception as e:
        print(f'# record {count + 1}: {e} => FAIL')
        return 1
    finally:
        table.close()
    print(f"# records={count} deleted={deleted} fields={','.join(n.upper() for n in names)} => OK")
    return 0


sys.exit(main(sys.argv))

/*
 * Turns one table of failure codes into three matching forms: constants that failing sites pass
 * along, rows that can be looked up at run time, and a check made while compiling. Each row of
 * DB_DETAIL_TABLE is handed to whatever macro is given as X, so the enum and the array come from
 * the same text and cannot drift apart. In db_common.cc, db_fail stores such a constant in the
 * handle's DbError and in the process state, db_detail_code gives it back as a plain int, and
 * db_detail_entry searches the rows for its name and text. Injected failures take the same path,
 * with a code computed from the operation by db_injected_detail instead of one named at the site.
 * A new failing site therefore needs one new row with an unused number, and nothing else here has
 * to be edited.
 */
#pragma once
// The detail codes of the storage library: the four-digit number a failure records beside
// its DbResult (dbf_detail_code, ndx_detail_code, db_detail_code) and the file manager shows
// in its second error box ("dBC III Error Code ..."). This table is the only place they are
// given: every failing site names its own entry, and no two entries share a number
// (checked when this header is compiled, and by a test).
//
// The number reads as two digits for the operation and two for the step: 10xx conversions,
// 11xx dbf_create and the code page file, 12xx dbf_open, 13xx dbf_read and record counts, 14xx dbf_write,
// 15xx mark/flush/close/layout, 16xx DBF locks, 21xx ndx_create, 22xx ndx_open/close/flush,
// 23xx NDX pages, 24xx find and steps, 25xx ndx_add, 26xx ndx_remove, 27xx NDX locks and page
// writes, 28xx ndx_check, 29xx the directory and its journal (db_dir.cc), 30xx the journal's checks
// against the files and its setting aside (db_journal.cc), 31xx the renames of a set and
// the creation lock (db_swap.cc), 90xx a failure
// injected by db_test_fail_next (xx = the DbOp).
// A header or record count read again inside an operation has a block of its own five
// codes: the read failed, the file ended inside it, the layout changed, fstat failed, the
// file is shorter than the count says.
//
// Numbers that changed (they collided before): 2216, ndx_open's root or page count outside
// the file (it shared 2215 with "the file is shorter than its page count"). docs/formats.md
// lists the table for users.

#include "dbase/dbase.h"

// X(name, code, what failed)
#define DB_DETAIL_TABLE(X)                                                                     \
  X(DETAIL_NONE, 0, "no failure recorded")                                                     \
  X(DETAIL_NUMERIC_KEY_ARG, 1001, "numeric key: no text or no key buffer")                     \
  X(DETAIL_NUMERIC_KEY_TYPE, 1002, "numeric key: the key buffer is not marked 'N'")            \
  X(DETAIL_NUMERIC_KEY_RANGE, 1003, "numeric key: the number is too large")                    \
  X(DETAIL_NUMERIC_KEY_PARSE, 1004, "numeric key: the text is not a number")                   \
  X(DETAIL_FORMAT_ARG, 1011, "format numeric: bad width, decimals or buffer")                  \
  X(DETAIL_FORMAT_EXPONENT, 1012, "format numeric: the number is too large to write")          \
  X(DETAIL_FORMAT_WIDTH, 1013, "format numeric: the number does not fit the width")            \
  X(DETAIL_READ_NUMERIC_ARG, 1021, "read numeric: bad field or buffer")                        \
  X(DETAIL_DBF_CREATE_ARG, 1101, "dbf_create: no path, no fields or too many")                 \
  X(DETAIL_DBF_CREATE_FIELD, 1102, "dbf_create: a field's name, type or width is invalid")     \
  X(DETAIL_DBF_CREATE_LENGTH, 1103, "dbf_create: the record is longer than 65535 bytes")       \
  X(DETAIL_DBF_CREATE_MEMORY, 1104, "dbf_create: no memory for the header")                    \
  X(DETAIL_DBF_CREATE_OPEN, 1105, "dbf_create: the file cannot be created or opened")          \
  X(DETAIL_DBF_CREATE_WRITE, 1106, "dbf_create: the header cannot be written or flushed")      \
  X(DETAIL_DBF_CREATE_KIND, 1107, "dbf_create: the name holds no plain file of one link")     \
  X(DETAIL_DBF_CREATE_LANGUAGE, 1108, "dbf_create: a language driver outside 0..255")          \
  X(DETAIL_CODE_PAGE_ARG, 1121, "code page file: no data file path, or one without a name")    \
  X(DETAIL_CODE_PAGE_OPEN, 1122, "code page file: it cannot be created or opened")             \
  X(DETAIL_CODE_PAGE_KIND, 1123, "code page file: the name holds no plain file of one link")   \
  X(DETAIL_CODE_PAGE_WRITE, 1124, "code page file: it cannot be written or flushed")           \
  X(DETAIL_CODE_PAGE_OTHER, 1125, "code page file: it names another code page")                \
  X(DETAIL_CODE_PAGE_DIRECTORY, 1126, "code page file: its directory cannot be flushed")        \
  X(DETAIL_CODE_PAGE_REMOVE, 1127, "code page file: it cannot be removed")                     \
  X(DETAIL_DBF_OPEN_ARG, 1201, "dbf_open: no path or no handle pointer")                       \
  X(DETAIL_DBF_OPEN_OPEN, 1202, "dbf_open: the file cannot be opened")                         \
  X(DETAIL_DBF_OPEN_STAT, 1203, "dbf_open: not a regular file")                                \
  X(DETAIL_DBF_OPEN_LOCK, 1204, "dbf_open: the header stayed locked by an append")             \
  X(DETAIL_DBF_OPEN_READ, 1205, "dbf_open: the header cannot be read")                         \
  X(DETAIL_DBF_OPEN_SHORT, 1206, "dbf_open: the file ends inside the header")                  \
  X(DETAIL_DBF_OPEN_HEADER_LENGTH, 1207, "dbf_open: header length too small or past the end")  \
  X(DETAIL_DBF_OPEN_RECORD_LENGTH, 1208, "dbf_open: record length below 2")                    \
  X(DETAIL_DBF_OPEN_COUNT, 1209, "dbf_open: the file is shorter than its record count")        \
  X(DETAIL_DBF_OPEN_MEMORY, 1210, "dbf_open: no memory for the handle")                        \
  X(DETAIL_DBF_OPEN_FIELDS_READ, 1211, "dbf_open: the field descriptors cannot be read")       \
  X(DETAIL_DBF_OPEN_FIELDS_SHORT, 1212, "dbf_open: the file ends inside the descriptors")      \
  X(DETAIL_DBF_OPEN_NO_TERMINATOR, 1213, "dbf_open: no 0x0D after the field descriptors")      \
  X(DETAIL_DBF_OPEN_NO_FIELDS, 1214, "dbf_open: no field")                                     \
  X(DETAIL_DBF_OPEN_WIDTHS, 1215, "dbf_open: the field widths disagree with the record length") \
  X(DETAIL_DBF_COUNT_ARG, 1301, "dbf_record_count: no handle or no count pointer")             \
  X(DETAIL_DBF_COUNT_READ, 1310, "dbf_record_count: header read failed")                       \
  X(DETAIL_DBF_COUNT_SHORT, 1311, "dbf_record_count: the file ends inside the header")         \
  X(DETAIL_DBF_COUNT_LAYOUT, 1312, "dbf_record_count: header or record length changed")        \
  X(DETAIL_DBF_COUNT_STAT, 1313, "dbf_record_count: the size check's read failed")             \
  X(DETAIL_DBF_COUNT_BEYOND, 1314, "dbf_record_count: the file is shorter than its count")     \
  X(DETAIL_DBF_READ_ARG, 1321, "dbf_read: no handle or no buffer")                             \
  X(DETAIL_DBF_READ_RECNO, 1322, "dbf_read: no such record")                                   \
  X(DETAIL_DBF_READ_MEMORY, 1323, "dbf_read: no memory for the record")                        \
  X(DETAIL_DBF_READ_IO, 1324, "dbf_read: the record cannot be read")                           \
  X(DETAIL_DBF_READ_SHORT, 1325, "dbf_read: the file ends inside the record")                  \
  X(DETAIL_DBF_READ_COUNT_READ, 1330, "dbf_read: header read failed")                          \
  X(DETAIL_DBF_READ_COUNT_SHORT, 1331, "dbf_read: the file ends inside the header")            \
  X(DETAIL_DBF_READ_COUNT_LAYOUT, 1332, "dbf_read: header or record length changed")           \
  X(DETAIL_DBF_READ_COUNT_STAT, 1333, "dbf_read: the size check's read failed")                \
  X(DETAIL_DBF_READ_COUNT_BEYOND, 1334, "dbf_read: the file is shorter than its count")        \
  X(DETAIL_DBF_MANY_ARG, 1341, "dbf_read_many: no handle, no buffer or no first record")       \
  X(DETAIL_DBF_MANY_IO, 1342, "dbf_read_many: the records cannot be read")                     \
  X(DETAIL_DBF_MANY_SHORT, 1343, "dbf_read_many: the file ends inside the records")            \
  X(DETAIL_DBF_MANY_COUNT_READ, 1350, "dbf_read_many: header read failed")                     \
  X(DETAIL_DBF_MANY_COUNT_SHORT, 1351, "dbf_read_many: the file ends inside the header")       \
  X(DETAIL_DBF_MANY_COUNT_LAYOUT, 1352, "dbf_read_many: header or record length changed")      \
  X(DETAIL_DBF_MANY_COUNT_STAT, 1353, "dbf_read_many: the size check's read failed")           \
  X(DETAIL_DBF_MANY_COUNT_BEYOND, 1354, "dbf_read_many: the file is shorter than its count")   \
  X(DETAIL_DBF_WRITE_ARG, 1401, "dbf_write: no handle or no buffer")                           \
  X(DETAIL_DBF_WRITE_RECNO, 1402, "dbf_write: no such record")                                 \
  X(DETAIL_DBF_WRITE_OUTSIDE, 1490, "dbf_write: an attached file written outside an operation")  \
  X(DETAIL_DBF_WRITE_IO, 1403, "dbf_write: the record cannot be rewritten")                    \
  X(DETAIL_DBF_APPEND_LOCK, 1404, "dbf_write: the record count stayed locked for an append")   \
  X(DETAIL_DBF_APPEND_FULL, 1405, "dbf_write: the file holds as many records as it can")       \
  X(DETAIL_DBF_APPEND_MEMORY, 1406, "dbf_write: no memory for the appended record")            \
  X(DETAIL_DBF_APPEND_RECORD, 1407, "dbf_write: the appended record cannot be written")        \
  X(DETAIL_DBF_APPEND_COUNT, 1408, "dbf_write: the new record count cannot be written")        \
  X(DETAIL_DBF_WRITE_COUNT_READ, 1410, "dbf_write: header read failed")                        \
  X(DETAIL_DBF_WRITE_COUNT_SHORT, 1411, "dbf_write: the file ends inside the header")          \
  X(DETAIL_DBF_WRITE_COUNT_LAYOUT, 1412, "dbf_write: header or record length changed")         \
  X(DETAIL_DBF_WRITE_COUNT_STAT, 1413, "dbf_write: the size check's read failed")              \
  X(DETAIL_DBF_WRITE_COUNT_BEYOND, 1414, "dbf_write: the file is shorter than its count")      \
  X(DETAIL_DBF_APPEND_COUNT_READ, 1420, "append: header read failed")                          \
  X(DETAIL_DBF_APPEND_COUNT_SHORT, 1421, "append: the file ends inside the header")            \
  X(DETAIL_DBF_APPEND_COUNT_LAYOUT, 1422, "append: header or record length changed")           \
  X(DETAIL_DBF_APPEND_COUNT_STAT, 1423, "append: the size check's read failed")                \
  X(DETAIL_DBF_APPEND_COUNT_BEYOND, 1424, "append: the file is shorter than its count")        \
  X(DETAIL_DBF_CLOSE_ARG, 1501, "dbf_close: no handle")                                        \
  X(DETAIL_DBF_CLOSE_SYNC, 1502, "dbf_close: fdatasync failed")                                \
  X(DETAIL_DBF_CLOSE_CLOSE, 1503, "dbf_close: close failed")                                   \
  X(DETAIL_DBF_LENGTH_ARG, 1511, "dbf_record_length: no handle or no length pointer")          \
  X(DETAIL_DBF_FIELD_ARG, 1512, "dbf_field: no handle, no output or no such field")            \
  X(DETAIL_DBF_MARK_ARG, 1521, "dbf_mark_deleted: no handle")                                  \
  X(DETAIL_DBF_MARK_RECNO, 1522, "dbf_mark_deleted: no such record")                           \
  X(DETAIL_DBF_MARK_OUTSIDE, 1529, "dbf_mark_deleted: an attached file marked outside an operation") \
  X(DETAIL_DBF_MARK_IO, 1523, "dbf_mark_deleted: the mark cannot be written")                  \
  X(DETAIL_DBF_MARK_COUNT_READ, 1530, "dbf_mark_deleted: header read failed")                  \
  X(DETAIL_DBF_MARK_COUNT_SHORT, 1531, "dbf_mark_deleted: the file ends inside the header")    \
  X(DETAIL_DBF_MARK_COUNT_LAYOUT, 1532, "dbf_mark_deleted: header or record length changed")   \
  X(DETAIL_DBF_MARK_COUNT_STAT, 1533, "dbf_mark_deleted: the size check's read failed")        \
  X(DETAIL_DBF_MARK_COUNT_BEYOND, 1534, "dbf_mark_deleted: the file is shorter than its count") \
  X(DETAIL_DBF_FLUSH_ARG, 1541, "dbf_flush: no handle")                                        \
  X(DETAIL_DBF_FLUSH_SYNC, 1542, "dbf_flush: fdatasync failed")                                \
  X(DETAIL_DBF_LOCK_RECORD_ARG, 1601, "dbf_lock_record: no handle")                            \
  X(DETAIL_DBF_LOCK_RECORD_HELD, 1602, "dbf_lock_record: this handle holds a record lock")     \
  X(DETAIL_DBF_LOCK_RECORD_RECNO, 1603, "dbf_lock_record: no such record")                     \
  X(DETAIL_DBF_LOCK_RECORD_LOCK, 1604, "dbf_lock_record: held elsewhere, or the lock failed")  \
  X(DETAIL_DBF_LOCK_COUNT_READ, 1610, "dbf_lock_record: header read failed")                   \
  X(DETAIL_DBF_LOCK_COUNT_SHORT, 1611, "dbf_lock_record: the file ends inside the header")     \
  X(DETAIL_DBF_LOCK_COUNT_LAYOUT, 1612, "dbf_lock_record: header or record length changed")    \
  X(DETAIL_DBF_LOCK_COUNT_STAT, 1613, "dbf_lock_record: the size check's read failed")         \
  X(DETAIL_DBF_LOCK_COUNT_BEYOND, 1614, "dbf_lock_record: the file is shorter than its count") \
  X(DETAIL_DBF_UNLOCK_RECORD_ARG, 1621, "dbf_unlock_record: no handle")                        \
  X(DETAIL_DBF_UNLOCK_RECORD_NONE, 1622, "dbf_unlock_record: no record lock held")             \
  X(DETAIL_DBF_UNLOCK_RECORD_IO, 1623, "dbf_unlock_record: the release failed")                \
  X(DETAIL_DBF_LOCK_SIZE_ARG, 1631, "dbf_lock_count: no handle")                               \
  X(DETAIL_DBF_LOCK_SIZE_HELD, 1632, "dbf_lock_count: this handle holds it already")           \
  X(DETAIL_DBF_LOCK_SIZE_LOCK, 1633, "dbf_lock_count: held elsewhere, or the lock failed")     \
  X(DETAIL_DBF_UNLOCK_SIZE_ARG, 1641, "dbf_unlock_count: no handle")                           \
  X(DETAIL_DBF_UNLOCK_SIZE_NONE, 1642, "dbf_unlock_count: not held")                           \
  X(DETAIL_DBF_UNLOCK_SIZE_IO, 1643, "dbf_unlock_count: the release failed")                   \
  X(DETAIL_DBF_ATTACH, 1651, "dbf_attach: not the data file of the directory")                 \
  X(DETAIL_DBF_LOCK_READ_ARG, 1661, "dbf_lock_read: no handle, buffer or step pointer")        \
  X(DETAIL_DBF_LOCK_READ_RECNO, 1662, "dbf_lock_read: no such record")                         \
  X(DETAIL_DBF_LOCK_READ_LOCK, 1663, "dbf_lock_read: held elsewhere, or the lock failed")      \
  X(DETAIL_DBF_LOCK_READ_COUNT_READ, 1664, "dbf_lock_read: header read failed")                \
  X(DETAIL_DBF_LOCK_READ_COUNT_SHORT, 1665, "dbf_lock_read: the file ends inside the header")  \
  X(DETAIL_DBF_LOCK_READ_COUNT_LAYOUT, 1666, "dbf_lock_read: header or record length changed") \
  X(DETAIL_DBF_LOCK_READ_IO, 1667, "dbf_lock_read: the record cannot be read")                 \
  X(DETAIL_DBF_LOCK_READ_SHORT, 1668, "dbf_lock_read: the file ends inside the record")        \
  X(DETAIL_DBF_LOOK_READ_LOCK, 1669, "dbf_look_read: held elsewhere, or the test failed")      \
  X(DETAIL_NDX_CREATE_ARG, 2101, "ndx_create: no path or no expression")                       \
  X(DETAIL_NDX_CREATE_EXPRESSION, 2102, "ndx_create: expression empty or too long")            \
  X(DETAIL_NDX_CREATE_KEY_LENGTH, 2103, "ndx_create: character key length out of range")       \
  X(DETAIL_NDX_CREATE_TYPE, 2104, "ndx_create: key type neither 'C' nor 'N'")                  \
  X(DETAIL_NDX_CREATE_OPEN, 2105, "ndx_create: the file cannot be created or opened")          \
  X(DETAIL_NDX_CREATE_WRITE, 2106, "ndx_create: the file cannot be written or flushed")        \
  X(DETAIL_NDX_CREATE_KIND, 2107, "ndx_create: the name holds no plain file of one link")     \
  X(DETAIL_NDX_OPEN_ARG, 2201, "ndx_open: no path or no handle pointer")                       \
  X(DETAIL_NDX_OPEN_OPEN, 2202, "ndx_open: the file cannot be opened")                         \
  X(DETAIL_NDX_OPEN_STAT, 2203, "ndx_open: not a regular file")                                \
  X(DETAIL_NDX_OPEN_READ, 2204, "ndx_open: the header cannot be read")                         \
  X(DETAIL_NDX_OPEN_SHORT, 2205, "ndx_open: the file ends inside the header page")             \
  X(DETAIL_NDX_OPEN_KEY_LENGTH, 2206, "ndx_open: key length out of range")                     \
  X(DETAIL_NDX_OPEN_KEY_TYPE, 2207, "ndx_open: unknown key type, or a numeric key not 8 long") \
  X(DETAIL_NDX_OPEN_GROUP, 2208, "ndx_open: key record size out of range")                     \
  X(DETAIL_NDX_OPEN_KPP, 2209, "ndx_open: keys per page do not fit a page")                    \
  X(DETAIL_NDX_OPEN_MEMORY, 2210, "ndx_open: no memory for the handle")                        \
  X(DETAIL_NDX_OPEN_HEADER_READ, 2211, "ndx_open: header read failed")                         \
  X(DETAIL_NDX_OPEN_HEADER_SHORT, 2212, "ndx_open: the file ends inside the header")           \
  X(DETAIL_NDX_OPEN_HEADER_LAYOUT, 2213, "ndx_open: the layout bytes changed")                 \
  X(DETAIL_NDX_OPEN_HEADER_STAT, 2214, "ndx_open: fstat failed")                               \
  X(DETAIL_NDX_OPEN_HEADER_SIZE, 2215, "ndx_open: the file is shorter than its page count")    \
  X(DETAIL_NDX_OPEN_HEADER_ROOT, 2216, "ndx_open: root or page count outside the file")        \
  X(DETAIL_NDX_CLOSE_ARG, 2221, "ndx_close: no handle")                                        \
  X(DETAIL_NDX_CLOSE_SYNC, 2222, "ndx_close: fdatasync failed")                                \
  X(DETAIL_NDX_CLOSE_CLOSE, 2223, "ndx_close: close failed")                                   \
  X(DETAIL_NDX_FLUSH_ARG, 2231, "ndx_flush: no handle")                                        \
  X(DETAIL_NDX_FLUSH_SYNC, 2232, "ndx_flush: fdatasync failed")                                \
  X(DETAIL_NDX_EXPRESSION_ARG, 2241, "ndx_read_expression: no path or no result pointers")     \
  X(DETAIL_NDX_EXPRESSION_OPEN, 2242, "ndx_read_expression: the file cannot be opened")         \
  X(DETAIL_NDX_EXPRESSION_STAT, 2243, "ndx_read_expression: not a regular file")                \
  X(DETAIL_NDX_EXPRESSION_READ, 2244, "ndx_read_expression: the header cannot be read")         \
  X(DETAIL_NDX_EXPRESSION_SHORT, 2245, "ndx_read_expression: the file ends inside the header")  \
  X(DETAIL_NDX_EXPRESSION_LENGTH, 2246, "ndx_read_expression: key length out of range")         \
  X(DETAIL_NDX_PAGE_NUMBER, 2301, "page read: page number outside the file")                   \
  X(DETAIL_NDX_PAGE_IO, 2302, "page read: the page cannot be read")                            \
  X(DETAIL_NDX_PAGE_SHORT, 2303, "page read: the file ends inside the page")                   \
  X(DETAIL_NDX_PAGE_COUNT, 2304, "page read: more keys than a page holds")                     \
  X(DETAIL_NDX_PAGE_INTERIOR_COUNT, 2305, "page read: interior entries overrun the page")      \
  X(DETAIL_NDX_PAGE_CHILD, 2306, "page read: a child outside the file or the page itself")     \
  X(DETAIL_NDX_PAGE_ORDER, 2307, "page read: keys out of order within the page")               \
  X(DETAIL_NDX_DESCENT_DEPTH, 2311, "descent: deeper than any valid tree")                     \
  X(DETAIL_NDX_DESCENT_BOUNDS, 2314, "descent: a child's keys outside its separators")          \
  X(DETAIL_NDX_WALK_BUDGET, 2312, "walk: more page reads than the file has pages (a loop)")    \
  X(DETAIL_NDX_PEEK_DEPTH, 2313, "peek down the right edge: deeper than any valid tree")       \
  X(DETAIL_NDX_FIND_ARG, 2401, "ndx_find: no handle or no key")                                \
  X(DETAIL_NDX_FIND_MEMORY, 2402, "ndx_find: no memory for the cursor")                        \
  X(DETAIL_NDX_FIND_AFTER_LAST, 2403, "ndx_find: every key is below (after the last)")         \
  X(DETAIL_NDX_FIND_EMPTY, 2404, "ndx_find: the index is empty")                               \
  X(DETAIL_NDX_FIND_HEADER_READ, 2410, "ndx_find: header read failed")                         \
  X(DETAIL_NDX_FIND_HEADER_SHORT, 2411, "ndx_find: the file ends inside the header")           \
  X(DETAIL_NDX_FIND_HEADER_LAYOUT, 2412, "ndx_find: the layout bytes changed")                 \
  X(DETAIL_NDX_FIND_HEADER_ROOT, 2414, "ndx_find: root or page count outside the file")        \
  X(DETAIL_NDX_STEP_MEMORY, 2421, "ndx_next/ndx_prev: no memory for the cursor")               \
  X(DETAIL_NDX_STEP_AFTER_LAST, 2422, "ndx_next: past the last entry")                         \
  X(DETAIL_NDX_STEP_EMPTY, 2423, "ndx_prev: the index is empty")                               \
  X(DETAIL_NDX_STEP_BEFORE_FIRST, 2424, "ndx_prev: before the first entry")                    \
  X(DETAIL_NDX_STEP_ORDER, 2425, "ndx_next/ndx_prev: the step went nowhere or backwards")      \
  X(DETAIL_NDX_STEP_HEADER_READ, 2430, "ndx_next/ndx_prev: header read failed")                \
  X(DETAIL_NDX_STEP_HEADER_SHORT, 2431, "ndx_next/ndx_prev: the file ends inside the header")  \
  X(DETAIL_NDX_STEP_HEADER_LAYOUT, 2432, "ndx_next/ndx_prev: the layout bytes changed")        \
  X(DETAIL_NDX_STEP_HEADER_ROOT, 2434, "ndx_next/ndx_prev: root or page count outside")        \
  X(DETAIL_NDX_NEXT_ARG, 2441, "ndx_next: no handle")                                          \
  X(DETAIL_NDX_NEXT_MANY_ARG, 2442, "ndx_next_many: no handle, counts or record numbers")       \
  X(DETAIL_NDX_PREV_ARG, 2451, "ndx_prev: no handle")                                          \
  X(DETAIL_NDX_CURRENT_ARG, 2461, "ndx_current: no handle")                                    \
  X(DETAIL_NDX_CURRENT_AFTER_LAST, 2462, "ndx_current: after the last entry")                  \
  X(DETAIL_NDX_CURRENT_BEFORE_FIRST, 2463, "ndx_current: before the first entry")              \
  X(DETAIL_NDX_PLACE_ARG, 2471, "ndx_place: no handle, no key or record number out of range")  \
  X(DETAIL_NDX_PLACE_EDGE_ARG, 2472, "ndx_place_edge: no handle")                              \
  X(DETAIL_NDX_ADD_PAGES_FULL, 2501, "ndx_add: the file has as many pages as it can")          \
  X(DETAIL_NDX_ADD_MEMORY, 2502, "ndx_add: no memory for the split")                           \
  X(DETAIL_NDX_ADD_ARG, 2511, "ndx_add: no handle, no key or record number out of range")      \
  X(DETAIL_NDX_ADD_SMALL_PAGES, 2512, "ndx_add: fewer than 3 keys per page, cannot split")     \
  X(DETAIL_NDX_ADD_OUTSIDE, 2590, "ndx_add: an attached index changed outside an operation")   \
  X(DETAIL_NDX_ADD_CURSOR_MEMORY, 2513, "ndx_add: no memory for the cursor")                   \
  X(DETAIL_NDX_ADD_PLACE_NO_LEAF, 2514, "ndx_add: no leaf before the place found")             \
  X(DETAIL_NDX_ADD_PLACE_EMPTY, 2515, "ndx_add: only empty leaves before the place found")     \
  X(DETAIL_NDX_ADD_BACK_MEMORY, 2516, "ndx_add: no memory for the look back")                  \
  X(DETAIL_NDX_ADD_HEADER_READ, 2520, "ndx_add: header read failed")                           \
  X(DETAIL_NDX_ADD_HEADER_SHORT, 2521, "ndx_add: the file ends inside the header")             \
  X(DETAIL_NDX_ADD_HEADER_LAYOUT, 2522, "ndx_add: the layout bytes changed")                   \
  X(DETAIL_NDX_ADD_HEADER_ROOT, 2524, "ndx_add: root or page count outside the file")          \
  X(DETAIL_NDX_REMOVE_MEMORY, 2601, "ndx_remove: no memory for the change")                    \
  X(DETAIL_NDX_REMOVE_ARG, 2611, "ndx_remove: no handle, no key or record number out of range") \
  X(DETAIL_NDX_REMOVE_CURSOR_MEMORY, 2612, "ndx_remove: no memory for the cursor")             \
  X(DETAIL_NDX_REMOVE_OUTSIDE, 2690, "ndx_remove: an attached index changed outside an operation") \
  X(DETAIL_NDX_REMOVE_AFTER_LAST, 2613, "ndx_remove: no such entry (after the last)")          \
  X(DETAIL_NDX_REMOVE_NO_ENTRY, 2614, "ndx_remove: no such entry")                             \
  X(DETAIL_NDX_REMOVE_HEADER_READ, 2620, "ndx_remove: header read failed")                     \
  X(DETAIL_NDX_REMOVE_HEADER_SHORT, 2621, "ndx_remove: the file ends inside the header")       \
  X(DETAIL_NDX_REMOVE_HEADER_LAYOUT, 2622, "ndx_remove: the layout bytes changed")             \
  X(DETAIL_NDX_REMOVE_HEADER_ROOT, 2624, "ndx_remove: root or page count outside the file")    \
  X(DETAIL_NDX_READER_LOCK, 2701, "readers' pages lock failed")                                \
  X(DETAIL_NDX_READER_LOCK_HELD, 2702, "readers' pages lock stayed held by a writer")          \
  X(DETAIL_NDX_WRITER_LOCK, 2711, "index lock of one change stayed held, or failed")           \
  X(DETAIL_NDX_TURNSTILE_LOCK, 2721, "writer's turnstile stayed held, or failed")              \
  X(DETAIL_NDX_PAGES_LOCK, 2722, "writer's pages lock stayed held, or failed")                 \
  X(DETAIL_NDX_COMMIT_NEW_PAGE, 2731, "commit: a new page cannot be written")                  \
  X(DETAIL_NDX_COMMIT_HEADER, 2732, "commit: the header cannot be written")                    \
  X(DETAIL_NDX_COMMIT_OLD_PAGE, 2733, "commit: a changed page cannot be written")              \
  X(DETAIL_NDX_COMMIT_STAT, 2734, "commit: fstat failed")                                      \
  X(DETAIL_NDX_COMMIT_SIZE, 2735, "commit: the file is shorter than its page count")           \
  X(DETAIL_NDX_LOCK_ARG, 2741, "ndx_lock: no handle")                                          \
  X(DETAIL_NDX_LOCK_HELD, 2742, "ndx_lock: this handle holds it already")                      \
  X(DETAIL_NDX_LOCK_LOCK, 2743, "ndx_lock: held elsewhere, or the lock failed")                \
  X(DETAIL_NDX_UNLOCK_ARG, 2751, "ndx_unlock: no handle")                                      \
  X(DETAIL_NDX_UNLOCK_NONE, 2752, "ndx_unlock: not held")                                      \
  X(DETAIL_NDX_UNLOCK_IO, 2753, "ndx_unlock: the release failed")                              \
  X(DETAIL_NDX_VERIFY_SHAPE, 2761, "write check: the path is not one of leaves under pages")   \
  X(DETAIL_NDX_VERIFY_COUNT, 2762, "write check: a page's count does not fit the page")        \
  X(DETAIL_NDX_VERIFY_ORDER, 2763, "write check: keys out of order within a page")             \
  X(DETAIL_NDX_VERIFY_BOUNDS, 2764, "write check: a key outside the separators above it")      \
  X(DETAIL_NDX_VERIFY_CHILD, 2765, "write check: a child outside the file")                    \
  X(DETAIL_NDX_ATTACH, 2771, "ndx_attach: not that index of the directory")                    \
  X(DETAIL_NDX_CHECK_ARG, 2801, "ndx_check: no path")                                          \
  X(DETAIL_NDX_CHECK_OPEN, 2802, "ndx_check: the file cannot be opened")                       \
  X(DETAIL_NDX_CHECK_READ, 2803, "ndx_check: the file cannot be read")                         \
  X(DETAIL_NDX_CHECK_INVALID, 2804, "ndx_check: the index breaks an invariant")                \
  X(DETAIL_JNL_PENDING_REPLAY, 2903, "recovery: that record cannot be written onto the files") \
  X(DETAIL_JNL_PENDING_HEAD, 2904, "recovery: the head of that record cannot be read")         \
  X(DETAIL_JNL_PENDING_CLEAN, 2905, "recovery: the journal header cannot be marked clean")     \
  X(DETAIL_JNL_HEADER_READ, 2910, "the journal header cannot be read")                         \
  X(DETAIL_JNL_HEADER_SHORT, 2911, "the journal ends inside its header")                       \
  X(DETAIL_JNL_HEADER_MAGIC, 2912, "not a journal of this program, or of another version")     \
  X(DETAIL_JNL_HEADER_FIELDS, 2913, "journal header fields out of range")                      \
  X(DETAIL_JNL_RESET_WRITE, 2914, "journal reset: the header cannot be written")               \
  X(DETAIL_JNL_RESET_SYNC, 2915, "journal reset: the journal cannot be flushed")               \
  X(DETAIL_JNL_RECOVER_STAT, 2917, "first-open recovery: fstat of the journal failed")         \
  X(DETAIL_JNL_RECOVER_MEMORY, 2918, "first-open recovery: no memory for the journal")         \
  X(DETAIL_JNL_RECOVER_READ, 2919, "first-open recovery: the journal cannot be read")          \
  X(DETAIL_JNL_RECOVER_REPLAY, 2920, "first-open recovery: a record cannot be written back")   \
  X(DETAIL_JNL_RECOVER_SYNC, 2921, "first-open recovery: the files cannot be flushed")         \
  X(DETAIL_JNL_CHECKPOINT_SYNC, 2930, "checkpoint: the files cannot be flushed")               \
  X(DETAIL_JNL_OPEN, 2940, "the journal cannot be opened or created")                          \
  X(DETAIL_JNL_NOT_REGULAR, 2941, "the journal is not a plain file (a folder, a FIFO, a device)") \
  X(DETAIL_DIR_OPEN_ARG, 2950, "db_dir_open: no path, no handle pointer, or a bad index count") \
  X(DETAIL_DIR_OPEN_MEMORY, 2951, "db_dir_open: no memory for the directory")                  \
  X(DETAIL_DIR_OPEN_NAME, 2952, "db_dir_open: the journal name does not fit")                  \
  X(DETAIL_DIR_OPEN_PATH, 2953, "db_dir_open: a path is missing or too long")                  \
  X(DETAIL_DIR_OPEN_FILE, 2954, "db_dir_open: a file of the directory cannot be opened")       \
  X(DETAIL_DIR_OPEN_STAT, 2955, "db_dir_open: a file of the directory is not a regular file")  \
  X(DETAIL_DIR_OPEN_EXCLUSIVE, 2956, "db_dir_open: another copy has the directory open")       \
  X(DETAIL_DIR_OPEN_SHARE, 2957, "db_dir_open: the open lock cannot go down to shared")        \
  X(DETAIL_DIR_OPEN_LOCK, 2958, "db_dir_open: the open lock stayed held exclusively, or failed") \
  X(DETAIL_DIR_CLOSE_ARG, 2960, "db_dir_close: no directory")                                  \
  X(DETAIL_DIR_BEGIN_ARG, 2970, "db_dir_begin: no directory, or an operation under way")       \
  X(DETAIL_DIR_BEGIN_LOCK, 2971, "db_dir_begin: the write lock is held elsewhere, or failed")  \
  X(DETAIL_DIR_RESERVE_STAT, 2980, "commit: fstat of a file failed")                           \
  X(DETAIL_DIR_RESERVE_FILE, 2981, "commit: no space for the new bytes of a file")             \
  X(DETAIL_DIR_RESERVE_JOURNAL_STAT, 2982, "commit: fstat of the journal failed")              \
  X(DETAIL_DIR_RESERVE_JOURNAL, 2983, "commit: no space for the journal record")               \
  X(DETAIL_DIR_COMMIT_ARG, 2984, "db_dir_commit: no operation under way")                      \
  X(DETAIL_DIR_COMMIT_MEMORY, 2985, "commit: no memory for the journal record")                \
  X(DETAIL_DIR_COMMIT_HEADER, 2986, "commit: the journal header cannot be marked writing")     \
  X(DETAIL_DIR_COMMIT_RECORD, 2987, "commit: the record cannot be written to the journal")     \
  X(DETAIL_DIR_COMMIT_SYNC, 2988, "commit: the journal cannot be flushed")                     \
  X(DETAIL_DIR_APPLY, 2989, "commit: the files cannot be written (the record waits for recovery)") \
  X(DETAIL_DIR_APPLIED, 2990, "commit: the header cannot be marked applied (written again later)") \
  X(DETAIL_DIR_READ_ARG, 2991, "db_dir_read_begin: no directory")                              \
  X(DETAIL_DIR_STATE_ARG, 2992, "db_dir_journal_state: bad arguments")                         \
  X(DETAIL_DIR_FRESH_LOCK, 2993, "network file system: a fresh-data lock stayed held, or failed") \
  X(DETAIL_DIR_READ_LOCK, 2994, "read: the write lock stayed held by a writer, or failed")     \
  X(DETAIL_DIR_READ_HEADER, 2995, "read: the journal header cannot be read")                   \
  X(DETAIL_DIR_READ_SHORT, 2996, "read: the journal ends inside its header")                   \
  X(DETAIL_DIR_READ_RECOVER_LOCK, 2997, "read: the write lock for recovery stayed held")       \
  X(DETAIL_DIR_READ_BUSY, 2998, "read: a dead writer's record kept coming back")               \
  X(DETAIL_DIR_STAGE_MEMORY, 2999, "an operation: no memory to stage a write")                 \
  X(DETAIL_JNL_SYMLINK, 3001, "the journal is a symbolic link")                               \
  X(DETAIL_JNL_LINKS, 3002, "the journal has more than one name (hard links)")                \
  X(DETAIL_JNL_NOT_WRITABLE, 3003, "the journal cannot be written (permission, read-only)")    \
  X(DETAIL_JNL_HEADER_CHECKSUM, 3004, "the journal's header is damaged (its checksum is wrong)") \
  X(DETAIL_JNL_OLD_VERSION, 3005, "the journal was written by an older version of the program") \
  X(DETAIL_JNL_CREATE_SYNC, 3006, "the new journal's name cannot be made durable")             \
  X(DETAIL_JNL_IDENTITY_READ, 3010, "the data file's identity cannot be read")                 \
  X(DETAIL_JNL_SECTOR_READ, 3013, "commit: a sector the operation changes cannot be read")     \
  X(DETAIL_JNL_RESET_AFTER_FAILURE, 3014, "a flush failed earlier: the journal keeps its records") \
  X(DETAIL_JNL_OTHER_FILES, 3020, "the journal was written for other files (another directory, files put in place since)") \
  X(DETAIL_JNL_DOES_NOT_FIT, 3021, "the journal does not fit the files (a restored backup, files changed since)") \
  X(DETAIL_JNL_DAMAGED, 3022, "the journal is damaged inside (its records before the damage were replayed)") \
  X(DETAIL_JNL_MISFIT_DAMAGED, 3023, "the journal is damaged inside and the files hold changes it cannot account for") \
  X(DETAIL_JNL_FILES_NEWER, 3018, "the files were written after the journal (a backup put back, another program)") \
  X(DETAIL_JNL_MISFIT_PENDING, 3019, "the record a dead writer left is damaged and the files hold part of it") \
  X(DETAIL_JNL_PENDING_MISFIT, 3024, "a dead writer's record does not fit the files")         \
  X(DETAIL_JNL_SET_ASIDE, 3025, "the journal cannot be set aside (renamed)")                   \
  X(DETAIL_JNL_WRITES_GONE, 3026, "a copy: the records of the operations made meanwhile are gone") \
  X(DETAIL_DIR_COPY_ARG, 3027, "db_dir_copy_file: no directory, no such file, or no result pointers") \
  X(DETAIL_DIR_COPY_READ, 3028, "db_dir_copy_file: the file cannot be read")                   \
  X(DETAIL_DIR_COPY_MEMORY, 3029, "db_dir_copy_file: no memory for the copy")                  \
  X(DETAIL_DIR_COMMIT_SIZE, 3030, "commit: the operation is larger than a journal record may be") \
  X(DETAIL_DIR_COMMIT_FENCE, 3031, "commit: a record whose flush failed cannot be fenced either") \
  X(DETAIL_DIR_MARKER_BUSY, 3032, "an unfinished repair or pack waits, and another copy has the directory open") \
  X(DETAIL_DIR_OPEN_REPLACED, 3033, "db_dir_open: the files kept being replaced while it opened them") \
  X(DETAIL_DIR_BEGIN_READER, 3034, "db_dir_begin: a directory opened for reading only")         \
  X(DETAIL_DIR_READ_BROKEN, 3035, "read: the journal's header is broken")                      \
  X(DETAIL_DIR_COMPANION_ARG, 3036, "companion table: no directory, outside an operation, or bad fields") \
  X(DETAIL_DIR_COMPANION_OPEN, 3037, "companion table: its name holds no plain file, or it cannot be opened") \
  X(DETAIL_DIR_COMPANION_WRITE, 3038, "companion table: the new table cannot be stamped or flushed") \
  X(DETAIL_DIR_COMPANION_RENAME, 3039, "companion table: the new table cannot be put in place") \
  X(DETAIL_SWAP_ARG, 3101, "db_dir_replace: not exclusive, or a name that is not the directory's") \
  X(DETAIL_SWAP_NAME, 3102, "the marker's name does not fit")                                  \
  X(DETAIL_SWAP_NEW_FILE, 3103, "db_dir_replace: a new file is missing or not a plain file")   \
  X(DETAIL_SWAP_NEW_DATA, 3104, "db_dir_replace: the new data file cannot be stamped or locked") \
  X(DETAIL_SWAP_FLUSH, 3105, "db_dir_replace: a new file cannot be flushed")                   \
  X(DETAIL_SWAP_MARKER, 3106, "the marker of the renames cannot be written")                   \
  X(DETAIL_SWAP_RENAME, 3107, "a new file cannot be renamed into place (the marker stays)")    \
  X(DETAIL_SWAP_MARKER_REMOVE, 3108, "the marker cannot be removed after the renames")         \
  X(DETAIL_SWAP_MARKER_READ, 3109, "the marker of unfinished renames cannot be read")          \
  X(DETAIL_SWAP_MARKER_FOREIGN, 3110, "the marker is not one of this program's renames (nothing changed)") \
  X(DETAIL_SWAP_REOPEN, 3111, "db_dir_replace: a new file cannot be opened after its rename")  \
  X(DETAIL_CREATE_LOCK_ARG, 3120, "db_dir_create_lock: no path or no handle pointer")          \
  X(DETAIL_CREATE_LOCK_HELD, 3121, "the creation lock stayed held by another copy, or failed")  \
  X(DETAIL_CREATE_SYNC, 3122, "the names of new files cannot be made durable")                 \
  X(DETAIL_INJECTED_READ, 9000 + DB_OP_READ, "injected: dbf_read")                             \
  X(DETAIL_INJECTED_WRITE, 9000 + DB_OP_WRITE, "injected: dbf_write")                          \
  X(DETAIL_INJECTED_FLUSH, 9000 + DB_OP_FLUSH, "injected: dbf_flush or ndx_flush")             \
  X(DETAIL_INJECTED_FIND, 9000 + DB_OP_FIND, "injected: ndx_find")                             \
  X(DETAIL_INJECTED_NEXT, 9000 + DB_OP_NEXT, "injected: ndx_next")                             \
  X(DETAIL_INJECTED_PREV, 9000 + DB_OP_PREV, "injected: ndx_prev")                             \
  X(DETAIL_INJECTED_CURRENT, 9000 + DB_OP_CURRENT, "injected: ndx_current")                    \
  X(DETAIL_INJECTED_ADD, 9000 + DB_OP_ADD, "injected: ndx_add")                                \
  X(DETAIL_INJECTED_REMOVE, 9000 + DB_OP_REMOVE, "injected: ndx_remove")                       \
  X(DETAIL_INJECTED_MARK, 9000 + DB_OP_MARK, "injected: dbf_mark_deleted")                     \
  X(DETAIL_INJECTED_LOCK_RECORD, 9000 + DB_OP_LOCK_RECORD, "injected: dbf_lock_record")        \
  X(DETAIL_INJECTED_OPEN, 9000 + DB_OP_OPEN, "injected: dbf_open or ndx_open")                 \
  X(DETAIL_INJECTED_CLOSE, 9000 + DB_OP_CLOSE, "injected: dbf_close or ndx_close")

// Makes one enumerator from a row: X(DETAIL_DBF_READ_IO, 1324, "...") becomes DETAIL_DBF_READ_IO =
// 1324, with the text dropped. The comma belongs to the macro because the table puts nothing
// between its rows; the one left after the last row is allowed in an enum. The macro is undefined
// right after its single use so that its name does not reach the files that include this header,
// while DB_DETAIL_TABLE itself stays defined and can be expanded again.
#define DB_DETAIL_ENUM(name, code, what) name = code,
// The expansion happens here, not where the table is written, so the DB_OP_ names in the injected
// rows must be declared by this point; dbase.h has to stay included above. A name used by two rows
// stops the build at this line, since an enumerator cannot be defined twice. Two rows with the
// same number would pass, because an enum may repeat values, and that is why db_details_unique
// exists. The fixed int type lets a code be held in an int, as the process state does, and makes
// the cast in db_injected_detail well defined even for a number that has no enumerator.
enum DbDetail : int { DB_DETAIL_TABLE(DB_DETAIL_ENUM) };
#undef DB_DETAIL_ENUM

// One row of the table in the form the running program can read. The order of the members matters:
// DB_DETAIL_ROW fills them by position, and since name and what have the same type, swapping those
// two would still compile and would exchange the identifier with the description. Both pointers
// refer to string literals, which last as long as the process, so an entry owns nothing and a
// pointer to one may be kept without freeing it.
struct DbDetailEntry {
  // The key that db_detail_entry compares with the int it is given; the enum is unscoped, so it
  // converts to int without a cast. It holds the computed value, not the spelling in the table:
  // the row written as 9000 + DB_OP_READ stores that sum. Zero is a real key too, that of
  // DETAIL_NONE, so looking up the state before any failure finds the "no failure recorded" row
  // and does not return null.
  DbDetail code;
  // The enumerator's identifier as text, for example "DETAIL_NDX_FIND_EMPTY" for code 2404. It is
  // made from the row's first argument, so renaming a constant changes this string as well, and
  // anything that compares or stores the text must follow the rename.
  const char* name;
  // The row's third argument, unchanged: a fixed sentence about the kind of failure. It holds no
  // path, record number or system error; the errno that goes with a failure is recorded separately
  // by db_fail and read through db_last_errno. Several rows cover more than one cause, such as
  // 2711, where a lock "stayed held, or failed", so the errno and the DbResult may be needed to
  // tell these apart.
  const char* what;
};

// Makes one initializer from a row: X(DETAIL_DBF_READ_IO, 1324, "...") becomes
// {DETAIL_DBF_READ_IO, "DETAIL_DBF_READ_IO", "..."}. The # operator quotes the first argument as
// it is spelled in the table. The number is left out on purpose of the language rules: a plain int
// does not convert to DbDetail in this initializer, while the enumerator already has the type and
// carries the same value. As in the enum, the trailing comma separates the rows and is harmless
// after the last one.
#define DB_DETAIL_ROW(name, code, what) {name, #name, what},
// Holds the rows in the order of the table, which is not the order of the numbers: 1490 stands
// between 1402 and 1403, and 2314 comes before 2312. A lookup must therefore scan the rows, as
// db_detail_entry does; a binary search would miss entries unless the table were sorted first.
// Being constexpr lets db_details_unique read the array during compilation. Being inline gives the
// program a single array however many source files include this header, so a pointer to a row is
// the same in each of them. The bound is left open and comes from the number of rows.
inline constexpr DbDetailEntry DB_DETAILS[] = {DB_DETAIL_TABLE(DB_DETAIL_ROW)};
#undef DB_DETAIL_ROW

// Divides the size of the whole array by that of one row, so the count follows the table when rows
// are added or removed. It includes the DETAIL_NONE row and the injected ones, and so is larger
// than the number of real failing sites. The cast from size_t to int lets the loops below compare
// it with int indexes without mixing signed and unsigned values.
inline constexpr int DB_DETAIL_COUNT = int(sizeof DB_DETAILS / sizeof DB_DETAILS[0]);

// True when no two entries of the table share a number (the table is small: pairwise).
constexpr bool db_details_unique() {
  // The inner index starts at i + 1, so each pair is compared once and no row is compared with
  // itself, which would always look like a clash. With three rows holding 0, 1001 and 1002, the
  // pairs are (0, 1), (0, 2) and (1, 2); for the last i the inner loop does not run. The work
  // grows with the square of the table, n * (n - 1) / 2 comparisons for n rows, and it is spent by
  // the compiler in the static_assert below. A much longer table could run into a compiler's limit
  // on the steps of a constant expression.
  for (int i = 0; i < DB_DETAIL_COUNT; ++i)
    for (int j = i + 1; j < DB_DETAIL_COUNT; ++j)
      if (DB_DETAILS[i].code == DB_DETAILS[j].code) return false;
  // Reached when no pair matched. The first clash returns false at once, so the result says that
  // two rows share a number but not which ones; to find them, look for the number of the row that
  // was just added.
  return true;
}
// Runs the check in each source file that includes this header, so a clash stops the build before
// any program can record an ambiguous number. Without it db_detail_entry would return the first of
// the two rows and the second site's failures would be shown with the wrong name and text. For
// example, giving DETAIL_NDX_OPEN_HEADER_ROOT the number 2215 again would match
// DETAIL_NDX_OPEN_HEADER_SIZE and fail here. The values are compared after evaluation, so the
// injected rows are covered too: two DB_OP_ constants of equal value would give equal sums. It has
// to stand below the array and the function, since both must be defined before they can be used in
// a constant expression.
static_assert(db_details_unique(), "two failing sites share a detail code");

// The injected failure's code of op (DETAIL_INJECTED_*).
constexpr DbDetail db_injected_detail(DbOp op) { return DbDetail(9000 + int(op)); }

// The table's entry of code, or null when no site records it.
const DbDetailEntry* db_detail_entry(int code);

#!/usr/bin/perl
# ndx_walk.pl: reads a dBASE III index with DBD-XBase (Debian libdbd-xbase-perl), a reader
# that shares no code with ours, walks it in key order and checks it against its data file.
#
#   /usr/bin/perl tests/tools/ndx_walk.pl [-q] [-c] FILE.DBF FILE.NDX
#
# Prints "recno<TAB>key" for each entry (character keys in double quotes with \xHH for bytes
# outside printable ASCII, numeric keys as %.17g), unless -q, then one summary line
#   # entries=N dbf_records=M sorted=yes|NO equal_keys_by_recno=yes|NO [-c counts] => OK|FAIL
# Checked always: keys ascend and equal keys lie in record-number order; the walk ends (a
# loop in the tree shows as more entries than the pages can hold). With -c also: every key
# equals the value built from its record's field (the key expression must be one field;
# blank-padded text; numbers as doubles, a blank number as 0; dates as the Julian day
# number); every record of the data file, deleted ones too, appears exactly once; and a
# lookup of the first key of each run of equal keys lands on that run's first entry, which
# goes through the interior pages rather than along the leaves.
# Exit status: 0 every check passed, 1 a check failed, 2 usage or a file that cannot be read.
use strict;
use warnings;
use XBase;
use XBase::Index;

my ($quiet, $cross) = (0, 0);
my @files;
for my $arg (@ARGV) {
    if ($arg eq '-q') { $quiet = 1 }
    elsif ($arg eq '-c') { $cross = 1 }
    else { push @files, $arg }
}
if (@files != 2) {
    print STDERR "usage: ndx_walk.pl [-q] [-c] FILE.DBF FILE.NDX\n";
    exit 2;
}
my ($dbf_path, $ndx_path) = @files;

# The header fields the checks need, read directly: the module does not export them all.
open(my $in, '<:raw', $ndx_path) or do { print STDERR "$ndx_path: $!\n"; exit 2 };
my $header = '';
if (read($in, $header, 512) != 512) { print STDERR "$ndx_path: shorter than its header\n"; exit 2 }
close $in;
my ($root, $pages, undef, $key_length, $keys_per_page, $numeric) = unpack('VVVvvv', $header);
my $expression = substr($header, 24);
$expression =~ s/\0.*//s;

my $index = XBase::Index->new($ndx_path)
    or do { print STDERR "$ndx_path: ", XBase::Index->errstr, "\n"; exit 2 };
my $table = XBase->new(name => $dbf_path, ignorememo => 1)
    or do { print STDERR "$dbf_path: ", XBase->errstr, "\n"; exit 2 };
my $records = $table->last_record + 1;

sub shown {
    my ($key) = @_;
    return sprintf('%.17g', $key) if $numeric;
    (my $text = $key) =~ s/(["\\])/\\$1/g;
    $text =~ s/([^\x20-\x7e])/sprintf('\\x%02X', ord($1))/ge;
    return "\"$text\"";
}

sub compare {
    my ($a, $b) = @_;
    return $numeric ? $a <=> $b : $a cmp $b;
}

# Julian day number of a dBASE date YYYYMMDD; a blank date gives 0.
sub julian_day {
    my ($date) = @_;
    return 0 unless defined $date && $date =~ /^(\d{4})(\d\d)(\d\d)$/;
    my ($y, $m, $d) = ($1, $2, $3);
    my $shift = int((14 - $m) / 12);
    my $year = $y + 4800 - $shift;
    my $month = $m + 12 * $shift - 3;
    return $d + int((153 * $month + 2) / 5) + 365 * $year + int($year / 4) - int($year / 100)
        + int($year / 400) - 32045;
}

my $failed = 0;
my @entries;
my $most = ($pages + 1) * ($keys_per_page + 1) + 1;
$index->prepare_select;
while (my ($key, $recno) = $index->fetch) {
    push @entries, [$key, $recno];
    if (@entries > $most) {
        print "# more than $most entries: the tree has a loop\n";
        $failed = 1;
        last;
    }
}
if (my $error = $index->errstr) {
    chomp $error;
    print "# the walk stopped: $error\n";
    $failed = 1;
}

my ($sorted, $by_recno) = (1, 1);
for my $i (0 .. $#entries) {
    print "$entries[$i][1]\t", shown($entries[$i][0]), "\n" unless $quiet;
    next if $i == 0;
    my $order = compare($entries[$i - 1][0], $entries[$i][0]);
    if ($order > 0) {
        print "# entry $i (record $entries[$i][1]) is below the one before it\n" if $sorted;
        $sorted = 0;
    } elsif ($order == 0 && $entries[$i - 1][1] >= $entries[$i][1]) {
        print "# entry $i (record $entries[$i][1]) breaks record order among equal keys\n" if $by_recno;
        $by_recno = 0;
    }
}
$failed = 1 unless $sorted && $by_recno;

my $counts = '';
if ($cross) {
    my ($wrong_key, $outside, $twice, $unindexed, $lookups) = (0, 0, 0, 0, 0);
    (my $field = uc $expression) =~ s/^\s+|\s+$//g;
    my %is_field = map { $_ => 1 } $table->field_names;
    my $type = $is_field{$field} ? $table->field_type($field) : undef;
    print "# the key expression '$expression' is not one field: keys not compared\n" unless $type;
    my %seen;
    for my $entry (@entries) {
        my ($key, $recno) = @$entry;
        if ($recno < 1 || $recno > $records) { $outside++; next }
        $twice++ if $seen{$recno}++;
        next unless $type;
        my (undef, $value) = $table->get_record($recno - 1, $field);
        my $same;
        if ($numeric && $type eq 'D') { $same = julian_day($value) == $key }
        elsif ($numeric) { $same = (defined $value && $value ne '' ? $value : 0) == $key }
        else {
            my $want = defined $value ? $value : '';
            $want .= ' ' x ($key_length - length $want);
            $same = $want eq $key;
        }
        next if $same;
        printf "# record %d: the index holds %s, the record gives %s\n", $recno, shown($key),
            shown(defined $value ? $value : '') if $wrong_key < 5;
        $wrong_key++;
    }
    for my $recno (1 .. $records) { $unindexed++ unless $seen{$recno} }
    for my $i (0 .. $#entries) {
        next if $i > 0 && compare($entries[$i - 1][0], $entries[$i][0]) == 0;
        $index->prepare_select_eq($entries[$i][0]);
        my (undef, $recno) = $index->fetch;
        next if defined $recno && $recno == $entries[$i][1];
        printf "# looking up %s lands on record %s, not %d\n", shown($entries[$i][0]),
            defined $recno ? $recno : 'none', $entries[$i][1] if $lookups < 5;
        $lookups++;
    }
    $failed = 1 if $wrong_key || $outside || $twice || $unindexed || $lookups;
    $counts = " wrong_keys=$wrong_key recno_outside=$outside recno_twice=$twice"
        . " unindexed=$unindexed failed_lookups=$lookups";
}

printf "# entries=%d dbf_records=%d sorted=%s equal_keys_by_recno=%s%s => %s\n", scalar @entries,
    $records, $sorted ? 'yes' : 'NO', $by_recno ? 'yes' : 'NO', $counts, $failed ? 'FAIL' : 'OK';
exit $failed;

#!/usr/bin/perl
# Writes a small MaxMind-format city database for the tests with Debian's
# libmaxmind-db-writer-perl.
#
#   perl write_geo_database.pl OUT.mmdb < DESCRIPTION.json
#
# DESCRIPTION: {"type": "Test-City", "epoch": 1796083200,
#               "types": {"key": "uint32", ...},       (optional, beside the
#                                                       city layout's own)
#               "networks": [["127.0.0.11/32", {...record...}], ...]}
# Records use the city layout (city.names.en, subdivisions[0].names.en,
# country.iso_code, country.names.en); "types" gives the writer the type of
# any other key, or another type for one of these, for damaged entries.
use strict;
use warnings;
use JSON::PP;
use MaxMind::DB::Writer::Tree;

my $out = shift @ARGV or die "usage: write_geo_database.pl OUT.mmdb < DESCRIPTION.json\n";
my $text = do { local $/; <STDIN> };
my $description = JSON::PP->new->utf8->decode($text);

my %types = (
    city         => 'map',
    country      => 'map',
    subdivisions => [ 'array', 'map' ],
    names        => 'map',
    en           => 'utf8_string',
    de           => 'utf8_string',
    iso_code     => 'utf8_string',
    %{ $description->{types} // {} },
);

my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version    => 6,
    record_size   => 24,
    database_type => $description->{type},
    languages     => ['en'],
    description   => { en => 'exitwatch test database' },
    # Loopback and the other reserved networks are what the tests map.
    remove_reserved_networks => 0,
    map_key_type_callback    => sub { $types{ $_[0] } // die "no type for key $_[0]\n" },
);
$tree->_set_build_epoch( $description->{epoch} ) if defined $description->{epoch};
for my $network ( @{ $description->{networks} } ) {
    $tree->insert_network( $network->[0], $network->[1] );
}
open my $fh, '>:raw', $out or die "cannot write $out: $!\n";
$tree->write_tree($fh);
close $fh or die "cannot write $out: $!\n";

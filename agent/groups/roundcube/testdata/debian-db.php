<?php
// Managed by vestrion-agent. Do not edit by hand.
// The webmail's database, as conf.d/10-vestrion.inc.php sets it.
$dbtype = 'sqlite3';
$basepath = '/var/lib/vestrion/roundcube';
$dbname = 'roundcube.sqlite';
